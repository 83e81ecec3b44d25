/*
 * Decides whether a clicked address may be opened and, if so, passes it to the system opener.
 * LinkOpen runs the checks in a fixed order: the request's shape, the fetch of the message's
 * words, the address itself, its presence in those words, then the pace. The text checks keep no
 * state; LinkPace does, under its own mutex, and is asked only once the address has passed.
 */
#include "internal/families/links/linkrules.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "internal/base/text.h"
#include "internal/hands/acthand/link.h"
#include "internal/hands/acthand/run.h"
#include "internal/rpc/error.h"

namespace quiv::families {

namespace {

constexpr clock::Duration kPaceWindow = std::chrono::seconds(60);
constexpr clock::Duration kPaceGap = std::chrono::seconds(1);
constexpr size_t kPaceMax = 10;
constexpr size_t kMaxAddressBytes = 8000;
constexpr size_t kMaxAddressChars = 2000;

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool Opens(char c) { return c == '(' || c == '[' || c == '{' || c == '<' || c == '"' || c == '\''; }

bool Closes(char c) {
  switch (c) {
    case '.':
    case ',':
    case ';':
    case ':':
    case '!':
    case '?':
    case ')':
    case ']':
    case '}':
    case '>':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// Invalid UTF-8 makes utf8proc_map return a negative code, which counts as not normalized. On
// success the buffer is malloc'ed and belongs to the caller, hence the free.
bool IsNFKC(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return false;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(out, &std::free);
  return std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)) == s;
}

bool IPLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

tl::unexpected<base::Error> Refuse(std::string_view reason, std::string_view message) {
  return rpc::Fail(reason, message);
}

}  // namespace

bool LinkAllowed(std::string_view address) {
  auto chk = acthand::CheckLink(address);
  if (!chk) return false;
  if (chk->scheme != "http" && chk->scheme != "https") return false;
  const std::string& host = chk->host;
  // Goes before the IP test: fullwidth digits change under NFKC, so a host spelled with them stops
  // here, while inet_pton would not recognize it as a number.
  if (host.empty() || !IsNFKC(host)) return false;
  if (IPLiteral(host)) return false;
  return !acthand::IsLocalHost(host);
}

bool LinkInWords(std::string_view words, std::string_view address) {
  if (address.empty()) return false;
  for (size_t from = 0;;) {
    size_t at = words.find(address, from);
    if (at == std::string_view::npos) return false;
    // Moves on before the tests, so a rejected occurrence leads to the next one: with A as the
    // address, "xA and A!" fails at the first A because of the x and passes at the second.
    from = at + 1;
    if (at > 0 && !IsSpace(static_cast<unsigned char>(words[at - 1])) && !Opens(words[at - 1])) continue;
    size_t end = at + address.size();
    if (end == words.size() || IsSpace(static_cast<unsigned char>(words[end]))) return true;
    // Closers count only as an unbroken run up to a space or the end: "])." after the address
    // passes, ")y" does not.
    size_t run = end;
    while (run < words.size() && Closes(words[run])) run++;
    if (run > end && (run == words.size() || IsSpace(static_cast<unsigned char>(words[run])))) return true;
  }
}

LinkPace::Turn LinkPace::Take(clock::Time now) {
  std::lock_guard<std::mutex> l(mu_);
  while (!granted_.empty() && now - granted_.front() >= kPaceWindow) granted_.pop_front();
  // A refusal records nothing, so asking again does not push the next turn back. After a grant at
  // 0 s, a call at 0.4 s is told to wait 0.6 s.
  if (!granted_.empty() && now - granted_.back() < kPaceGap)
    return {false, kPaceGap - (now - granted_.back())};
  // With ten grants at 0 to 9 s, a call at 11 s waits 49 s, until the oldest is exactly 60 s old
  // and drops out.
  if (granted_.size() >= kPaceMax) return {false, kPaceWindow - (now - granted_.front())};
  granted_.push_back(now);
  return {true, clock::Duration{0}};
}

base::Status LinkOpen(const base::Context& ctx, const TextSource& source, const LinkOpenRequest& req,
                      LinkPace& pace, clock::Clock& clk, acthand::FileOpener* opener) {
  if (req.click_kind != "click" && req.click_kind != "key")
    return rpc::InvalidParams("opening a link needs a click");
  if (req.scope_id.empty() || req.message_id.empty() || req.url.empty() ||
      req.url.size() > kMaxAddressBytes || base::RuneCount(req.url) > kMaxAddressChars)
    return rpc::InvalidParams("a thread, a thought and an address are required");
  if (!source) return Refuse("not_available_yet", "quivlets are not available here");
  auto words = source(ctx, req.scope_id, req.message_id);
  if (!words) return tl::unexpected(words.error());
  if (!LinkAllowed(req.url)) return Refuse("link_not_allowed", "that address does not open from here");
  // A message that was not found gets the same answer as one that lacks the address.
  if (!*words || !LinkInWords(**words, req.url))
    return Refuse("link_not_in_thought", "that address is not in that thought");
  // The turn is spent here and not given back if the opener is absent or fails.
  auto turn = pace.Take(clk.Now());
  if (!turn.granted) {
    rpc::Problem p{"rate_limited", "too many links opened too fast", true};
    // The cast drops any fraction of a millisecond; the added one keeps a client from returning
    // too early, so 600 ms is answered as 601.
    p.retry_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(turn.wait).count() + 1;
    return rpc::FailProblem(std::move(p));
  }
  if (!opener) return Refuse("not_available_yet", "opening a link is not available here");
  if (!opener->OpenURI(ctx, "", req.url)) return Refuse("not_available_yet", "the system could not open it");
  return {};
}

}  // namespace quiv::families
