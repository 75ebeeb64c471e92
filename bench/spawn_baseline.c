/* The floor for the notify round trip: pipe, posix_spawn of itself, one line back. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The parent starts its own executable again as "child", passing the pipe's write end by number,
   then prints the line it reads back and exits with 50. */
extern char** environ;

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "child") == 0) {
        static const char line[] = "50 Another notification is already displayed.\n";
        return write(atoi(argv[2]), line, sizeof line - 1) < 0;
    }
    int fds[2];
    if (pipe(fds) != 0) return 70;
    char fd[16];
    snprintf(fd, sizeof fd, "%d", fds[1]);
    char* args[] = {argv[0], "child", fd, NULL};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", NULL, NULL, args, environ) != 0) return 70;
    /* With this end still open here, read would wait for ever if the child died without writing. */
    close(fds[1]);
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) return 70;
    fwrite(buf + 3, 1, (size_t)n - 3, stderr);
    return 50;
}
