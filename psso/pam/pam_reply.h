/* The daemon's replies to the login checks, as pam_torvane reads them: one
 * flat JSON object ({"version": 1, "result": ..., "outcome": ..., "message"?}).
 * Plain C, no allocation: the module links nothing but libc and libpam. */
#ifndef TORVANE_PAM_REPLY_H
#define TORVANE_PAM_REPLY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum torvane_outcome {
    TORVANE_OUTCOME_NONE = 0,
    TORVANE_OUTCOME_REGISTERED,
    TORVANE_OUTCOME_NOT_REGISTERED,
    TORVANE_OUTCOME_ACCEPTED,
    TORVANE_OUTCOME_ACCEPTED_OFFLINE,
    TORVANE_OUTCOME_REJECTED,
    TORVANE_OUTCOME_UNAVAILABLE,
    TORVANE_OUTCOME_THROTTLED,
    TORVANE_OUTCOME_OTHER /* a word this module does not know */
};

enum torvane_result { TORVANE_RESULT_NONE = 0, TORVANE_RESULT_SUCCESS, TORVANE_RESULT_REFUSED, TORVANE_RESULT_OTHER };

struct torvane_reply {
    enum torvane_result result;
    enum torvane_outcome outcome;
};

/* 0 with the reply filled in, -1 when the text is not such an object (not
 * JSON, nested, a member twice, no version 1 or no result). */
int torvane_parse_reply(const char* text, size_t length, struct torvane_reply* reply);

#ifdef __cplusplus
}
#endif

#endif
