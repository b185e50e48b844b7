// Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET on each and reads its whole
// answer, then holds them all open and idle. Prints "ready N" once every connection has its
// answer, waits for a line on standard input (the harness measures the server meanwhile), then
// checks every connection is still open, prints "alive M" and exits (closing them all).
// Usage: idle_clients PORT N PATH HOST
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { CONNECTING, SENT, DONE, FAILED };
// Starts as CONNECTING, the zero that calloc leaves, then moves to SENT once the request is
// written and to DONE once the whole answer is in; a failure at either step makes it FAILED.
struct conn {
  int fd, state;
  // Bytes received so far, head and body together, to compare with expect.
  size_t got;
  long long expect;  // header bytes + Content-Length once the head is complete, else -1
  char head[1024];
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: idle_clients PORT N PATH HOST\n");
    return 2;
  }
  int port = atoi(argv[1]), n = atoi(argv[2]);
  char req[512];
  int reqlen = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: idle\r\n\r\n",
                        argv[3], argv[4]);
  struct conn* c = calloc(n, sizeof *c);
  int ep = epoll_create1(0);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int started = 0, done = 0, failed = 0, inflight = 0;
  const int window = 200;  // connections being opened or answered at once
  // Monotonic, so a clock change cannot stretch or cut the 60 seconds; connections unfinished by
  // then count neither as done nor as failed.
  double deadline = now() + 60;
  while (done + failed < n && now() < deadline) {
    while (started < n && inflight < window) {
      struct conn* k = &c[started];
      k->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      k->expect = -1;
      if (k->fd < 0) {
        perror("socket");
        return 1;
      }
      int one = 1;
      setsockopt(k->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int r = connect(k->fd, (struct sockaddr*)&sa, sizeof sa);
      if (r < 0 && errno != EINPROGRESS) {
        k->state = FAILED;
        failed++;
        started++;
        continue;
      }
      k->state = CONNECTING;
      // The event carries the index into c, by which the loop below finds its connection.
      struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.u32 = (unsigned)started};
      epoll_ctl(ep, EPOLL_CTL_ADD, k->fd, &ev);
      started++;
      inflight++;
    }
    struct epoll_event evs[256];
    int m = epoll_wait(ep, evs, 256, 100);
    for (int i = 0; i < m; i++) {
      struct conn* k = &c[evs[i].data.u32];
      if (k->state == CONNECTING && (evs[i].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means the non-blocking connect has ended; SO_ERROR tells whether it
        // succeeded.
        getsockopt(k->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err || write(k->fd, req, reqlen) != reqlen) {
          k->state = FAILED;
        } else {
          k->state = SENT;
          // Stops watching for writability: the idle socket stays writable and would end every
          // epoll_wait at once.
          struct epoll_event ev = {.events = EPOLLIN, .data.u32 = evs[i].data.u32};
          epoll_ctl(ep, EPOLL_CTL_MOD, k->fd, &ev);
        }
      } else if (k->state == SENT) {
        char buf[65536];
        ssize_t r = read(k->fd, buf, sizeof buf);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          k->state = FAILED;
        } else {
          if (k->expect < 0) {
            size_t keep =
                (size_t)r < sizeof k->head - 1 - k->got ? (size_t)r : sizeof k->head - 1 - k->got;
            memcpy(k->head + k->got, buf, keep);
            k->head[k->got + keep] = 0;
            char* end = strstr(k->head, "\r\n\r\n");
            if (end) {
              // 17 is the length of the searched text, so atoll starts at the value and skips the
              // space before it; without the header the body counts as empty.
              char* cl = strcasestr(k->head, "\r\ncontent-length:");
              long long body = cl ? atoll(cl + 17) : 0;
              // With the blank line found at offset 96 and a Content-Length of 1024, expect is 96
              // + 4 + 1024 = 1124 bytes.
              k->expect = (end + 4 - k->head) + body;
              // The status code follows the eight characters of HTTP/1.1; anything but 200 is a
              // failure.
              if (strncmp(k->head + 8, " 200", 4) != 0) k->state = FAILED;
            }
          }
          k->got += (size_t)r;
          if (k->state == SENT && k->expect >= 0 && (long long)k->got >= k->expect) k->state = DONE;
        }
      }
      if (k->state == DONE || k->state == FAILED) {
        epoll_ctl(ep, EPOLL_CTL_DEL, k->fd, NULL);
        inflight--;
        // Finished connections stay open, as they are what gets measured; only failed ones are
        // closed.
        if (k->state == DONE)
          done++;
        else {
          failed++;
          close(k->fd);
        }
      }
    }
  }
  printf("ready %d failed %d\n", done, failed);
  fflush(stdout);
  char line[16];
  if (!fgets(line, sizeof line, stdin)) line[0] = 0;
  int alive = 0;
  for (int i = 0; i < started; i++) {
    if (c[i].state != DONE) continue;
    char b;
    // Peeks without waiting: an open, quiet connection gives EAGAIN, a closed one 0, and one with
    // unread bytes 1; only the first counts as alive.
    ssize_t r = recv(c[i].fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    if (r < 0 && errno == EAGAIN) alive++;
  }
  printf("alive %d\n", alive);
  fflush(stdout);
  return 0;
}
