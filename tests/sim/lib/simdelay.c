// Delay line of the public network: holds every packet that the server's
// netfilter rules hand to queue QUEUE for DELAY_US microseconds, then lets it
// go on, in the order it came. The `netem` knob of the cluster command runs
// one of these in the network namespace of each public server and queues the
// packets that come in on eth0 from the machine, so that the round trip seen
// from the machine grows by the delay: TCP handshakes, acknowledgements and
// retransmissions included, as over a long route.
//
//   simdelay QUEUE DELAY_US
//
// It speaks nfnetlink_queue directly (no library), asks for the packets'
// metadata only, so payloads stay in the kernel, and answers with batch
// verdicts: since every packet waits the same time, the packets due by now
// are always the oldest ones, and one verdict releases all of them. Between
// two deadlines it sleeps in ppoll. SIGTERM or SIGINT releases whatever is
// still held and ends it; the rules use --queue-bypass, so without this
// process packets pass undelayed instead of being dropped.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Packets the kernel may hold for us before it drops new ones, as a router
// with a full buffer would. A 5 MiB upload at full window stays far below.
#define QUEUE_MAXLEN 65536
#define RCVBUF_BYTES (16 << 20)

struct held {
    uint32_t id;
    int64_t due_ns;
};

static struct held *ring;
static size_t ring_cap, ring_head, ring_len;
static int nl = -1;
static uint16_t queue_num;
static volatile sig_atomic_t stopping;

static void on_stop(int sig) {
    (void)sig;
    stopping = 1;
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void ring_push(uint32_t id, int64_t due) {
    if (ring_len == ring_cap) {
        size_t cap = ring_cap ? ring_cap * 2 : 4096;
        struct held *r = malloc(cap * sizeof *r);
        if (!r) {
            fprintf(stderr, "simdelay: out of memory\n");
            exit(1);
        }
        for (size_t i = 0; i < ring_len; ++i) r[i] = ring[(ring_head + i) % ring_cap];
        free(ring);
        ring = r;
        ring_cap = cap;
        ring_head = 0;
    }
    ring[(ring_head + ring_len) % ring_cap] = (struct held){id, due};
    ++ring_len;
}

// Appends one attribute to a message being built in buf.
static void put_attr(char *buf, uint16_t type, const void *data, uint16_t len) {
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    struct nlattr *a = (struct nlattr *)(buf + NLMSG_ALIGN(h->nlmsg_len));
    a->nla_type = type;
    a->nla_len = (uint16_t)(NLA_HDRLEN + len);
    memcpy((char *)a + NLA_HDRLEN, data, len);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + NLA_ALIGN(a->nla_len);
}

static void start_msg(char *buf, uint16_t type, uint16_t flags) {
    memset(buf, 0, 256);
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    h->nlmsg_len = NLMSG_LENGTH(sizeof(struct nfgenmsg));
    h->nlmsg_type = (uint16_t)((NFNL_SUBSYS_QUEUE << 8) | type);
    h->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    struct nfgenmsg *g = NLMSG_DATA(h);
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(queue_num);
}

static int send_msg(char *buf) {
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    struct sockaddr_nl to = {.nl_family = AF_NETLINK};
    for (;;) {
        ssize_t n = sendto(nl, buf, h->nlmsg_len, 0, (struct sockaddr *)&to, sizeof to);
        if (n >= 0) return 0;
        if (errno == EINTR) continue;
        return -1;
    }
}

// Sends a configuration message and waits for the kernel's answer to it.
static int configure(char *buf) {
    static uint32_t seq;
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    h->nlmsg_seq = ++seq;
    if (send_msg(buf) < 0) return -errno;
    char rb[8192];
    for (;;) {
        ssize_t n = recv(nl, rb, sizeof rb, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        for (struct nlmsghdr *r = (struct nlmsghdr *)rb; NLMSG_OK(r, n); r = NLMSG_NEXT(r, n)) {
            if (r->nlmsg_type == NLMSG_ERROR && r->nlmsg_seq == seq) {
                struct nlmsgerr *e = NLMSG_DATA(r);
                return e->error;
            }
        }
    }
}

// Lets every held packet up to and including `id` go on.
static void release_upto(uint32_t id) {
    char buf[256];
    start_msg(buf, NFQNL_MSG_VERDICT_BATCH, 0);
    struct nfqnl_msg_verdict_hdr v = {.verdict = htonl(NF_ACCEPT), .id = htonl(id)};
    put_attr(buf, NFQA_VERDICT_HDR, &v, sizeof v);
    if (send_msg(buf) < 0) fprintf(stderr, "simdelay: verdict: %s\n", strerror(errno));
}

static uint32_t last_id;
static int have_id;
static int64_t sweep_due = -1; // set when notifications were lost

static void release_due(int64_t now) {
    int found = 0;
    uint32_t upto = 0;
    while (ring_len && ring[ring_head].due_ns <= now) {
        upto = ring[ring_head].id;
        found = 1;
        ring_head = (ring_head + 1) % ring_cap;
        --ring_len;
    }
    if (found) release_upto(upto);
    // Packets whose notification the kernel could not deliver have ids we
    // never saw: one verdict far ahead of the last id lets them all go.
    if (sweep_due >= 0 && sweep_due <= now) {
        if (have_id) release_upto(last_id + (1u << 30));
        ring_len = 0;
        sweep_due = -1;
    }
}

static void read_packets(int64_t delay_ns) {
    static char rb[1 << 16];
    // A bounded number of reads per call: under a flood, packets that are
    // due still go out on time.
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t n = recv(nl, rb, sizeof rb, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                fprintf(stderr, "simdelay: notifications lost, sweeping\n");
                sweep_due = now_ns() + delay_ns;
                continue;
            }
            return; // EAGAIN: all read
        }
        int64_t due = now_ns() + delay_ns;
        for (struct nlmsghdr *h = (struct nlmsghdr *)rb; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            // Anything else is an answer to a verdict (ENOENT after a sweep,
            // say), which needs no action.
            if (h->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
            char *p = (char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct nfgenmsg));
            int left = (int)h->nlmsg_len - (int)(p - (char *)h);
            while (left >= (int)NLA_HDRLEN) {
                struct nlattr *a = (struct nlattr *)p;
                if (a->nla_len < NLA_HDRLEN || a->nla_len > left) break;
                if ((a->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR &&
                    a->nla_len >= NLA_HDRLEN + sizeof(struct nfqnl_msg_packet_hdr)) {
                    struct nfqnl_msg_packet_hdr ph;
                    memcpy(&ph, p + NLA_HDRLEN, sizeof ph);
                    last_id = ntohl(ph.packet_id);
                    have_id = 1;
                    ring_push(last_id, due);
                    break;
                }
                left -= NLA_ALIGN(a->nla_len);
                p += NLA_ALIGN(a->nla_len);
            }
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: simdelay QUEUE DELAY_US\n");
        return 2;
    }
    queue_num = (uint16_t)atoi(argv[1]);
    int64_t delay_ns = strtoll(argv[2], NULL, 10) * 1000;
    if (delay_ns < 0) delay_ns = 0;

    struct sigaction sa = {0};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    // The stop signals are let in only while waiting in ppoll, so that one
    // cannot slip in between the check of `stopping` and the wait.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_set, NULL);

    nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (nl < 0) {
        perror("simdelay: netlink socket");
        return 1;
    }
    int rcv = RCVBUF_BYTES;
    if (setsockopt(nl, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) < 0)
        setsockopt(nl, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    struct sockaddr_nl me = {.nl_family = AF_NETLINK};
    if (bind(nl, (struct sockaddr *)&me, sizeof me) < 0) {
        perror("simdelay: bind");
        return 1;
    }

    char buf[256];
    int err;
    start_msg(buf, NFQNL_MSG_CONFIG, NLM_F_ACK);
    struct nfqnl_msg_config_cmd cmd = {.command = NFQNL_CFG_CMD_BIND, .pf = htons(AF_INET)};
    put_attr(buf, NFQA_CFG_CMD, &cmd, sizeof cmd);
    if ((err = configure(buf)) != 0) {
        fprintf(stderr, "simdelay: cannot bind queue %u: %s\n", queue_num, strerror(-err));
        return 1;
    }
    start_msg(buf, NFQNL_MSG_CONFIG, NLM_F_ACK);
    struct nfqnl_msg_config_params params = {.copy_range = htonl(0), .copy_mode = NFQNL_COPY_META};
    put_attr(buf, NFQA_CFG_PARAMS, &params, sizeof params);
    uint32_t maxlen = htonl(QUEUE_MAXLEN);
    put_attr(buf, NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
    // Offloaded segments come whole: the payload is never looked at.
    uint32_t flags = htonl(NFQA_CFG_F_GSO), mask = htonl(NFQA_CFG_F_GSO);
    put_attr(buf, NFQA_CFG_FLAGS, &flags, sizeof flags);
    put_attr(buf, NFQA_CFG_MASK, &mask, sizeof mask);
    if ((err = configure(buf)) != 0) {
        fprintf(stderr, "simdelay: cannot configure queue %u: %s\n", queue_num, strerror(-err));
        return 1;
    }
    printf("simdelay: queue %u, holding %lld us\nready\n", queue_num, (long long)(delay_ns / 1000));
    fflush(stdout);

    struct pollfd pfd = {.fd = nl, .events = POLLIN};
    sigset_t none;
    sigemptyset(&none);
    while (!stopping) {
        int64_t now = now_ns();
        release_due(now);
        struct timespec ts, *tp = NULL;
        int64_t next = -1;
        if (ring_len) next = ring[ring_head].due_ns;
        if (sweep_due >= 0 && (next < 0 || sweep_due < next)) next = sweep_due;
        if (next >= 0) {
            int64_t wait = next - now;
            if (wait < 0) wait = 0;
            ts.tv_sec = wait / 1000000000;
            ts.tv_nsec = wait % 1000000000;
            tp = &ts;
        }
        int r = ppoll(&pfd, 1, tp, &none);
        if (r > 0 && (pfd.revents & (POLLIN | POLLERR))) read_packets(delay_ns);
    }
    // Whatever is still held goes on now, not when the queue is torn down
    // (which would drop it).
    read_packets(0);
    if (have_id) release_upto(last_id + (1u << 30));
    start_msg(buf, NFQNL_MSG_CONFIG, 0);
    cmd.command = NFQNL_CFG_CMD_UNBIND;
    put_attr(buf, NFQA_CFG_CMD, &cmd, sizeof cmd);
    send_msg(buf);
    return 0;
}
