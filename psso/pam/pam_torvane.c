/* pam_torvane: signs in with the identity provider's password of an account
 * registered with torvane-pssod. A thin client of the daemon's socket (the
 * daemon holds the device keys and asks the server, or its offline
 * verifier); plain C, linked with libc and libpam only, so every login
 * process stays light.
 *
 *   auth      registered account: the password (pam_get_authtok, so
 *             use_first_pass / try_first_pass work) is checked by the daemon.
 *             PAM_SUCCESS (the server, or offline a verifier younger than
 *             offline_days, accepted it), PAM_AUTH_ERR (wrong password),
 *             PAM_AUTHINFO_UNAVAIL (no answer and no usable verifier, or no
 *             daemon), PAM_MAXTRIES (too many wrong passwords in a minute),
 *             PAM_IGNORE (account not registered).
 *   account   PAM_SUCCESS for registered accounts, PAM_IGNORE otherwise.
 *   password  PAM_IGNORE: the password is changed at the identity provider.
 *
 * Options: debug, offline_days=N (default 7), timeout=S (default 15 s, the
 * server's time; the daemon then answers from its verifier), socket=PATH
 * (default /run/torvane-psso/socket). The environment is never read: a
 * caller of su or sudo controls it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "psso/pam/pam_reply.h"

/* libpam finds the entry points by name at run time, so they must stay visible even when the build
   hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

#define DEFAULT_SOCKET "/run/torvane-psso/socket"
#define DEFAULT_OFFLINE_DAYS 7
#define MAX_OFFLINE_DAYS 3650
#define DEFAULT_TIMEOUT 15
#define MAX_TIMEOUT 120
/* Beyond the server's time-out: the daemon's own work and its verifier. */
#define DAEMON_MARGIN_SECONDS 10
/* Large enough for the worst accepted case: 256 account bytes escaped to 6 each, plus quotes, are
   1538; the fixed text and the largest options bring the JSON to 1628 bytes. */
#define MAX_REQUEST 2048
/* Far below the protocol's general reply bound, because the replies to the login checks are flat
   and short. A longer one is treated as malformed. */
#define MAX_REPLY 4096
#define MAX_SECRET 4096
#define MAX_ACCOUNT 256

static const char* const message_offline = "The sign-in server cannot be reached; signed in with your saved password.";
static const char* const message_wrong = "Wrong password.";
static const char* const message_throttled = "Too many wrong passwords. Wait a minute and try again.";
static const char* const message_password = "This account's password is changed at your identity provider, not here.";

/* Filled by parse_options on each call. `socket_path` points into the module's arguments or at a
   literal, so it is never freed. */
struct options {
    int debug;
    int offline_days;
    int timeout;
    const char* socket_path;
};

/* Accepts a decimal number only if it takes up the whole text and lies within low and high, both
   included. On failure `out` keeps its old value. */
static int parse_number(const char* text, int low, int high, int* out) {
    char* end = NULL;
    long value;
    /* strtol reports overflow through errno and does not clear it on success, so an old error
       would otherwise look like a new one. */
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return -1;
    *out = (int)value;
    return 0;
}

/* Sets the defaults first, then applies the arguments in order, so a later one wins. A bad option
   is logged and does not stop the sign-in. */
static void parse_options(pam_handle_t* pamh, int argc, const char** argv, struct options* options) {
    options->debug = 0;
    options->offline_days = DEFAULT_OFFLINE_DAYS;
    options->timeout = DEFAULT_TIMEOUT;
    options->socket_path = DEFAULT_SOCKET;
    for (int i = 0; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "debug") == 0) {
            options->debug = 1;
        } else if (strncmp(arg, "offline_days=", 13) == 0) {
            if (parse_number(arg + 13, 0, MAX_OFFLINE_DAYS, &options->offline_days) != 0) {
                pam_syslog(pamh, LOG_ERR, "bad option %s; using offline_days=%d", arg, DEFAULT_OFFLINE_DAYS);
                /* An earlier valid option may have changed the value: after offline_days=3 and
                   then offline_days=x this gives 7, as the log line says. */
                options->offline_days = DEFAULT_OFFLINE_DAYS;
            }
        } else if (strncmp(arg, "timeout=", 8) == 0) {
            if (parse_number(arg + 8, 1, MAX_TIMEOUT, &options->timeout) != 0) {
                pam_syslog(pamh, LOG_ERR, "bad option %s; using timeout=%d", arg, DEFAULT_TIMEOUT);
                options->timeout = DEFAULT_TIMEOUT;
            }
        } else if (strncmp(arg, "socket=", 7) == 0 && arg[7] == '/') {
            /* Only an absolute path gets here. Something like socket=run/x is logged as unknown
               and leaves the path as it was. */
            options->socket_path = arg + 7;
        } else if (strcmp(arg, "use_first_pass") == 0 || strcmp(arg, "try_first_pass") == 0 ||
                   strcmp(arg, "use_authtok") == 0) {
            /* read by pam_get_authtok */
        } else {
            pam_syslog(pamh, LOG_ERR, "unknown option %s", arg);
        }
    }
}

/* The monotonic clock does not jump when the system time is set, so deadlines and logged durations
   hold. */
static long long monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Returns 0 when the descriptor has an event, -1 at the deadline or on an error. A hang-up also
   counts as an event; the send or recv that follows then reports it. */
static int wait_for(int fd, short events, long long deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        /* Worked out anew on each pass, so that signals interrupting poll cannot extend the wait. */
        long long left = deadline - monotonic_ms();
        int n;
        if (left <= 0) return -1;
        n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return -1;
    }
}

/* Sends everything or fails. All waiting happens in wait_for, which is what makes the deadline
   cover a peer that stops reading. */
static int write_all(int fd, const char* bytes, size_t size, long long deadline) {
    size_t done = 0;
    while (done < size) {
        ssize_t n;
        if (wait_for(fd, POLLOUT, deadline) != 0) return -1;
        /* MSG_NOSIGNAL turns a closed peer into an error; SIGPIPE could end the whole login
           process. MSG_DONTWAIT keeps send from blocking past the deadline on this blocking
           socket. */
        n = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return -1;
        /* send may take only part of the bytes, so the loop goes on from here. */
        done += (size_t)n;
    }
    return 0;
}

static int read_all(int fd, char* into, size_t size, long long deadline) {
    size_t done = 0;
    while (done < size) {
        ssize_t n;
        if (wait_for(fd, POLLIN, deadline) != 0) return -1;
        n = recv(fd, into + done, size - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        /* Zero means the daemon closed the connection before `size` bytes came, which is a failure
           here. */
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

/* Most significant byte first, whatever the host's order: 300 is written as 0, 0, 1, 44. */
static void put_be32(unsigned char* p, uint32_t value) {
    p[0] = (unsigned char)(value >> 24);
    p[1] = (unsigned char)(value >> 16);
    p[2] = (unsigned char)(value >> 8);
    p[3] = (unsigned char)value;
}

static uint32_t get_be32(const unsigned char* p) {
    /* Widened before the shift, because a byte of 0x80 or more shifted by 24 would overflow a
       signed int. */
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Appends the text as a JSON string; -1 when it does not fit. */
static int append_json_string(char* buffer, size_t size, size_t* used, const char* text) {
    static const char hex[] = "0123456789abcdef";
    char chunk[8];
    size_t length;
    if (*used + 1 >= size) return -1;
    buffer[(*used)++] = '"';
    /* Unsigned, so that bytes from 0x80 up pass through unchanged as UTF-8 and the shifts below
       give valid indexes into `hex`. */
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            chunk[0] = '\\';
            chunk[1] = (char)*p;
            length = 2;
        } else if (*p < 0x20 || *p == 0x7f) {
            memcpy(chunk, "\\u00", 4);
            chunk[4] = hex[*p >> 4];
            chunk[5] = hex[*p & 15];
            length = 6;
        } else {
            chunk[0] = (char)*p;
            length = 1;
        }
        /* Leaves room for the closing quote and the NUL after each chunk, which is why they are
           written below without another check. */
        if (*used + length + 1 >= size) return -1;
        memcpy(buffer + *used, chunk, length);
        *used += length;
    }
    buffer[(*used)++] = '"';
    buffer[*used] = '\0';
    return 0;
}

/* NO_DAEMON covers a failed connect and an unusable socket path, FAILED covers local errors,
   time-outs and broken connections, and MALFORMED an answer that came but cannot be used. */
enum exchange_status { EXCHANGE_OK = 0, EXCHANGE_NO_DAEMON, EXCHANGE_FAILED, EXCHANGE_MALFORMED };

/* One request (the method, the account, for check-password the options and
 * the password beside the JSON) and its reply. */
static enum exchange_status exchange(const struct options* options, const char* method, const char* account,
                                     const char* password, struct torvane_reply* reply) {
    char json[MAX_REQUEST];
    char answer[MAX_REPLY];
    unsigned char header[8];
    /* A NULL password selects the short request without options and announces a secret of length
       0. */
    size_t used = 0, secret = password ? strlen(password) : 0;
    struct sockaddr_un address;
    /* One deadline for all reads and writes together, not one for each. With the default options
       it is 15 + 10 = 25 seconds from here. */
    long long deadline = monotonic_ms() + 1000LL * (options->timeout + DAEMON_MARGIN_SECONDS);
    enum exchange_status status = EXCHANGE_FAILED;
    uint32_t json_length, secret_length;
    int fd;

    used = (size_t)snprintf(json, sizeof json, "{\"version\":1,\"method\":\"%s\",\"account\":", method);
    if (append_json_string(json, sizeof json, &used, account) != 0) return EXCHANGE_FAILED;
    if (password) {
        int n = snprintf(json + used, sizeof json - used, ",\"offlineDays\":%d,\"timeoutSeconds\":%d}",
                         options->offline_days, options->timeout);
        /* snprintf returns the length it wanted to write, so a value at or above the space left
           means the text was cut. */
        if (n < 0 || (size_t)n >= sizeof json - used) return EXCHANGE_FAILED;
        used += (size_t)n;
    } else {
        /* Room for the brace and the NUL. */
        if (used + 2 > sizeof json) return EXCHANGE_FAILED;
        json[used++] = '}';
        json[used] = '\0';
    }
    if (secret > MAX_SECRET) return EXCHANGE_FAILED;

    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    /* The path must fit with its NUL; this check is what bounds the strcpy below. */
    if (strlen(options->socket_path) >= sizeof address.sun_path) return EXCHANGE_NO_DAEMON;
    strcpy(address.sun_path, options->socket_path);
    /* Close-on-exec, so that a program started by the login process does not inherit the
       connection. */
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return EXCHANGE_FAILED;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return EXCHANGE_NO_DAEMON;
    }
    /* The header gives both lengths up front: the JSON without its NUL, then the secret. */
    put_be32(header, (uint32_t)used);
    put_be32(header + 4, (uint32_t)secret);
    /* The order is fixed by the protocol: header, JSON, secret. The password is sent straight from
       the caller's buffer, so this function makes no copy that would need wiping. */
    if (write_all(fd, (const char*)header, sizeof header, deadline) != 0 || write_all(fd, json, used, deadline) != 0 ||
        (secret && write_all(fd, password, secret, deadline) != 0)) {
        goto done;
    }
    if (read_all(fd, (char*)header, sizeof header, deadline) != 0) goto done;
    json_length = get_be32(header);
    secret_length = get_be32(header + 4);
    /* Checked before the read, because json_length comes from the peer and `answer` holds only
       MAX_REPLY bytes. A reply to a login check carries no secret. */
    if (json_length == 0 || json_length > MAX_REPLY || secret_length != 0) {
        status = EXCHANGE_MALFORMED;
        goto done;
    }
    if (read_all(fd, answer, json_length, deadline) != 0) goto done;
    /* The parser takes the length, so the answer needs no NUL. `reply` is meaningful only when
       EXCHANGE_OK is returned. */
    status = torvane_parse_reply(answer, json_length, reply) == 0 ? EXCHANGE_OK : EXCHANGE_MALFORMED;
done:
    close(fd);
    return status;
}

static const char* describe_exchange(enum exchange_status status) {
    switch (status) {
        case EXCHANGE_OK: return "ok";
        case EXCHANGE_NO_DAEMON: return "the sign-on daemon is not running";
        case EXCHANGE_FAILED: return "no answer from the sign-on daemon";
        case EXCHANGE_MALFORMED: return "the sign-on daemon's answer is malformed";
    }
    return "?";
}

/* The account name for log lines: as it is when printable, else a placeholder. */
static const char* printable(const char* name) {
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
        /* A control character, such as a newline, could break up a log entry. Bytes from 0x80 up
           are let through, so UTF-8 names stay readable. */
        if (*p < 0x20 || *p == 0x7f) return "(unprintable name)";
    }
    return name;
}

/* Honours PAM_SILENT. The result of the prompt is ignored, since a message that cannot be shown
   must not change the outcome. */
static void tell(pam_handle_t* pamh, int flags, int style, const char* text) {
    if (flags & PAM_SILENT) return;
    pam_prompt(pamh, style, NULL, "%s", text);
}

/* The account to check, or NULL. */
static const char* account_of(pam_handle_t* pamh) {
    const char* user = NULL;
    /* PAM may ask for the name here if it has none yet. The string belongs to the PAM handle and
       must not be freed. */
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || !user || !*user || strlen(user) > MAX_ACCOUNT) {
        return NULL;
    }
    return user;
}

/* 1 registered, 0 not, -1 unknown (the reason logged). */
static int registered(pam_handle_t* pamh, const struct options* options, const char* account) {
    struct torvane_reply reply;
    enum exchange_status status = exchange(options, "check-account", account, NULL, &reply);
    /* Must come before any look at `reply`, which is still uninitialised when the exchange ends
       before parsing. */
    if (status != EXCHANGE_OK) {
        pam_syslog(pamh, LOG_ERR, "account %s: %s", printable(account), describe_exchange(status));
        return -1;
    }
    if (reply.result == TORVANE_RESULT_SUCCESS && reply.outcome == TORVANE_OUTCOME_REGISTERED) return 1;
    if (reply.result == TORVANE_RESULT_SUCCESS && reply.outcome == TORVANE_OUTCOME_NOT_REGISTERED) return 0;
    if (reply.result == TORVANE_RESULT_REFUSED) {
        /* a name Linux refuses, or a caller other than root */
        if (options->debug)
            pam_syslog(pamh, LOG_DEBUG, "account %s: refused by the sign-on daemon", printable(account));
        /* Treated as not registered, so the rest of the PAM stack decides about this account. */
        return 0;
    }
    pam_syslog(pamh, LOG_ERR, "account %s: unexpected answer from the sign-on daemon", printable(account));
    return -1;
}

/* Makes two exchanges: the first asks whether the account is registered, the second checks the
   password. Asking first means that users of other accounts are not prompted by this module. */
EXPORT int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    struct options options;
    struct torvane_reply reply;
    const char *account, *password = NULL;
    enum exchange_status status;
    /* The logged durations start here, so they include the time the user takes to type the
       password. */
    long long started = monotonic_ms();
    int known, rc;

    parse_options(pamh, argc, argv, &options);
    account = account_of(pamh);
    if (!account) return PAM_USER_UNKNOWN;
    known = registered(pamh, &options, account);
    if (known == 0) {
        if (options.debug) pam_syslog(pamh, LOG_DEBUG, "account %s: not registered; ignored", printable(account));
        return PAM_IGNORE;
    }
    /* Not knowing is kept apart from not registered: the stack is told that the information is
       unavailable, not to ignore the module. */
    if (known < 0) return PAM_AUTHINFO_UNAVAIL;

    /* Returns a password an earlier module collected or prompts for one, depending on the options.
       The buffer stays PAM's. */
    rc = pam_get_authtok(pamh, PAM_AUTHTOK, &password, NULL);
    /* An application that answers prompts asynchronously gets PAM_INCOMPLETE and calls again once
       it has the answer. */
    if (rc != PAM_SUCCESS) return rc == PAM_CONV_AGAIN ? PAM_INCOMPLETE : rc;
    /* Refused without asking the daemon; on the wire an empty password would look the same as no
       secret. */
    if (!password || !*password) {
        pam_syslog(pamh, LOG_NOTICE, "account %s: empty password refused", printable(account));
        return PAM_AUTH_ERR;
    }
    /* exchange would refuse this length too, but as a missing answer from the daemon; here the
       user gets an authentication error. */
    if (strlen(password) > MAX_SECRET) {
        pam_syslog(pamh, LOG_NOTICE, "account %s: password too long for the sign-on daemon", printable(account));
        return PAM_AUTH_ERR;
    }

    status = exchange(&options, "check-password", account, password, &reply);
    if (status != EXCHANGE_OK) {
        pam_syslog(pamh, LOG_ERR, "account %s: %s (%lld ms)", printable(account), describe_exchange(status),
                   monotonic_ms() - started);
        return PAM_AUTHINFO_UNAVAIL;
    }
    /* An outcome counts only beside a "success" result. Anything else, even "refused" with
       "accepted", is mapped to OTHER and ends in the default case. */
    switch (reply.result == TORVANE_RESULT_SUCCESS ? reply.outcome : TORVANE_OUTCOME_OTHER) {
        case TORVANE_OUTCOME_ACCEPTED: rc = PAM_SUCCESS; break;
        case TORVANE_OUTCOME_ACCEPTED_OFFLINE:
            tell(pamh, flags, PAM_TEXT_INFO, message_offline);
            rc = PAM_SUCCESS;
            break;
        case TORVANE_OUTCOME_REJECTED:
            tell(pamh, flags, PAM_ERROR_MSG, message_wrong);
            rc = PAM_AUTH_ERR;
            break;
        case TORVANE_OUTCOME_THROTTLED:
            tell(pamh, flags, PAM_ERROR_MSG, message_throttled);
            rc = PAM_MAXTRIES;
            break;
        /* Possible although the first exchange said registered, as the account may be unregistered
           while the user types. */
        case TORVANE_OUTCOME_NOT_REGISTERED: rc = PAM_IGNORE; break;
        case TORVANE_OUTCOME_UNAVAILABLE:
        /* Also takes a missing outcome, an unknown word, and "registered", which does not answer a
           password check. */
        default: rc = PAM_AUTHINFO_UNAVAIL; break;
    }
    pam_syslog(pamh, LOG_NOTICE, "account %s: %s (%lld ms)", printable(account), pam_strerror(pamh, rc),
               monotonic_ms() - started);
    return rc;
}

EXPORT int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    /* This module sets no credentials, so it leaves the result to the others in the stack. */
    return PAM_IGNORE;
}

EXPORT int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    struct options options;
    const char* account;
    (void)flags;
    parse_options(pamh, argc, argv, &options);
    account = account_of(pamh);
    if (!account) return PAM_USER_UNKNOWN;
    /* Not registered and unknown both give PAM_IGNORE, so when the daemon does not answer the
       other account modules decide. */
    return registered(pamh, &options, account) == 1 ? PAM_SUCCESS : PAM_IGNORE;
}

EXPORT int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    struct options options;
    const char* account;
    parse_options(pamh, argc, argv, &options);
    /* PAM calls this function twice for a change, first with PAM_PRELIM_CHECK. Acting only on that
       pass shows the message once and before the update pass. */
    if (!(flags & PAM_PRELIM_CHECK)) return PAM_IGNORE;
    account = account_of(pamh);
    if (account && registered(pamh, &options, account) == 1) tell(pamh, flags, PAM_TEXT_INFO, message_password);
    return PAM_IGNORE;
}
