/* Preloaded into the load client: every IPv4 connection to a loopback
 * address leaves from a source address of its own among SRCADDR_COUNT
 * (127.0.0.2, 127.0.0.3, ...), taken in turn, as clients on as many
 * machines would. nginx keys its choice of server on that address. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

static atomic_uint next;

int connect(int fd, const struct sockaddr *to, socklen_t len) {
  static int (*real)(int, const struct sockaddr *, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
  if (to && to->sa_family == AF_INET && len >= sizeof(struct sockaddr_in) &&
      (ntohl(((const struct sockaddr_in *)to)->sin_addr.s_addr) >> 24) == 127) {
    const char *n = getenv("SRCADDR_COUNT");
    unsigned count = n ? (unsigned)atoi(n) : 16;
    if (count < 1) count = 1;
    struct sockaddr_in from = {0};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + atomic_fetch_add(&next, 1) % count);
    bind(fd, (const struct sockaddr *)&from, sizeof from); /* on failure the kernel picks one */
  }
  return real(fd, to, len);
}
