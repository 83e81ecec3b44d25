/* The floor for a hook's cost: connect to the daemon's socket, send one line, read one line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  size_t n = strlen(argv[2]);
  if (write(fd, argv[2], n) != (ssize_t)n || write(fd, "\n", 1) != 1) return 1;
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0 || memchr(buf, '\n', (size_t)r)) break;
  }
  close(fd);
  return 0;
}
