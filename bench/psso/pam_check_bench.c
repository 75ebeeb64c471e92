/* One sign-in through the PAM stack as a login program makes it: pam_start
 * with a service of its own (a configuration folder beside the benchmark, not
 * /etc/pam.d), the password given by the conversation, pam_authenticate, then
 * pam_end; each round timed from pam_start to pam_end. Prints the median, p10
 * and p90 and every outcome that was not the expected one. --pause-ms leaves
 * that long between rounds (not counted), as between two people's logins.
 *
 * Usage: pam_check_bench --confdir DIR --service NAME --user NAME [--runs N]
 *                        [--pause-ms MS] [--expect success|unavailable] < password
 */
#define _GNU_SOURCE
#include <security/pam_appl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* password;

static int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    (void)data;
    struct pam_response* replies = calloc((size_t)count, sizeof *replies);
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            replies[i].resp = strdup(password);
    }
    *responses = replies;
    return PAM_SUCCESS;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    const char *confdir = NULL, *service = NULL, *user = NULL, *expect = "success";
    int runs = 50, pause_ms = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--confdir") == 0)
            confdir = argv[i + 1];
        else if (strcmp(argv[i], "--service") == 0)
            service = argv[i + 1];
        else if (strcmp(argv[i], "--user") == 0)
            user = argv[i + 1];
        else if (strcmp(argv[i], "--runs") == 0)
            runs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--expect") == 0)
            expect = argv[i + 1];
        else if (strcmp(argv[i], "--pause-ms") == 0)
            pause_ms = atoi(argv[i + 1]);
    }
    if (!confdir || !service || !user || runs < 1) {
        fprintf(stderr,
                "usage: %s --confdir DIR --service NAME --user NAME [--runs N] [--pause-ms MS]\n"
                "       [--expect success|unavailable]\n",
                argv[0]);
        return 2;
    }
    static char line[4096];
    if (!fgets(line, sizeof line, stdin)) return 2;
    line[strcspn(line, "\n")] = 0;
    password = line;
    int expected = strcmp(expect, "unavailable") == 0 ? PAM_AUTHINFO_UNAVAIL : PAM_SUCCESS;

    double* times = calloc((size_t)runs, sizeof *times);
    int unexpected = 0;
    struct pam_conv conversation = {converse, NULL};
    for (int i = 0; i < runs; i++) {
        if (pause_ms > 0 && i > 0) {
            struct timespec pause = {pause_ms / 1000, (long)(pause_ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
        }
        pam_handle_t* pamh = NULL;
        double start = now_ms();
        int status = pam_start_confdir(service, user, &conversation, confdir, &pamh);
        if (status == PAM_SUCCESS) status = pam_authenticate(pamh, PAM_SILENT);
        pam_end(pamh, status);
        times[i] = now_ms() - start;
        if (status != expected) {
            unexpected++;
            fprintf(stderr, "round %d: %s\n", i, pam_strerror(NULL, status));
        }
    }
    qsort(times, (size_t)runs, sizeof *times, compare);
    printf("runs %d  median %.2f ms  p10 %.2f ms  p90 %.2f ms\n", runs, times[runs / 2], times[runs / 10],
           times[runs * 9 / 10]);
    free(times);
    return unexpected ? 1 : 0;
}
