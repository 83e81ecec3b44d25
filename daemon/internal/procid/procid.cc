/*
 * Gives fixed refusals for identity, attribution and spawn requests, and reads executable paths
 * from the /proc links. Path fills a caller's buffer, while SelfPath and PathOf share Read, which
 * returns the text or an error naming the link.
 */
#include "internal/procid/procid.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quiv::procid {

int Identity(pid_t, bool, char*, std::size_t, char*, std::size_t) { return kNoCode; }

int Path(pid_t pid, char* buf, std::size_t size) {
  if (!buf || size == 0 || pid <= 0) return -1;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, size);
  // readlink adds no terminator and cuts a long target silently, so a result that fills the buffer
  // counts as too long: with size 4, at most 3 bytes pass, which leaves room for the NUL.
  if (n <= 0 || static_cast<std::size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

int Satisfies(pid_t, const char*) { return 0; }

int DisclaimAvailable() { return 0; }

pid_t Responsible(pid_t) { return -1; }

int Spawn(const char*, char* const[], char* const[], int, int, int, pid_t*) { return kNoDisclaim; }

namespace {
base::Result<std::string> Read(const std::string& link) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathError("procid: readlink", link, errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return base::Failf("procid: readlink {}: too long", link);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}
}  // namespace

base::Result<std::string> SelfPath() { return Read("/proc/self/exe"); }

base::Result<std::string> PathOf(pid_t pid) {
  if (pid <= 0) return base::Failf("procid: no process {}", pid);
  return Read("/proc/" + std::to_string(pid) + "/exe");
}

}  // namespace quiv::procid
