// Stand-in for one of the cluster's daemons: listens on the given TCP ports
// until it is killed. It is installed under the daemon's name (java, nginx,
// redis, ...) so that `ps -ef` and `netstat -ntlp` show that name, which is
// all the tool looks at. Arguments that are not port numbers are ignored; the
// start scripts use them to tell two daemons of the same name apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static int is_port(const char *s) {
    if (*s == '\0') return 0;
    for (const char *p = s; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    long v = strtol(s, NULL, 10);
    return v > 0 && v < 65536;
}

int main(int argc, char **argv) {
    int fds[64];
    int n = 0;
    for (int i = 1; i < argc && n < 64; ++i) {
        if (!is_port(argv[i])) continue;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            perror("socket");
            return 1;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons((unsigned short)atoi(argv[i]));
        if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 16) < 0) {
            fprintf(stderr, "%s: port %s: ", argv[0], argv[i]);
            perror("");
            return 1;
        }
        fds[n++] = fd;
    }
    // Accept and drop connections so that a client probing the port sees it
    // answer instead of filling the backlog.
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        int maxfd = -1;
        for (int i = 0; i < n; ++i) {
            FD_SET(fds[i], &set);
            if (fds[i] > maxfd) maxfd = fds[i];
        }
        if (maxfd < 0) {
            pause();
            continue;
        }
        if (select(maxfd + 1, &set, NULL, NULL, NULL) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!FD_ISSET(fds[i], &set)) continue;
            int c = accept(fds[i], NULL, NULL);
            if (c >= 0) close(c);
        }
    }
}
