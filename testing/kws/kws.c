/* A stand-in wake-word listener for tests: it speaks the listener's protocol (samples on standard
 * input, control lines on descriptor 3, JSON events on standard output) and "hears the phrase" when a
 * 1 kHz tone of at least 100 ms arrives, so detection, pre-roll and hand-over run end to end without a
 * speech model. After a wake, 1 s more of audio ends the utterance ("silence").
 *
 *   kws -models DIR -phrase P [-probe PATH]...
 * Each -probe PATH is tried for reading at start and reported as {"ev":"probe","text":"PATH ok|denied"};
 * the environment's names, the argument count with the working folder and what descriptor 3 is, and a
 * TCP connect to 127.0.0.1:9 are reported the same way. A phrase that
 * contains "bad" is refused with {"ev":"error","code":"bad_phrase"}. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static void say(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

int main(int argc, char** argv) {
  char phrase[128] = "Alpha";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-phrase") == 0) snprintf(phrase, sizeof phrase, "%s", argv[i + 1]);
  }
  char line[512];
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-probe") != 0) continue;
    int fd = open(argv[i + 1], O_RDONLY);
    int ok = fd >= 0;
    if (ok) {
      char b;
      ok = read(fd, &b, 1) >= 0 || errno == EISDIR;
      close(fd);
    }
    snprintf(line, sizeof line, "{\"ev\":\"probe\",\"text\":\"%s %s\"}", argv[i + 1], ok ? "ok" : "denied");
    say(line);
  }
  {
    /* The names in the environment (bubblewrap itself sets PWD to the working folder). */
    size_t off = (size_t)snprintf(line, sizeof line, "{\"ev\":\"probe\",\"text\":\"env");
    for (char** e = environ; *e && off < sizeof line - 64; ++e) {
      size_t n = strcspn(*e, "=\"\\");
      if (n > 32) n = 32;
      off += (size_t)snprintf(line + off, sizeof line - off, " %.*s", (int)n, *e);
    }
    snprintf(line + off, sizeof line - off, "\"}");
    say(line);
  }
  {
    /* The argument count, the working folder and what descriptor 3 is. */
    char cwd[256] = "";
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "?");
    struct stat st;
    const char* fd3 = fstat(3, &st) != 0 ? "closed" : S_ISFIFO(st.st_mode) ? "pipe" : "other";
    snprintf(line, sizeof line, "{\"ev\":\"probe\",\"text\":\"args %d cwd %.200s fd3 %s\"}", argc - 1, cwd, fd3);
    say(line);
  }
  {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {htonl(0x7f000001)}};
    int ok = s >= 0 && connect(s, (struct sockaddr*)&a, sizeof a) == 0;
    snprintf(line, sizeof line, "{\"ev\":\"probe\",\"text\":\"net %s\"}",
             s < 0 ? "none"
             : ok  ? "ok"
                   : "refused");
    if (s >= 0) close(s);
    say(line);
  }
  say("{\"ev\":\"ready\"}");

  int64_t fed = 0;        /* samples since start */
  int64_t tone_from = -1; /* first sample of the tone under way */
  int64_t tone_len = 0;   /* samples of it so far */
  int64_t woke_at = -1;   /* the sample of the last wake, -1 when none is open */
  int16_t block[320];     /* 20 ms */
  size_t have = 0;
  char ctl[1024];
  size_t ctl_len = 0;
  int ctl_open = 1;
  for (;;) {
    struct pollfd p[2] = {{.fd = 0, .events = POLLIN}, {.fd = 3, .events = ctl_open ? POLLIN : 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents) {
      ssize_t n = read(3, ctl + ctl_len, sizeof ctl - 1 - ctl_len);
      if (n <= 0) {
        ctl_open = 0;
      } else {
        ctl_len += (size_t)n;
        char* nl;
        while ((nl = memchr(ctl, '\n', ctl_len)) != NULL) {
          *nl = 0;
          if (strstr(ctl, "\"reset\"")) {
            tone_from = -1, tone_len = 0, woke_at = -1;
          } else if (strstr(ctl, "\"set_phrase\"")) {
            char* q = strstr(ctl, "\"phrase\":\"");
            if (q && !strstr(ctl, "bad")) {
              q += 10;
              char* e = strchr(q, '"');
              if (e) *e = 0;
              snprintf(phrase, sizeof phrase, "%s", q);
              say("{\"ev\":\"phrase\"}");
            } else {
              say("{\"ev\":\"error\",\"code\":\"bad_phrase\"}");
            }
          }
          size_t used = (size_t)(nl + 1 - ctl);
          memmove(ctl, nl + 1, ctl_len - used);
          ctl_len -= used;
        }
        if (ctl_len == sizeof ctl - 1) ctl_len = 0;
      }
    }
    if (!p[0].revents) continue;
    ssize_t n = read(0, (char*)block + have, sizeof block - have);
    if (n <= 0) return 0;
    have += (size_t)n;
    if (have < sizeof block) continue;
    have = 0;
    /* A 1 kHz tone crosses zero 40 times in 20 ms; speech and silence rarely do so loudly. */
    int cross = 0;
    double sq = 0;
    for (int i = 0; i < 320; ++i) {
      sq += (double)block[i] * block[i];
      if (i > 0 && ((block[i - 1] < 0) != (block[i] < 0))) ++cross;
    }
    const double rms = sqrt(sq / 320);
    const int tone = rms > 1000 && cross >= 36 && cross <= 44;
    if (tone) {
      if (tone_from < 0) tone_from = fed;
      tone_len += 320;
    } else {
      tone_from = -1, tone_len = 0;
    }
    fed += 320;
    if (woke_at < 0 && tone_len >= 1600) {
      woke_at = fed;
      snprintf(line, sizeof line, "{\"ev\":\"wake\",\"phrase\":\"%s\",\"at_ms\":%lld}", phrase,
               (long long)(tone_from / 16));
      say(line);
      tone_from = -1, tone_len = 0;
    } else if (woke_at >= 0 && fed - woke_at >= 16000) {
      say("{\"ev\":\"speech_end\",\"reason\":\"silence\"}");
      woke_at = -1;
    }
  }
}
