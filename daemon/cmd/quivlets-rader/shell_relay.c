/* A stand-in for the menu-bar app in the daemon's black-box tests: it connects to the socket named by
 * its argument and copies bytes both ways between that connection and its standard input (which the
 * test makes one end of a socket pair). The daemon judges this process, so the test can install it at
 * an allowed path and speak through it. Plain C: it maps nothing but itself and the C library. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int copy(int from, int to) {
  char buf[65536];
  ssize_t n = read(from, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return 1;
  if (n <= 0) return 0;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buf + off, (size_t)(n - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    off += w;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return 3;
  struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {s, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    if (p[0].revents && !copy(STDIN_FILENO, s)) break;
    if (p[1].revents && !copy(s, STDOUT_FILENO)) break;
  }
  return 0;
}
