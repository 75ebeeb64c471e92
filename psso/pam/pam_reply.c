/*
 * Parses one daemon reply in a single pass over a bounded buffer, without needing a terminating
 * NUL. torvane_parse_reply walks the object member by member; the small readers each check the
 * syntax of one value, return 0 or -1, and on success leave the shared cursor just past what they
 * read. Known words become enum values, while other flat members are checked and dropped. The
 * first error ends the parse with -1, and by then the reply may be partly filled, so it counts
 * only when 0 is returned.
 */
#include "psso/pam/pam_reply.h"

#include <string.h>

/* Short texts are decoded into a small buffer; longer ones (a message) are
 * checked and skipped: no member this module reads is long. */
#define SHORT_TEXT 32

/* `at` is the next unread byte and `end` is one past the last. The text has no NUL to stop at, so
   `at` must be compared with `end` before it is dereferenced. */
struct cursor {
    const char* at;
    const char* end;
};

static void skip_space(struct cursor* c) {
    while (c->at < c->end && (*c->at == ' ' || *c->at == '\t' || *c->at == '\n' || *c->at == '\r')) c->at++;
}

static int is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

/* A JSON string at the cursor. Its text goes into `out` (NUL-terminated) when
 * it fits and has no escape other than the simple ones; otherwise `out` is "\x01"
 * (matches no word this module knows). */
static int read_string(struct cursor* c, char out[SHORT_TEXT]) {
    size_t used = 0;
    /* Once cleared it stays cleared, but the string is still read and checked up to its closing
       quote, so the cursor ends in the right place. */
    int fits = 1;
    if (c->at >= c->end || *c->at != '"') return -1;
    c->at++;
    while (c->at < c->end) {
        /* Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters below. */
        unsigned char ch = (unsigned char)*c->at++;
        char plain;
        if (ch == '"') {
            if (fits) {
                out[used] = '\0';
            } else {
                /* No real text can equal this marker: a raw byte below 0x20 is refused, and no
                   simple escape yields the value 1. */
                out[0] = '\x01';
                out[1] = '\0';
            }
            return 0;
        }
        if (ch < 0x20) return -1;
        if (ch == '\\') {
            if (c->at >= c->end) return -1;
            ch = (unsigned char)*c->at++;
            switch (ch) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u':
                    if (c->end - c->at < 4 || !is_hex(c->at[0]) || !is_hex(c->at[1]) || !is_hex(c->at[2]) ||
                        !is_hex(c->at[3])) {
                        return -1;
                    }
                    /* The four digits are checked but not decoded, so a word spelled with such an
                       escape never matches. */
                    c->at += 4;
                    fits = 0;
                    continue;
                default: return -1;
            }
        } else {
            plain = (char)ch;
        }
        /* One byte is kept for the NUL: 31 characters fit, and the 32nd clears `fits`. */
        if (fits && used + 1 < SHORT_TEXT) {
            out[used++] = plain;
        } else {
            fits = 0;
        }
    }
    return -1;
}

/* A JSON number; `is_one` says whether it is exactly 1. */
static int read_number(struct cursor* c, int* is_one) {
    /* Kept to measure the number at the end: only the single character 1 counts as one, so 1.0 and
       1e0 do not. */
    const char* start = c->at;
    if (c->at < c->end && *c->at == '-') c->at++;
    if (c->at >= c->end) return -1;
    /* A leading zero ends the integer part. For 01 the cursor stops at the 1, and the caller
       refuses it because it expects a comma or a brace. */
    if (*c->at == '0') {
        c->at++;
    } else if (*c->at >= '1' && *c->at <= '9') {
        while (c->at < c->end && *c->at >= '0' && *c->at <= '9') c->at++;
    } else {
        return -1;
    }
    if (c->at < c->end && *c->at == '.') {
        c->at++;
        if (c->at >= c->end || *c->at < '0' || *c->at > '9') return -1;
        while (c->at < c->end && *c->at >= '0' && *c->at <= '9') c->at++;
    }
    if (c->at < c->end && (*c->at == 'e' || *c->at == 'E')) {
        c->at++;
        if (c->at < c->end && (*c->at == '+' || *c->at == '-')) c->at++;
        if (c->at >= c->end || *c->at < '0' || *c->at > '9') return -1;
        while (c->at < c->end && *c->at >= '0' && *c->at <= '9') c->at++;
    }
    *is_one = c->at - start == 1 && *start == '1';
    return 0;
}

/* Moves the cursor only on a match, so the caller can try several words in turn from the same
   place. */
static int read_word(struct cursor* c, const char* word) {
    size_t n = strlen(word);
    if ((size_t)(c->end - c->at) < n || memcmp(c->at, word, n) != 0) return -1;
    c->at += n;
    return 0;
}

static enum torvane_outcome outcome_of(const char* word) {
    static const struct {
        const char* word;
        enum torvane_outcome outcome;
    } words[] = {
        {"registered", TORVANE_OUTCOME_REGISTERED}, {"notRegistered", TORVANE_OUTCOME_NOT_REGISTERED},
        {"accepted", TORVANE_OUTCOME_ACCEPTED},     {"acceptedOffline", TORVANE_OUTCOME_ACCEPTED_OFFLINE},
        {"rejected", TORVANE_OUTCOME_REJECTED},     {"unavailable", TORVANE_OUTCOME_UNAVAILABLE},
        {"throttled", TORVANE_OUTCOME_THROTTLED},
    };
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
        if (strcmp(word, words[i].word) == 0) return words[i].outcome;
    }
    /* Also reached by the marker that read_string leaves for long or escaped text. */
    return TORVANE_OUTCOME_OTHER;
}

static enum torvane_result result_of(const char* word) {
    if (strcmp(word, "success") == 0) return TORVANE_RESULT_SUCCESS;
    if (strcmp(word, "refused") == 0) return TORVANE_RESULT_REFUSED;
    return TORVANE_RESULT_OTHER;
}

int torvane_parse_reply(const char* text, size_t length, struct torvane_reply* reply) {
    /* Clears both fields to their NONE values, so a reply without an outcome is told apart from
       one with an unknown word. */
    memset(reply, 0, sizeof *reply);
    if (!text || length == 0) return -1;
    struct cursor c = {text, text + length};
    int seen_version = 0, seen_result = 0, seen_outcome = 0, seen_message = 0;
    skip_space(&c);
    if (c.at >= c.end || *c.at != '{') return -1;
    c.at++;
    skip_space(&c);
    if (c.at < c.end && *c.at == '}') return -1; /* no version */
    for (;;) {
        char key[SHORT_TEXT];
        skip_space(&c);
        if (read_string(&c, key) != 0) return -1;
        skip_space(&c);
        if (c.at >= c.end || *c.at != ':') return -1;
        c.at++;
        skip_space(&c);
        /* Guarantees one readable byte, which the branches below look at to tell the type of the
           value. */
        if (c.at >= c.end) return -1;
        if (strcmp(key, "version") == 0) {
            int is_one = 0;
            if (seen_version++ || read_number(&c, &is_one) != 0 || !is_one) return -1;
        } else if (strcmp(key, "result") == 0 || strcmp(key, "outcome") == 0 || strcmp(key, "message") == 0) {
            char value[SHORT_TEXT];
            if (read_string(&c, value) != 0) return -1;
            /* The three names start with different letters, so the first one is enough here. */
            if (key[0] == 'r') {
                if (seen_result++) return -1;
                reply->result = result_of(value);
            } else if (key[0] == 'o') {
                if (seen_outcome++) return -1;
                reply->outcome = outcome_of(value);
            } else if (seen_message++) {
                return -1;
            }
        } else {
            /* Another flat member: a string, a number, true, false or null. */
            char ignored[SHORT_TEXT];
            int is_one;
            if (*c.at == '"') {
                if (read_string(&c, ignored) != 0) return -1;
            } else if (*c.at == '-' || (*c.at >= '0' && *c.at <= '9')) {
                if (read_number(&c, &is_one) != 0) return -1;
            } else if (read_word(&c, "true") != 0 && read_word(&c, "false") != 0 && read_word(&c, "null") != 0) {
                return -1;
            }
        }
        skip_space(&c);
        if (c.at >= c.end) return -1;
        if (*c.at == ',') {
            c.at++;
            /* Another key must follow, so a trailing comma fails in read_string. */
            continue;
        }
        if (*c.at != '}') return -1;
        c.at++;
        break;
    }
    skip_space(&c);
    /* Nothing but white space may follow the object. The outcome stays optional, since a refusal
       need not carry one. */
    if (c.at != c.end || !seen_version || !seen_result) return -1;
    return 0;
}
