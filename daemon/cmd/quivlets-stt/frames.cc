/*
 * Reads and writes frames on a file descriptor: a four-byte big-endian length, one kind byte, then
 * the payload. The length counts the kind byte, so a payload of "abc" is sent with length 4 and
 * takes 8 bytes in all.
 */
#include "frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quiv::sttframes {

namespace {

// Reads exactly n bytes: n, or how many came before the end of input (-1 on an error).
long ReadExact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

}  // namespace

Got Read(int fd, char* kind, std::string* payload) {
  unsigned char h[4];
  long n = ReadExact(fd, reinterpret_cast<char*>(h), 4);
  // Input that ends between frames is a normal end; one to three header bytes, or a read error,
  // make a bad frame.
  if (n == 0) return Got::kEnd;
  if (n != 4) return Got::kBad;
  std::uint32_t len =
      (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  // Zero leaves no room for the kind byte, and the upper limit is checked before the body is
  // allocated.
  if (len == 0 || len > kMaxFrame) return Got::kBad;
  std::string body(len, '\0');
  if (ReadExact(fd, body.data(), len) != static_cast<long>(len)) return Got::kBad;
  *kind = body[0];
  // The outputs are set only once the whole body has arrived, so a bad frame leaves them
  // untouched.
  payload->assign(body, 1, std::string::npos);
  return Got::kFrame;
}

bool Write(int fd, char kind, const std::string& payload) {
  if (payload.size() + 1 > kMaxFrame) return false;
  auto len = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(len >> 24));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.push_back(kind);
  out += payload;
  std::size_t off = 0;
  // A write may take only part of the frame, so off moves on until all is sent.
  while (off < out.size()) {
    ssize_t w = ::write(fd, out.data() + off, out.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace quiv::sttframes
