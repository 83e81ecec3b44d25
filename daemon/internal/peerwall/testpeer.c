// A client for the peer wall's tests: connects to the socket named by its first argument, says it is
// ready with one byte and waits until the other side closes. With "fork" it first forks, and the
// child (which shares the connection) says it is ready.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return 3;
  int speak = 1;
  if (argc > 2 && strcmp(argv[2], "fork") == 0) speak = fork() == 0;
  if (speak && write(s, "r", 1) != 1) return 4;
  char c;
  while (read(s, &c, 1) > 0) {
  }
  return 0;
}
