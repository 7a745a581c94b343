// Starts a program with its signals as a shell leaves them: signals 32 and
// 33 back at their default action, which ends the process. glibc's
// posix_spawn, by which the suite starts the program, leaves those two
// ignored in the program, and no shell can undo that. With -p, SIGNAL is
// blocked and pending besides, as a parent that blocked it and was sent it
// leaves it to the program it runs: the mask and the pending signal both
// outlive execve.
//
//   signals [-p SIGNAL] PROGRAM [ARGUMENT...]
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // The kernel's own call: glibc's sigaction refuses its two signals.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)(void);
        unsigned long mask;
    } fallback = {SIG_DFL, 0, NULL, 0};
    for (int sig = 32; sig <= 33; ++sig)
        if (syscall(SYS_rt_sigaction, sig, &fallback, NULL, sizeof fallback.mask) != 0) {
            perror("signals: rt_sigaction");
            return 2;
        }
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-p") == 0) {
        const int sig = atoi(argv[2]);
        sigset_t set;
        sigemptyset(&set);
        if (sigaddset(&set, sig) != 0 || sigprocmask(SIG_BLOCK, &set, NULL) != 0 || raise(sig) != 0) {
            perror("signals: -p");
            return 2;
        }
        first = 3;
    }
    if (first >= argc)
        return 2;
    execvp(argv[first], argv + first);
    perror(argv[first]);
    return 127;
}
