// A stand-in quivlets-keywrap for the key store's tests. It reads its behaviour from the file
// "<its own path>.mode" and appends one line per start to "<its own path>.log": its pid, the op it
// was asked for, its environment and its open descriptors. Its wrap is reversible (each byte XOR
// 0x5a), so a round trip through it gives back exactly what went in.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

// A character's position here is its 6-bit value, which both Encode and Decode rely on.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters, and a tail of one or two bytes is padded: "ab" gives
// "YWI=". The unsigned char casts keep bytes of 0x80 and above from sign-extending over their
// neighbours.
std::string Encode(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string Decode(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    // strchr also finds the string's terminator, so a zero byte needs its own check or it would
    // count as value 64.
    if (c == '=' || p == nullptr || c == 0) break;
    v = v << 6 | static_cast<unsigned>(p - kB64);
    bits += 6;
    // For "YWI=" the bit count goes 6, 12 (emit 'a', 4 left), 10 (emit 'b', 2 left), then '='
    // stops the loop and the spare bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  return out;
}

// A plain text search, not a JSON parser: it expects no space around the colon and ends at the
// first quote, escaped or not. An absent field reads as empty.
std::string Field(const std::string& req, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = req.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = req.find('"', at);
  return req.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string OpenFds() {
  std::string fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The descriptor that lists the folder is not one the process was started with.
    if (std::atoi(e->d_name) == own) continue;
    if (!fds.empty()) fds += ",";
    fds += e->d_name;
  }
  ::closedir(d);
  return fds;
}

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int, char** argv) {
  // Taken before anything else is opened, so the list shows only what was inherited.
  const std::string fds = OpenFds();
  const std::string self = argv[0];
  std::string mode = "ok";
  {
    std::ifstream f(self + ".mode");
    if (f) std::getline(f, mode);
  }
  std::string req;
  {
    // Reads to end of input, so the caller must close its end of the pipe before a reply can come.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) req.append(buf, static_cast<size_t>(n));
  }
  const std::string op = Field(req, "op");
  {
    // Logged before the mode is acted on, so starts that hang or fail leave a line too.
    std::string env;
    for (char** e = environ; *e != nullptr; ++e) env += std::string(env.empty() ? "" : "|") + *e;
    std::ofstream log(self + ".log", std::ios::app);
    log << "pid=" << ::getpid() << " op=" << op << " env=" << env << " fds=" << fds
        << " reason=" << Field(req, "reason")
        << " presence=" << (req.find("\"presence\":true") != std::string::npos) << "\n";
  }
  std::fprintf(stderr, "the stand-in writes this to standard error, which nobody reads\n");

  if (mode == "hang") {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  if (mode == "silent") return 0;
  if (mode == "fail") return 3;
  if (mode == "garbage") {
    Say("this is not json\n");
    return 0;
  }
  if (mode == "no_enclave") {
    Say("{\"ok\":false,\"err\":\"no_enclave\"}\n");
    return 1;
  }
  // The reply is one line of more than 1 MiB.
  if (mode == "huge") {
    Say("{\"ok\":true,\"enclave\":true,\"err\":\"" + std::string((1 << 20) + 100, 'a') + "\"}\n");
    return 0;
  }
  // A good first line is followed by one that contradicts it; other ops carry on below.
  if (mode == "two_lines" && op == "probe") {
    Say("{\"ok\":true,\"enclave\":true}\n{\"ok\":false,\"err\":\"no_enclave\"}\n");
    return 0;
  }
  if (op == "probe") {
    if (mode == "no_hardware") {
      Say("{\"ok\":true,\"enclave\":false}\n");
    } else {
      Say(std::string("{\"ok\":true,\"enclave\":true,\"presence\":") +
          (mode == "no_presence" ? "false" : "true") + "}\n");
    }
    return 0;
  }
  // Only unwrap is refused, so a key can still be probed and wrapped in this mode.
  if (mode == "cancel" && op == "unwrap") {
    Say("{\"ok\":false,\"err\":\"user_cancelled\"}\n");
    return 1;
  }
  if (mode == "unavailable" && op == "unwrap") {
    Say("{\"ok\":false,\"err\":\"unavailable\"}\n");
    return 1;
  }
  // Three characters are not a whole base64 group. Probes have already been answered above.
  if (mode == "bad_data") {
    Say("{\"ok\":true,\"data\":\"abc\"}\n");
    return 0;
  }
  std::string data = Decode(Field(req, "data"));
  // XOR is its own inverse, so one path serves wrap and unwrap: 0x41 becomes 0x1b, and 0x1b
  // becomes 0x41 again.
  for (char& c : data) c = static_cast<char>(c ^ 0x5a);
  Say("{\"ok\":true,\"presence\":" + std::string(mode == "no_presence" ? "false" : "true") + ",\"data\":\"" +
      Encode(data) + "\"}\n");
  return 0;
}
