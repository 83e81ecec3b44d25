/*
 * Unpacks a ustar archive by walking it in 512-byte blocks, pulling from a Source and pushing each
 * member into a Sink. A member reaches the Sink only after its header has passed the checksum,
 * magic, type, name, repeat and size checks, in that order. UnpackFile joins the walk to real
 * files by way of FdSource and DirSink. The first fault ends the walk and comes back as text, and
 * members finished before it stay written.
 */
#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

namespace quiv::sttarchive {

namespace {

constexpr std::size_t kBlock = 512;

const char* const kNames[] = {
    "en-us/feat.params", "en-us/mdef",    "en-us/means",
    "en-us/noisedict",   "en-us/sendump", "en-us/transition_matrices",
    "en-us/variances",   "en-us.lm.bin",  "cmudict-en-us.dict",
    "fixtures.dict",     "fixtures.jsgf",
};

// An octal field: digits, then NULs or spaces; false for anything else or an overflow.
bool Octal(const char* f, std::size_t n, std::uint64_t* out) {
  // Each digit shifts v by three bits, so "0000644" goes 6, 52, 420. The test before the shift
  // refuses a value whose top three bits are already in use, as they would be lost.
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  bool any = false;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return false;
    v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (f[i] != '\0' && f[i] != ' ') return false;
  *out = v;
  // A field of only spaces or NULs holds no digit and is refused, not read as zero.
  return any;
}

// A full-width field has no closing NUL, so the length is bounded by n.
std::string Field(const char* f, std::size_t n) { return std::string(f, strnlen(f, n)); }

bool AllZero(const char* b) {
  for (std::size_t i = 0; i < kBlock; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

bool Allowed(const std::string& name) {
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

std::string Unpack(Source& in, Sink& out) {
  char h[kBlock];
  std::set<std::string> seen;
  for (;;) {
    if (!in.Read(h, kBlock)) return "archive: it ends without its end blocks";
    // One zero block ends the walk; whatever follows it is not read.
    if (AllZero(h)) return seen.empty() ? "archive: it holds no member" : "";
    std::uint64_t sum = 0, want = 0;
    if (!Octal(h + 148, 8, &want)) return "archive: a header's checksum is not a number";
    // The sum is taken over unsigned bytes with the checksum's own eight bytes counted as spaces,
    // since the writer summed before filling them in.
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (sum != want) return "archive: a header's checksum does not match";
    if (std::memcmp(h + 257, "ustar", 5) != 0) return "archive: it is not a ustar archive";
    std::string name = Field(h, 100);
    std::string prefix = Field(h + 345, 155);
    // ustar splits a long path in two; joining comes before the name checks so that they see the
    // whole path.
    if (!prefix.empty()) name = prefix + "/" + name;
    char type = h[156];
    // Both '0' and NUL mark a regular file; links, folders and extension headers stop here.
    if (type != '0' && type != '\0') return "archive: member " + name + " is not a regular file";
    if (name.find("..") != std::string::npos || !Allowed(name))
      return "archive: member " + name + " is not expected";
    if (!seen.insert(name).second) return "archive: member " + name + " comes twice";
    std::uint64_t size = 0;
    if (!Octal(h + 124, 12, &size)) return "archive: member " + name + " has no size";
    // Checked before Begin, so a Sink is never offered a member above the limit.
    if (size > kMaxMember) return "archive: member " + name + " is too large";
    if (!out.Begin(name, size)) return "archive: member " + name + " cannot be written";
    char b[kBlock];
    std::uint64_t left = size;
    while (left) {
      // Bodies are padded to whole blocks, so a full block is read each time but only the real
      // bytes are passed on: 700 bytes give writes of 512 and 188. A size of zero goes from Begin
      // straight to End.
      if (!in.Read(b, kBlock)) return "archive: member " + name + " is cut short";
      std::size_t n = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
      if (!out.Write(b, n)) return "archive: member " + name + " cannot be written";
      left -= n;
    }
    if (!out.End()) return "archive: member " + name + " cannot be written";
  }
}

namespace {

class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  bool Read(char* out, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      // End of input inside a block counts as failure, like an error; a short read alone just
      // loops for the rest.
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

class DirSink final : public Sink {
 public:
  explicit DirSink(std::string dir) : dir_(std::move(dir)) {}
  // Closes the member left open when the walk stops between Begin and End.
  ~DirSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Begin(const std::string& name, std::uint64_t) override {
    std::string path = dir_ + "/" + name;
    if (auto slash = name.find('/'); slash != std::string::npos) {
      std::string sub = dir_ + "/" + name.substr(0, slash);
      // Several members share a folder, so one that exists already is fine. Only the first path
      // level is made, which is enough for the names in kNames.
      if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // O_EXCL makes an existing file a failure, so nothing in the folder is overwritten.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
  }
  bool Write(const char* data, std::size_t n) override {
    while (n) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool End() override {
    // Some write errors show only at close, so its result decides success. Resetting fd_ keeps the
    // destructor from closing the number again.
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  std::string dir_;
  int fd_ = -1;
};

}  // namespace

std::string UnpackFile(const std::string& archive, const std::string& dir) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "archive: the model file cannot be opened: " + std::string(std::strerror(errno));
  FdSource in(fd);
  DirSink out(dir);
  std::string err = Unpack(in, out);
  ::close(fd);
  return err;
}

}  // namespace quiv::sttarchive
