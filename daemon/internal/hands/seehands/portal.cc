// The screen look through the desktop portal: one Screenshot request, its Response signal, the
// picture file it names.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>

#include "internal/base/encoding.h"
#include "internal/hands/seehands/desktop.h"

namespace quiv::seehands {

namespace {

// Takes one screenshot over the session bus and returns its bytes with a sniffed type. LookAt
// connects, subscribes to the Response signal, sends the request, then pumps the bus until
// OnResponse has filled the Answer on its stack. The file URI in that answer goes through
// PathOfFileURI to ReadShot, and Sniff names the type from the first bytes. Subscribing must come
// before the call, and the Answer must outlive the subscription.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// 256 * 2^20 = 268435456 bytes; a file of exactly this size is still accepted.
constexpr int64_t kMaxShotBytes = int64_t{256} << 20;

struct Bus {
  sd_bus* b = nullptr;
  ~Bus() {
    if (b) sd_bus_flush_close_unref(b);
  }
};

// Releasing the slot ends the subscription. LookAt declares it after the Bus and the Answer, so it
// is destroyed first and OnResponse can't be left with a dangling pointer.
struct Slot {
  sd_bus_slot* s = nullptr;
  ~Slot() { sd_bus_slot_unref(s); }
};

struct Answer {
  bool done = false;
  // Starts as a failure code, so a response whose code can't be read ends as kErrLookNotAllowed
  // rather than success.
  uint32_t code = 2;
  std::string uri;
};

int OnResponse(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* a = static_cast<Answer*>(data);
  // Set before parsing, so a malformed response still ends the wait in LookAt.
  a->done = true;
  if (sd_bus_message_read(m, "u", &a->code) < 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return 0;
    const char* uri = nullptr;
    if (std::string_view(key) == "uri" && sd_bus_message_enter_container(m, 'v', "s") > 0) {
      if (sd_bus_message_read(m, "s", &uri) >= 0) a->uri = uri;
      sd_bus_message_exit_container(m);
    } else {
      // Each entry's value must be consumed, even an unwanted one, or leaving the entry would
      // fail.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

base::Result<std::string> ReadShot(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  // Checks the open descriptor rather than the path, so the file examined is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxShotBytes) {
    ::close(fd);
    return base::Fail("seehands: the portal's picture is not a file of a usable size");
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unread tail if the file shrank after fstat; bytes added since then are not read.
  out.resize(got);
  return out;
}

// Tells a desktop without a usable portal, which LookAt reports as kErrNoWayToLook, from a portal
// that failed the call.
bool NoPortal(const sd_bus_error& e) {
  return sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_METHOD) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

std::string PortalScreen::Sniff(std::string_view b) {
  if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  return "";
}

std::string PortalScreen::PathOfFileURI(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return "";
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.empty() || rest.front() != '/') return "";  // only the local host's empty authority
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); };
    // Both digits must exist: "%4" at the end is refused. Checking them first also keeps std::stoi
    // from throwing.
    if (i + 2 >= rest.size() || !hex(rest[i + 1]) || !hex(rest[i + 2])) return "";
    out.push_back(static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  // A decoded %00 would cut the path short at c_str() in ReadShot.
  if (out.find('\0') != std::string::npos) return "";
  return out;
}

base::Result<Look> PortalScreen::LookAt(const base::Context& ctx) {
  Bus bus;
  int r = 0;
  if (cfg_.bus_address.empty()) {
    r = sd_bus_open_user(&bus.b);
  } else if ((r = sd_bus_new(&bus.b)) >= 0 &&
             (r = sd_bus_set_address(bus.b, cfg_.bus_address.c_str())) >= 0 &&
             (r = sd_bus_set_bus_client(bus.b, 1)) >= 0) {
    r = sd_bus_start(bus.b);
  }
  if (r < 0) return base::Fail(kErrNoWayToLook.Wrap("session bus"));
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(bus.b, &unique) < 0 || !unique)
    return base::Fail(kErrNoWayToLook.Wrap("bus name"));

  // The portal answers on a path made of our bus name and a token of ours; listen there before asking,
  // so that an answer quicker than the call's reply is not missed.
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  std::string token =
      "quivlets_" + base::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  // A unique name of ":1.42" becomes "1_42", so the request path ends in "/request/1_42/" and the
  // token.
  std::string sender = unique[0] == ':' ? unique + 1 : unique;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  std::string request = std::string(kPortalPath) + "/request/" + sender + "/" + token;
  Answer answer;
  Slot match;
  if (sd_bus_match_signal(bus.b, &match.s, nullptr, request.c_str(), "org.freedesktop.portal.Request",
                          "Response", OnResponse, &answer) < 0) {
    return base::Fail("seehands: could not listen for the portal's answer");
  }

  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus.b, &call, kPortal, kPortalPath, "org.freedesktop.portal.Screenshot",
                                     "Screenshot");
  if (r >= 0) r = sd_bus_message_append(call, "s", "");
  if (r >= 0) {
    // handle_token must be the same token as in the watched path, or the answer would arrive on
    // another one.
    r = sd_bus_message_append(call, "a{sv}", 2, "handle_token", "s", token.c_str(), "interactive", "b",
                              cfg_.interactive ? 1 : 0);
  }
  if (r < 0) {
    sd_bus_message_unref(call);
    return base::Fail("seehands: could not build the portal request");
  }
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The timeout is in microseconds, so 30 seconds. A signal arriving during this call is queued
  // and delivered by sd_bus_process below.
  r = sd_bus_call(bus.b, call, 30'000'000, &err, &reply);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  if (r < 0) {
    bool none = NoPortal(err);
    std::string why = err.name ? err.name : "no answer";
    sd_bus_error_free(&err);
    if (none) return base::Fail(kErrNoWayToLook.Wrap("portal"));
    return base::Fail("seehands: the portal refused the request: " + why);
  }
  sd_bus_error_free(&err);

  // The time allowed for the answer starts only once the call has returned.
  auto until = std::chrono::steady_clock::now() + cfg_.answer_within;
  while (!answer.done) {
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::kErrCanceled));
    if (std::chrono::steady_clock::now() >= until)
      return base::Fail("seehands: the portal did not answer in time");
    r = sd_bus_process(bus.b, nullptr);
    if (r < 0) return base::Fail("seehands: the session bus went away");
    // Something was handled and more may be queued, so check the answer and process again before
    // sleeping.
    if (r > 0) continue;
    // Woken at least every 200 ms to see a cancelled call.
    if (sd_bus_wait(bus.b, 200'000) < 0) return base::Fail("seehands: the session bus went away");
  }
  if (answer.code == 1) return base::Fail(kErrPickerClosed);
  if (answer.code != 0) return base::Fail(kErrLookNotAllowed);
  std::string path = PathOfFileURI(answer.uri);
  if (path.empty()) return base::Fail("seehands: the portal gave no local picture");
  auto bytes = ReadShot(path);
  if (!bytes) return base::Fail(bytes.error());
  Look look;
  look.mode = "picture";
  // The type must be sniffed before the bytes are moved out on the next line.
  look.mime = Sniff(*bytes);
  look.image = std::move(*bytes);
  return look;
}

}  // namespace quiv::seehands
