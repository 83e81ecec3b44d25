// Pure rules of the thread list, history, actions, search and presence that the room engine shares:
// the local API error of a failed socket-link request, the search matches and order, the "users"
// frame reader, the readable copy of a message, and the cut that keeps a reply under the line limit.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/dm/rest.h"
#include "pkg/nodeapi/types.h"
#include "pkg/nodeapi/wire.h"

namespace quiv::dm {

// The largest reply line the local server sends is 1 MiB; a page is cut well under it so the
// envelope, the id and the other members always fit.
inline constexpr size_t kReplyBudget = (1u << 20) - (64u << 10);

class Link;

// Holds a read gate open while it lives: the key's count in `counts` (guarded by `mu`) rises now
// and falls again on every way out.
class GateHold {
 public:
  GateHold(std::mutex& mu, std::map<std::string, int>& counts, std::string key);
  ~GateHold();
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  std::mutex& mu_;
  std::map<std::string, int>& counts_;
  std::string key_;
};

// The receipts of a read call, sent while its gate is held: the other devices told first when the
// client can (`witness`, within 3 s; `unwitnessed` runs when that failed), then each id over the
// link in order (to a peer `to`, or in a room), `sent` run after each that went. The local API
// problem of the first that did not.
base::Status SendReceipts(const base::Context& ctx, Link& link, Witnesser* witness, const std::string& device,
                          const std::vector<std::string>& ids, const std::string& to, const std::string& room,
                          const std::function<void()>& unwitnessed,
                          const std::function<void(const std::string& id)>& sent);

base::Error LinkErr(const base::Error& e);
// The local API error for a failed sealing step.
base::Error SealErr(const base::Error& e);

// One of the six kinds a search may ask for: file, link, poll, image, video, voice.
bool IsSearchKind(std::string_view kind);
bool MatchesKind(const nodeapi::ChatMessage& m, std::string_view kind);
// `query` is lower-cased already.
bool Matches(const nodeapi::ChatMessage& m, std::string_view query);
std::string MediaClass(const nodeapi::MediaRef& item);
void SortNewestFirst(std::vector<nodeapi::ChatMessage>& msgs);

// The ids of a "users" frame's data, in order, duplicates kept.
std::vector<std::string> ParseUsers(std::string_view raw);

// A vote's option ids read against a held poll: decimal indexes of its options, none repeated, one
// pick only unless it takes several; the picks in their order, else the local API problem.
base::Result<std::vector<int64_t>> PollPicks(const nodeapi::ChatPoll& poll,
                                             const std::vector<std::string>& option_ids);

// The server's tally applied to a held poll.
void ApplyTally(nodeapi::ChatMessage& m, const Tally& t);

// The copy to keep when a fresh copy of a held message arrives.
nodeapi::ChatMessage KeepReadable(const nodeapi::ChatMessage& fresh, const nodeapi::ChatMessage& held);

// A JSON object text parsed (nesting bounded); none for anything else, "null" included.
std::optional<nlohmann::json> ParseObject(std::string_view text);
// Any JSON text parsed (nesting bounded), "null" included; none for empty or unreadable text.
std::optional<nlohmann::json> ParseAny(std::string_view text);
// A reaction summary (emoji to counts) as the contract's list: counts above 0, highest first, equal
// counts by emoji in byte order; `mine` tells one's own. None unless every count is a whole number.
std::vector<nodeapi::ChatMessageReactionsItem> ReactionsOf(
    std::string_view raw, const std::function<bool(const std::string&)>& mine);

// The content of a message dropped from memory: text, quote and poll; a call or share card makes
// the kind unknown.
void DropContent(nodeapi::ChatMessage& m);

// A deleted message: marked, its words, quote, poll, media and reactions gone; a call or share
// card makes the kind unknown.
void DropDeleted(nodeapi::ChatMessage& m);

// How many items of a list, from the front (`from_front`) or from the back, fit the reply budget.
template <class T>
size_t FitCount(const std::vector<T>& items, bool from_front, size_t budget = kReplyBudget) {
  // A bound first, found without reading the texts: a page far under the budget (nearly every one)
  // needs no count.
  size_t bound = 2;
  for (const auto& item : items) bound += nodeapi::EncodedSizeBound(item) + 1;
  if (bound <= budget) return items.size();
  size_t used = 2, n = 0;
  // Each item's encoded length is counted, not written: the reply writes the list once, later.
  for (size_t i = 0; i < items.size(); ++i) {
    used += nodeapi::EncodedSize(items[from_front ? i : items.size() - 1 - i]) + 1;
    if (used > budget) break;
    ++n;
  }
  return n;
}

// The message of a thread's list with m's id, when it stands where m sorts by time and id; nullptr
// otherwise (the list may be out of order: a miss says nothing).
nodeapi::ChatMessage* HeldNear(std::vector<nodeapi::ChatMessage>& msgs, const nodeapi::ChatMessage& m);

// A history page made ready for the reply: with a `cutoff`, only messages strictly older are kept;
// then the oldest are dropped until the rest fit the reply line, and `more` becomes true (the next
// `before`, the oldest kept time, continues from there). Returns how many were dropped to fit.
size_t TrimPage(std::vector<nodeapi::ChatMessage>& msgs, bool& more, clock::Time cutoff);

// The length of s as a JSON string with its quotes.
size_t JsonLen(std::string_view s);

}  // namespace quiv::dm
