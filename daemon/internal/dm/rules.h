// Pure rules of the thread list, history, actions, search and presence that the room engine shares:
// the local API error of a failed socket-link request, the search matches and order, the "users"
// frame reader, the readable copy of a message, and the cut that keeps a reply under the line limit.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dm/rest.h"
#include "pkg/nodeapi/types.h"

namespace quiv::dm {

// The largest reply line the local server sends is 1 MiB; a page is cut well under it so the
// envelope, the id and the other members always fit.
inline constexpr size_t kReplyBudget = (1u << 20) - (64u << 10);

base::Error LinkErr(const base::Error& e);
// The local API error for a failed sealing step.
base::Error SealErr(const base::Error& e);

bool MatchesKind(const nodeapi::ChatMessage& m, std::string_view kind);
// `query` is lower-cased already.
bool Matches(const nodeapi::ChatMessage& m, std::string_view query);
std::string MediaClass(const nodeapi::MediaRef& item);
void SortNewestFirst(std::vector<nodeapi::ChatMessage>& msgs);

// The ids of a "users" frame's data, in order, duplicates kept.
std::vector<std::string> ParseUsers(std::string_view raw);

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

// How many messages, from the front (`from_front`) or from the back, fit the reply budget.
size_t FitCount(const std::vector<nodeapi::ChatMessage>& msgs, bool from_front, size_t budget = kReplyBudget);

// The length of s as a JSON string with its quotes.
size_t JsonLen(std::string_view s);

}  // namespace quiv::dm
