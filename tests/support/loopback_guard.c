// Preloaded into the test browser: a connect or a send to any address but loopback fails with
// ENETUNREACH before it reaches the kernel, so a test that reaches outside fails on any machine,
// also outside the suites' network namespace (which only root can make).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <sys/socket.h>

static bool allowed(const struct sockaddr* to, socklen_t len) {
    if (to == NULL) return true;  // a connected socket's send: its connect was checked
    if (to->sa_family == AF_INET) {
        if (len < sizeof(struct sockaddr_in)) return false;
        return (ntohl(((const struct sockaddr_in*)to)->sin_addr.s_addr) >> 24) == 127;
    }
    if (to->sa_family == AF_INET6) {
        if (len < sizeof(struct sockaddr_in6)) return false;
        const struct in6_addr* a = &((const struct sockaddr_in6*)to)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(a) || (IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127);
    }
    // Unix sockets (the display, the session bus) and the kernel's own families.
    return true;
}

static int refuse(void) {
    errno = ENETUNREACH;
    return -1;
}

int connect(int fd, const struct sockaddr* to, socklen_t len) {
    static int (*next)(int, const struct sockaddr*, socklen_t);
    if (!allowed(to, len)) return refuse();
    if (next == NULL) next = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    return next(fd, to, len);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to, socklen_t len) {
    static ssize_t (*next)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (!allowed(to, len)) return refuse();
    if (next == NULL)
        next = (ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT,
                                                                                                   "sendto");
    return next(fd, data, size, flags, to, len);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    static ssize_t (*next)(int, const struct msghdr*, int);
    if (msg != NULL && !allowed((const struct sockaddr*)msg->msg_name, msg->msg_namelen)) return refuse();
    if (next == NULL) next = (ssize_t(*)(int, const struct msghdr*, int))dlsym(RTLD_NEXT, "sendmsg");
    return next(fd, msg, flags);
}

int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags) {
    static int (*next)(int, struct mmsghdr*, unsigned int, int);
    for (unsigned int i = 0; msgs != NULL && i < count; ++i)
        if (!allowed((const struct sockaddr*)msgs[i].msg_hdr.msg_name, msgs[i].msg_hdr.msg_namelen))
            return refuse();
    if (next == NULL) next = (int (*)(int, struct mmsghdr*, unsigned int, int))dlsym(RTLD_NEXT, "sendmmsg");
    return next(fd, msgs, count, flags);
}
