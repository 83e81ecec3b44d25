// A client for the peer wall's tests: connects to the socket named by its first argument, says it is
// ready with one byte and waits until the other side closes. With "fork" it first forks, and the
// child (which shares the connection) says it is ready. With "handoff" it forks too, but the parent
// closes its copy and waits for the child, so the connecting process no longer holds the connection.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
  if (argc > 2 && (strcmp(argv[2], "fork") == 0 || strcmp(argv[2], "handoff") == 0)) {
    int handoff = strcmp(argv[2], "handoff") == 0;
    int closed[2];
    if (pipe(closed) != 0) return 5;
    pid_t child = fork();
    speak = child == 0;
    if (!speak && handoff) {
      close(s);
      if (write(closed[1], "c", 1) != 1) return 6;
      waitpid(child, NULL, 0);
      return 0;
    }
    if (speak && handoff && read(closed[0], &(char){0}, 1) != 1) return 7;  // the parent let go first
  }
  if (speak && write(s, "r", 1) != 1) return 4;
  char c;
  while (read(s, &c, 1) > 0) {
  }
  return 0;
}
