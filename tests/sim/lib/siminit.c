// First process of a simulated server's PID namespace.
//
// Runs the boot script as its child and then only reaps: services that the
// boot and start scripts leave behind are re-parented here, and a listener
// that died must vanish from `ps` instead of lingering as a zombie whose
// line would still match a process check. When this process ends, the
// kernel ends every other process of the namespace, which is how a server
// is switched off.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_term(int sig) {
    (void)sig;
    stop_requested = 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: siminit PROGRAM [ARGS...]\n");
        return 2;
    }
    struct sigaction sa = {0};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    pid_t boot = fork();
    if (boot < 0) {
        perror("fork");
        return 1;
    }
    if (boot == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        execv(argv[1], argv + 1);
        perror("execv");
        _exit(127);
    }
    int boot_status = 0;
    while (!stop_requested) {
        int status;
        pid_t pid = wait(&status);
        if (pid == boot) {
            boot_status = status;
        } else if (pid < 0 && errno == ECHILD) {
            pause();
        }
    }
    return WIFEXITED(boot_status) ? WEXITSTATUS(boot_status) : 1;
}
