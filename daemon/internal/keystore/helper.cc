/*
 * Runs the helper program once per request and turns its one-line JSON answer into a result.
 * Probe, Seal and Open each pick an operation word, a time-out and the optional fields, then hand
 * them to Exchange, which starts the child, sends the request, reads the output to its end and
 * reaps the child. ParseHelperReply decodes the line; in Seal and Open a decoded refusal then goes
 * through Refusal to pick the error. The timer callback and the calling thread share one Child,
 * whose mutex settles whether the kill may still happen.
 */
#include "internal/keystore/helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/base/files.h"
#include "internal/childbox/childbox.h"
#include "internal/keys/errors.h"
#include "internal/keys/keyring.h"
#include "internal/keys/primitives.h"

namespace quiv::keystore {

namespace {

constexpr std::chrono::seconds kDefaultUnlockTimeout{90};

// An absent member succeeds as false. Other text than the exact words true and false fails and
// leaves *out untouched.
bool ReadFlag(const std::map<std::string, std::string_view>& m, const char* name, bool* out) {
  auto it = m.find(name);
  if (it == m.end()) {
    *out = false;
    return true;
  }
  if (it->second == "true") {
    *out = true;
    return true;
  }
  if (it->second == "false") {
    *out = false;
    return true;
  }
  return false;
}

// The child's pid until it is reaped; the time-out kills its group only while it is not.
struct Child {
  std::mutex mu;
  // Set before the timer is armed and only read afterwards; `reaped` is what the mutex guards.
  pid_t pid = 0;
  bool reaped = false;
};

// For a decoded reply whose ok is false. An empty or unknown err counts as the gate's refusal.
Status Refusal(const HelperReply& reply) {
  if (reply.err == "no_enclave" || reply.err == "unavailable") return base::Fail(keys::kErrStoreUnavailable);
  return base::Fail(keys::kErrGateRefused);
}

}  // namespace

std::string FindHelper(const std::string& program_path) {
  if (program_path.empty()) return "";
  const size_t slash = program_path.rfind('/');
  // "/opt/a/prog" gives "/opt/a", "/prog" keeps "/", and a bare "prog" gives ".". The next line
  // drops a lone "/" so that the path does not begin with two slashes.
  const std::string dir = slash == std::string::npos ? "." : program_path.substr(0, slash == 0 ? 1 : slash);
  const std::string path = (dir == "/" ? "" : dir) + "/" + std::string(kHelperName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return "";
  return path;
}

Result<HelperReply> ParseHelperReply(std::string_view line) {
  std::map<std::string, std::string_view> m;
  if (!keys::ReadJsonMembers(line, m)) return base::Fail(keys::kErrStoreUnavailable);
  HelperReply r;
  if (!ReadFlag(m, "ok", &r.ok) || !ReadFlag(m, "enclave", &r.enclave) ||
      !ReadFlag(m, "presence", &r.presence))
    return base::Fail(keys::kErrStoreUnavailable);
  if (auto it = m.find("err"); it != m.end()) {
    keys::SecureBytes err;
    if (!keys::DecodeJsonString(it->second, err)) return base::Fail(keys::kErrStoreUnavailable);
    r.err = err.str();
  }
  if (auto it = m.find("data"); it != m.end()) {
    keys::SecureBytes text;
    if (!keys::DecodeJsonString(it->second, text)) return base::Fail(keys::kErrStoreUnavailable);
    // The bytes are wrapped twice, as base64 inside a JSON string, so either decoding step can
    // fail the reply.
    auto bytes = keys::DecodeB64Secret(text.view());
    if (!bytes) return base::Fail(keys::kErrStoreUnavailable);
    r.data = std::move(*bytes);
  }
  return r;
}

Result<HelperReply> HelperSealer::Exchange(std::chrono::nanoseconds timeout, std::string_view op,
                                           std::string_view data, std::string_view reason,
                                           std::optional<bool> presence) {
  // The request line, built in memory that is zeroed when it goes.
  const keys::SecureBytes b64 = keys::EncodeB64Secret(data);
  std::string head = "{\"op\":\"" + std::string(op) + "\"";
  std::string tail;
  if (!reason.empty()) {
    // Only quotes and backslashes are escaped, so a reason must hold no control characters.
    std::string esc;
    for (char c : reason) {
      if (c == '"' || c == '\\') esc += '\\';
      esc += c;
    }
    tail += ",\"reason\":\"" + esc + "\"";
  }
  // nullopt leaves the key out of the request; false would write it.
  if (presence) tail += std::string(",\"presence\":") + (*presence ? "true" : "false");
  tail += "}\n";
  const std::string_view mid_open = data.empty() ? "" : ",\"data\":\"";
  const std::string_view mid_close = data.empty() ? "" : "\"";
  // Sized exactly up front, so the copying below never has to grow the buffer. A probe is the 13
  // bytes of {"op":"probe" plus the 2 of the tail, 15 in all.
  keys::SecureBytes request(head.size() + mid_open.size() + b64.size() + mid_close.size() + tail.size());
  {
    size_t at = 0;
    for (std::string_view part :
         {std::string_view(head), mid_open, data.empty() ? std::string_view() : b64.view(), mid_close,
          std::string_view(tail)}) {
      // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
      if (part.empty()) continue;
      std::memcpy(request.data() + at, part.data(), part.size());
      at += part.size();
    }
  }

  int in[2], out[2];
  // Close-on-exec keeps these ends out of children started elsewhere in the process; a stray copy
  // of the write end would keep the helper from seeing its end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(keys::kErrStoreUnavailable);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Fail(keys::kErrStoreUnavailable);
  }
  base::UniqueFd in_r(in[0]), in_w(in[1]), out_r(out[0]), out_w(out[1]);
  base::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd) return base::Fail(keys::kErrStoreUnavailable);
  const std::vector<std::string> child_env =
      env.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin"} : env;
  auto spawned = childbox::Spawn({bin}, in_r.get(), out_w.get(), null_fd.get(), &child_env);
  // The parent must drop its copies of the child's ends: with out_w still open here, the read loop
  // below would never see the end of the output.
  in_r.reset();
  out_w.reset();
  null_fd.reset();
  if (!spawned) return base::Fail(keys::kErrStoreUnavailable);

  // Shared with the callback, so the state stays valid if the callback runs after this call has
  // returned.
  auto child = std::make_shared<Child>();
  child->pid = *spawned;
  auto clk = clock ? clock : clock::Real();
  // Armed before the request is written, because that write can block too when the helper does not
  // read.
  auto timer = clk->AfterFunc(timeout, [child] {
    std::lock_guard<std::mutex> l(child->mu);
    if (!child->reaped) childbox::Kill(child->pid);
  });

  (void)base::WriteNoSigpipe(in_w.get(), request.view());
  // The write's result is ignored: a helper that answers without reading its input still counts,
  // and one that died shows in its output and exit status.
  request.Reset();
  in_w.reset();

  keys::SecureBytes output(kMaxHelperOutput);
  size_t got = 0;
  char sink[4096];
  // Reading goes on past the cap because a helper facing a full pipe would block and never exit.
  for (;;) {
    ssize_t r;
    if (got < output.size()) {
      r = ::read(out_r.get(), output.data() + got, output.size() - got);
    } else {
      r = ::read(out_r.get(), sink, sizeof sink);  // past the cap: drained and dropped
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    if (got < output.size()) got += static_cast<size_t>(r);
  }
  explicit_bzero(sink, sizeof sink);
  out_r.reset();

  // Wait for the exit without reaping, so the pid cannot be reused while the timer may still kill it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    // Once this is set, a late callback does nothing; one already killing holds the mutex, so it
    // finishes before the pid is given up by the waitpid below.
    std::lock_guard<std::mutex> l(child->mu);
    child->reaped = true;
  }
  timer->Stop();
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A failed exit alone does not discard the answer: a helper may print a refusal and exit with 1,
  // and that line is still parsed.
  if (failed && got == 0) return base::Fail(keys::kErrStoreUnavailable);
  std::string_view line = output.view().substr(0, got);
  if (const size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  auto reply = ParseHelperReply(line);
  output.Reset();
  return reply;
}

Result<ProbeAnswer> HelperSealer::Probe() {
  // Refusals and failures alike become kErrStoreUnavailable here; Refusal is not consulted.
  auto reply = Exchange(probe_timeout, "probe", "", "", std::nullopt);
  if (!reply || !reply->ok) return base::Fail(keys::kErrStoreUnavailable);
  return ProbeAnswer{reply->enclave, reply->presence};
}

Result<Sealed> HelperSealer::Seal(std::string_view payload) {
  auto reply = Exchange(wrap_timeout, "wrap", payload, "", true);
  if (!reply) return base::Fail(reply.error());
  if (!reply->ok) return base::Fail(Refusal(*reply).error());
  if (logf) {
    logf(reply->presence
             ? "the Enclave key was made with userPresence (Touch ID or login to open)"
             : "the Enclave key was made WITHOUT userPresence: it opens with no Touch ID on this Mac "
               "(the probe said it could)");
  }
  Sealed s;
  s.sealed = std::move(reply->data);
  // Records the presence the helper reported, which can be false although the request asked for
  // true.
  s.params = std::string("{\"presence\":") + (reply->presence ? "true" : "false") + "}";
  return s;
}

Result<keys::SecureBytes> HelperSealer::Open(std::string_view wrapped, std::string_view) {
  const auto timeout = unlock_timeout > std::chrono::nanoseconds(0)
                           ? unlock_timeout
                           : std::chrono::nanoseconds(kDefaultUnlockTimeout);
  auto reply = Exchange(timeout, "unwrap", wrapped, kUnwrapReason, std::nullopt);
  if (!reply) return base::Fail(reply.error());
  if (!reply->ok) return base::Fail(Refusal(*reply).error());
  return std::move(reply->data);
}

}  // namespace quiv::keystore
