// Busy sources, the daemon's cached status question, and the cleaning of everything that reaches the
// update panel from the package or the bundle: the panel shows it as text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/updater/updater.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::updater {

namespace {

// Moves i past a run of ASCII digits and returns false if there was none, so the caller can go on
// reading at i.
bool Digits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// These errors mean that no daemon is there to ask, so nothing of its work can be interrupted.
// Both spellings are looked for because the test goes by the error's text.
bool FreeError(const base::Error& e) {
  if (e.Is(nodelink::kErrNotReachable)) return true;
  const std::string& t = e.Text();
  return t.find("connection refused") != std::string::npos ||
         t.find("Connection refused") != std::string::npos ||
         t.find("no such file or directory") != std::string::npos ||
         t.find("No such file or directory") != std::string::npos;
}

}  // namespace

// Parts missing from the status count as not busy. One open session or one remote attachment is
// enough for the workbench.
StatusBusy ParseStatusBusy(const nodeapi::Status& st) {
  StatusBusy b;
  if (st.hands) b.hands = st.hands->busy.value_or(false);
  if (st.workbench) b.workbench = st.workbench->sessions > 0 || st.workbench->remote_attached > 0;
  return b;
}

StatusBusy ParseStatusBusy(std::string_view result) {
  auto st = nodeclient::DecodeResult<nodeapi::Status>(result);
  return st ? ParseStatusBusy(*st) : StatusBusy{};
}

StatusReader::StatusReader(Config c) : c_(std::move(c)) {
  if (!c_.clock) c_.clock = clock::Real();
  if (c_.timeout <= Duration::zero()) c_.timeout = std::chrono::milliseconds(1500);
  if (c_.ttl <= Duration::zero()) c_.ttl = std::chrono::seconds(1);
}

StatusBusy StatusReader::Read() {
  if (!c_.link) return {};
  std::lock_guard<std::mutex> l(mu_);
  if (asked_ && c_.clock->Now() - at_ < c_.ttl) return last_;
  auto ctx =
      base::Context::WithTimeout(base::Context::Background(),
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(c_.timeout));
  auto r = c_.link->Call<nodeapi::method::StatusGet>(ctx, {});
  at_ = c_.clock->Now();
  asked_ = true;
  if (r) {
    last_ = ParseStatusBusy(*r);
  } else if (r.error().Is(nodeclient::kErrBadResult) || FreeError(r.error())) {
    // An answer that does not read as a status holds nothing busy.
    last_ = {};
  } else {
    // A daemon too busy to answer in time is taken as hands at work: an install never interrupts it.
    last_ = StatusBusy{false, true};
  }
  return last_;
}

// The first match wins. The daemon is asked last, so a call or a recording gives its reason
// without waiting for that answer.
std::string Sources::Reason() const {
  if (call && call()) return "call";
  if (recording && recording()) return "recording";
  if (status) {
    StatusBusy b = status();
    if (b.workbench) return "workbench";
    if (b.hands) return "hands";
  }
  return "";
}

// Accepts exactly three groups of digits: "1.20.3" passes, while "1.2", "v1.2.3" and "1.2.3-beta"
// give an empty string. The v[i++] both tests the dot and steps over it.
std::string SafeVersion(std::string_view v) {
  if (v.size() > 32) return "";
  size_t i = 0;
  if (!Digits(v, i) || i >= v.size() || v[i++] != '.') return "";
  if (!Digits(v, i) || i >= v.size() || v[i++] != '.') return "";
  if (!Digits(v, i) || i != v.size()) return "";
  return std::string(v);
}

std::string SafeHost(std::string_view address) {
  if (address.rfind("https://", 0) != 0 && address.rfind("http://127.0.0.1", 0) != 0) return "";
  std::string_view rest = address.substr(address.find("://") + 3);
  // The path is cut off before the next test, so an "@" further back does no harm. Before the path
  // it would mark user information, and the text in front of it could pass for the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find_first_of("@ \\") != std::string_view::npos) return "";
  // Drops the port: "Host-A:8443" becomes "Host-A" and is then put in lower case. A bracketed IPv6
  // address leaves only "[" and is refused below.
  rest = rest.substr(0, rest.find(':'));
  std::string host(rest);
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  if (host.empty() || host.size() > 253 || !alnum(host.front()) || !alnum(host.back())) return "";
  for (char ch : host) {
    if (!alnum(ch) && ch != '.' && ch != '-') return "";
  }
  return host;
}

// Keeps at most 1200 characters, counted as code points after cleaning, and returns valid UTF-8.
// Blanks and newlines at both ends are trimmed last, so the result can be shorter.
std::string SafeNotes(std::string_view text) {
  std::string out;
  size_t kept = 0;
  bool cr = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0 && kept < 1200) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid sequence: dropped a byte at a time
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    // A CR becomes a newline at once and the LF after it is skipped: "a", CR, LF, "b" gives "a",
    // newline, "b". A CR alone also ends a line.
    if (cp == '\r') {
      cr = true;
      cp = '\n';
    } else if (cp == '\n' && cr) {
      cr = false;
      continue;  // the LF of a CRLF
    } else {
      cr = false;
    }
    // Must come before the control character test, which would drop the tab and join two words.
    if (cp == '\t') cp = ' ';
    if (cp != '\n') {
      if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) continue;
      // Format characters are invisible; some, such as the direction overrides, change the order
      // in which text is shown.
      if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CF) continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    ++kept;
  }
  size_t b = out.find_first_not_of(" \n");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \n");
  return out.substr(b, e - b + 1);
}

std::string ReadNotes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since lstat, and
  // O_NOFOLLOW refuses a symbolic link. The fstat below then tests the file that was really
  // opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  // 4800 bytes are 1200 characters of four bytes each, the longest UTF-8 form. A character cut at
  // the end is dropped by SafeNotes.
  std::string buf(4800, '\0');
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n < 0) return "";
  buf.resize(static_cast<size_t>(n));
  return SafeNotes(buf);
}

std::string UpdatedJSON(std::string_view version, std::string_view notes) {
  std::string v = SafeVersion(version);
  // Without a valid version there is nothing to announce; empty notes are still sent.
  if (v.empty()) return "";
  nlohmann::ordered_json j;
  j["version"] = v;
  // dump throws on invalid UTF-8, so the notes have to be cleaned before they go in.
  j["notes"] = SafeNotes(notes);
  return j.dump();
}

}  // namespace quiv::updater
