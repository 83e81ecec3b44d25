/*
 * Turns the raw results of links, history pages and socket frames into what the local API shows,
 * mostly as free functions over the values passed in. Searches pass each held message through
 * Matches and MatchesKind, then put the hits in order with SortNewestFirst. Votes go through
 * PollPicks on the way out, and the server's answer comes back through ApplyTally; both rest on an
 * option's id being its decimal position in the poll. The only locking here is in GateHold, which
 * guards its shared counts with the mutex it is given.
 */
#include "internal/dm/rules.h"

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/dm/engine.h"
#include "internal/dm/helpers.h"
#include "internal/dm/kinds.h"
#include "internal/socketlink/link.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::dm {

// Maps by error kind, then by words found in the lower-cased reason. "block" is tested before "not
// found", so a reason holding both reads as blocked. Other reasons are passed on as one line cut
// to 80; the offline and internal problems carry a true flag that the rejections lack.
base::Error LinkErr(const base::Error& e) {
  if (e.Is(socketlink::kErrNotUp) || e.Is(socketlink::kErrNoConfirm))
    return Problem("offline", "the exchange link did not answer", true);
  if (e.Is(socketlink::kErrSendRejected)) {
    const auto* r = e.As<socketlink::SendRejected>();
    std::string reason = r ? Lower(r->reason) : "";
    if (reason.find("block") != std::string::npos) return Problem("blocked", "this atom is blocked");
    if (reason.find("not found") != std::string::npos) return Problem("not_found", "that thought is gone");
    return Problem("invalid_state", "the server did not take that: " + OneLine(r ? r->reason : "", 80));
  }
  return Problem("internal", "the exchange link failed", true);
}

// Both references are kept for the destructor, so the mutex and the map must outlive this object.
GateHold::GateHold(std::mutex& mu, std::map<std::string, int>& counts, std::string key)
    : mu_(mu), counts_(counts), key_(std::move(key)) {
  std::lock_guard l(mu_);
  counts_[key_]++;
}

// Erasing at zero keeps the map to keys with a live hold. With two holds on one key the count goes
// 2, 1, then the entry is gone.
GateHold::~GateHold() {
  std::lock_guard l(mu_);
  if (--counts_[key_] <= 0) counts_.erase(key_);
}

// Stops at the first id the link refuses. Ids before it have gone and `sent` has run for them, so
// a caller must not treat a failure as nothing sent.
base::Status SendReceipts(const base::Context& ctx, Link& link, Witnesser* witness, const std::string& device,
                          const std::vector<std::string>& ids, const std::string& to, const std::string& room,
                          const std::function<void()>& unwitnessed,
                          const std::function<void(const std::string& id)>& sent) {
  if (witness) {
    auto bounded = base::Context::WithTimeout(ctx, std::chrono::seconds(3));
    // A failed witness does not end the call: the receipts below still go over the link.
    if (!witness->Witness(bounded, ids, room, device) && unwitnessed) unwitnessed();
  }
  for (const auto& id : ids) {
    if (auto s = link.MarkRead(id, to, room); !s) {
      if (s.error().Is(socketlink::kErrNotFocused))
        return base::Fail(Problem("invalid_state", "no receipt while the window is not on screen"));
      return base::Fail(Problem("invalid_state", "the receipt did not go", true));
    }
    if (sent) sent(id);
  }
  return {};
}

// An image whose type is image/gif in any letter case counts as a gif, so a search for images
// passes it by. Kinds not named here fall to "file".
std::string MediaClass(const nodeapi::MediaRef& item) {
  const std::string k = item.kind.str();
  if (k == "gif") return "gif";
  if (k == "image") return Lower(item.mime) == "image/gif" ? "gif" : "image";
  if (k == "video" || k == "voice") return k;
  return "file";
}

bool IsSearchKind(std::string_view k) {
  return k == "file" || k == "link" || k == "poll" || k == "image" || k == "video" || k == "voice";
}

// A message that could not be decrypted matches no kind, not even by its media. An unknown kind
// gives false.
bool MatchesKind(const nodeapi::ChatMessage& m, std::string_view kind) {
  static const RE2 kLink("(?i)https?://\\S+");
  if (m.decrypt == "failed" || m.decrypt == "key_missing") return false;
  if (kind == "poll") return m.poll.has_value();
  if (kind == "link") {
    if (m.kind == "gif" || !m.text) return false;
    return RE2::PartialMatch(*m.text, kLink);
  }
  if (kind == "file" || kind == "image" || kind == "video" || kind == "voice") {
    if (m.kind == "gif") return false;
    // When media items are present they alone decide, and one fitting item is enough. The
    // message's own kind is consulted only for an empty list.
    if (!m.media.empty())
      return std::any_of(m.media.begin(), m.media.end(),
                         [&](const auto& x) { return MediaClass(x) == kind; });
    return m.kind.str() == kind;
  }
  return false;
}

// The query must come lower-cased, since only the message's side is lowered here. A poll matches
// by its question or by one of its options.
bool Matches(const nodeapi::ChatMessage& m, std::string_view query) {
  auto in = [&](std::string_view s) { return Lower(s).find(query) != std::string::npos; };
  if (m.text && in(*m.text)) return true;
  if (m.share && in(ShareWords(m.share))) return true;
  if (m.poll) {
    if (in(m.poll->question)) return true;
    for (const auto& o : m.poll->options)
      if (in(o.text)) return true;
  }
  return false;
}

// An insertion sort in place: newer `at` first, and for equal times the greater id by IDLess
// first. A list already in order costs one comparison per item.
void SortNewestFirst(std::vector<nodeapi::ChatMessage>& msgs) {
  auto before = [](const nodeapi::ChatMessage& a, const nodeapi::ChatMessage& b) {
    return a.at > b.at || (a.at == b.at && IDLess(b.message_id, a.message_id));
  };
  for (size_t i = 1; i < msgs.size(); ++i)
    for (size_t j = i; j > 0 && before(msgs[j], msgs[j - 1]); --j) std::swap(msgs[j], msgs[j - 1]);
}

// Unreadable data gives an empty list, the same as a frame that names nobody. Quotes are stripped
// by hand, so 42 and "42" both give the id 42, and empty ids are skipped.
std::vector<std::string> ParseUsers(std::string_view raw) {
  std::vector<std::string> out;
  auto els = Elements(raw);
  if (!els) return out;
  for (auto v : *els) {
    std::string_view s = base::TrimSpace(v);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

namespace {

std::optional<int64_t> OptionIndex(std::string_view s, size_t n) {
  // At most six digits are let through, so the conversion below cannot overflow. Signs and spaces
  // are refused by the digit test.
  if (s.empty() || s.size() > 6 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < 0 || static_cast<size_t>(v) >= n) return std::nullopt;
  return v;
}

}  // namespace

base::Result<std::vector<int64_t>> PollPicks(const nodeapi::ChatPoll& poll,
                                             const std::vector<std::string>& option_ids) {
  std::vector<int64_t> picks;
  for (const auto& o : option_ids) {
    auto v = OptionIndex(o, poll.options.size());
    // Repeats are compared as numbers, not as text: "1" and "01" both read as 1, so the pair is
    // refused.
    if (!v || std::find(picks.begin(), picks.end(), *v) != picks.end())
      return base::Fail(Problem("invalid_state", "that is not an option of this poll"));
    picks.push_back(*v);
  }
  if (picks.size() > 1 && !poll.multiple)
    return base::Fail(Problem("invalid_state", "this poll takes one pick"));
  return picks;
}

// The tally is keyed by option position written in decimal. With two options and counts
// {"0":3,"5":1} the votes become 3 and 0: a missing or negative count reads as 0, and positions
// the poll lacks are ignored.
void ApplyTally(nodeapi::ChatMessage& m, const Tally& t) {
  if (!m.poll) return;
  for (size_t i = 0; i < m.poll->options.size(); ++i) {
    auto c = t.counts.find(std::to_string(i));
    m.poll->options[i].votes = c == t.counts.end() ? 0 : std::max<int64_t>(c->second, 0);
    m.poll->options[i].mine =
        std::find(t.mine.begin(), t.mine.end(), static_cast<int64_t>(i)) != t.mine.end();
  }
  m.poll->closed = t.closed;
}

// The held copy wins only when it is readable, the fresh one is not, and both have the same id.
// Time, status and reactions still come from the fresh copy, and a fresh deletion empties the held
// words.
nodeapi::ChatMessage KeepReadable(const nodeapi::ChatMessage& fresh, const nodeapi::ChatMessage& held) {
  if (fresh.decrypt == "ok" || held.decrypt != "ok" || fresh.message_id != held.message_id) return fresh;
  nodeapi::ChatMessage k = held;
  if (!fresh.at.empty()) k.at = fresh.at;
  k.status = fresh.status;
  k.reactions = fresh.reactions;
  if (fresh.deleted.value_or(false)) DropDeleted(k);
  return k;
}

std::optional<nlohmann::json> ParseObject(std::string_view text) {
  // Depth is measured on the text before parsing, so nesting beyond 64 levels never reaches the
  // parser.
  if (text.empty() || text == "null" || base::JsonDepth(text) > 64) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> ParseAny(std::string_view text) {
  if (text.empty() || base::JsonDepth(text) > 64) return std::nullopt;
  // With exceptions off, bad text comes back as a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::vector<nodeapi::ChatMessageReactionsItem> ReactionsOf(
    std::string_view raw, const std::function<bool(const std::string&)>& mine) {
  std::vector<nodeapi::ChatMessageReactionsItem> out;
  auto j = ParseObject(raw);
  if (!j) return out;
  for (auto& [emoji, v] : j->items()) {
    // One count that is not an integer voids the whole summary, including entries already
    // collected.
    if (!v.is_number_integer()) return {};
    int64_t n = v.get<int64_t>();
    if (n <= 0) continue;
    std::string e = Clean(emoji, kMaxEmoji);
    if (e.empty()) continue;
    // `mine` is asked with the emoji as the server wrote it, while the list carries the cleaned
    // form.
    out.push_back({e, n, mine(emoji)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.emoji < b.emoji;
  });
  return out;
}

// Unlike DropDeleted, this leaves media, reactions and the deleted mark as they are.
void DropContent(nodeapi::ChatMessage& m) {
  m.text.reset();
  m.reply_to.reset();
  m.poll.reset();
  if (m.call || m.share) {
    m.call.reset();
    m.share.reset();
    m.kind = "unknown";
  }
}

void DropDeleted(nodeapi::ChatMessage& m) {
  m.deleted = true;
  m.text.reset();
  m.reply_to.reset();
  m.poll.reset();
  m.media.clear();
  m.reactions.clear();
  if (m.call || m.share) {
    m.call.reset();
    m.share.reset();
    m.kind = "unknown";
  }
}

// Expects the list oldest first, since it cuts from the front. Messages removed by the cutoff are
// not in the returned count and do not set `more`. A message exactly at the cutoff goes too.
size_t TrimPage(std::vector<nodeapi::ChatMessage>& msgs, bool& more, clock::Time cutoff) {
  if (cutoff != clock::Time{})
    msgs.erase(std::remove_if(msgs.begin(), msgs.end(),
                              [&](const auto& m) { return !(ParseTime(m.at, cutoff) < cutoff); }),
               msgs.end());
  // Counted from the back, so the newest are kept: if 70 of 100 fit, the first 30 are erased.
  size_t n = FitCount(msgs, false);
  if (n == msgs.size()) return 0;
  size_t dropped = msgs.size() - n;
  msgs.erase(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(dropped));
  more = true;
  return dropped;
}

// Starts at 2 for the quotes, then adds 2 for a short escape, 6 for another control byte and 1 for
// the rest. The three characters a, quote, b give 2+1+2+1 = 6. Bytes of a multi-byte character
// count 1 each.
size_t JsonLen(std::string_view s) {
  size_t n = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
      n += 2;
    else if (c < 0x20 || c == 0x7f)
      n += 6;
    else
      n += 1;
  }
  return n;
}

}  // namespace quiv::dm
