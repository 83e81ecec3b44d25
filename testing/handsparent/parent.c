/* A stand-in for the daemon as the hands helper's parent: it starts quivlets-hands from its own
   folder with its own standard input and output, passes its arguments on, waits, and exits with the
   helper's code. Copied into a root-owned folder under the daemon's name by the tests. Loader
   variables reach this process but not the helper (the helper of the sanitizer build could not start
   with them), so the helper sees them only in this process's environment. */
#define _GNU_SOURCE
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 70;
  self[n] = '\0';
  char helper[PATH_MAX];
  snprintf(helper, sizeof helper, "%s/quivlets-hands", dirname(self));
  pid_t pid = fork();
  if (pid < 0) return 71;
  if (pid == 0) {
    unsetenv("LD_PRELOAD");
    unsetenv("LD_AUDIT");
    unsetenv("LD_LIBRARY_PATH");
    argv[0] = helper;
    execv(helper, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
