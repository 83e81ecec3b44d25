// The small rules the direct-message engine shares with the room engine: times as the engines read
// and write them, one-line texts, id order, statuses, reactions, the mapping of REST failures to
// local API problems, and a reader of JSON that keeps ids exactly as the service wrote them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "pkg/nodeapi/types.h"

namespace quiv::dm {

using Time = clock::Time;
using Duration = clock::Duration;

// ---- the REST client's error values, compared by identity ----
inline const base::Error kErrUnreachable = base::Error::Sentinel("dm: api-vell is unreachable");
inline const base::Error kErrNotFound = base::Error::Sentinel("dm: not found");
inline const base::Error kErrNotSignedIn = base::Error::Sentinel("dm: not signed in");
inline const base::Error kErrRefused = base::Error::Sentinel("dm: api-vell refused");

// The contract's limits for what a peer sends, in code points.
inline constexpr size_t kMaxText = 20000;
inline constexpr size_t kMaxName = 120;
inline constexpr size_t kMaxPreview = 200;
inline constexpr size_t kMaxEmoji = 16;
inline constexpr size_t kMaxPollQuestion = 300;
inline constexpr size_t kMaxPollOption = 120;
inline constexpr size_t kMaxMessageID = 128;

// Server times: numbers of seconds or milliseconds, RFC 3339 with or without a zone, or a date and a
// time separated by a blank. `fallback` when nothing reads. Always UTC.
Time ParseTime(std::string_view text, Time fallback);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, and "Z".
std::string Ts(Time t);
// The text ParseTime reads of a server time: blanks and quotes trimmed.
std::string_view TimeCore(std::string_view text);
// ParseTime of a TimeCore, none where ParseTime gives its fallback.
std::optional<Time> ReadTimeCore(std::string_view core);
// Whether a TimeCore is already written as Ts writes the time it reads as (its own Ts).
bool IsTsText(std::string_view core);
// A short word (a kind, a state) compared with literals in place: its length, then its bytes, with no
// call for each compare (the == of string_view calls memcmp for words of the same length).
class Word {
 public:
  constexpr explicit Word(std::string_view w) : w_(w) {}
  template <size_t N>
  constexpr bool operator==(const char (&lit)[N]) const {
    if (w_.size() != N - 1) return false;
    for (size_t i = 0; i + 1 < N; ++i)
      if (w_[i] != lit[i]) return false;
    return true;
  }
  constexpr std::string_view view() const { return w_; }

 private:
  std::string_view w_;
};
// Ts(ParseTime(text, fallback())), `fallback` asked only when the text reads as no time; a time the
// service wrote as Ts writes it (nearly every one) is taken as it is, not read and written again.
template <class Fallback>
std::string TimeText(std::string_view text, Fallback&& fallback) {
  const std::string_view core = TimeCore(text);
  if (IsTsText(core)) return std::string(core);
  const std::optional<Time> t = ReadTimeCore(core);
  return Ts(t ? *t : fallback());
}
// A time the service may send quoted or padded (a history row's): quotes and blanks trimmed from
// both ends.
std::string TrimQuotes(std::string_view s);
// The same, in place (no copy of the rest).
void TrimQuotesInPlace(std::string& s);
// Runs of white space as one blank, trimmed; past n code points the first n-1, trimmed, and "…".
std::string OneLine(std::string_view text, size_t n);
// Numeric order when both ids are signed 64-bit decimals, else byte order.
bool IDLess(std::string_view a, std::string_view b);
// One or more ASCII digits that read as a signed 64-bit decimal.
bool IsServerMessageID(std::string_view id);
// An id that may stand in a URL path: a positive decimal 64-bit id.
bool IsPathID(std::string_view id);
// "read" for read or seen, "failed", "delivered", else "sent" for one's own and "delivered" otherwise.
std::string StatusOf(std::string_view status, bool own);
// Adds or takes back one reaction on a message.
void ApplyReaction(nodeapi::ChatMessage& m, const std::string& emoji, bool on, bool mine);
// Which of a page's rows are hidden on this device (by message id), for the engine to take under one
// hold of its lock for the whole page: empty when nothing is hidden, as nearly always.
template <class Rows>
std::vector<bool> HiddenRows(const std::set<std::string>& hidden, const Rows& rows) {
  std::vector<bool> out;
  if (hidden.empty()) return out;
  out.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out[i] = hidden.count(rows[i].message_id) > 0;
  return out;
}
// Outside text made valid UTF-8 and cut to n code points.
std::string Clean(std::string_view text, size_t n);
// The same of a text the caller gives up: valid text of at most n bytes is moved, not copied.
std::string CleanTaken(std::string&& text, size_t n);
// What both engines set alike on a message they build from a wire row: who it is from (the user;
// `sender`, made once by the caller for a run of rows, when it names the row's sender; else the peer
// `peer` makes), the client's id and the edited mark.
template <class Row, class MakePeer>
void SetOrigin(nodeapi::ChatMessage& m, const Row& w, const std::string& own, const std::string& own_name,
               const nodeapi::Peer* sender, MakePeer&& peer) {
  if (m.from_me) {
    m.from.atom_id = own;
    m.from.name = Clean(own_name, kMaxName);
  } else if (sender && sender->atom_id == w.sender_id) {
    m.from = *sender;
  } else {
    m.from = peer(w.sender_id, w.sender_name);
  }
  if (!w.client_id.empty()) m.client_id = w.client_id;
  if (w.edited) m.edited = true;
}
// An opened text as it may be shown: read in place when it is valid UTF-8 (nearly always), mended
// into `mended` otherwise.
std::string_view ShownUtf8(const std::string& text, std::string& mended);
// A local API error for a REST failure: not_found, session_expired, offline (retryable), api_error.
base::Error RestErr(const base::Error& e);
// Lower case of ASCII letters only (type words, statuses).
std::string Lower(std::string_view s);

// ---- JSON read without a DOM, ids kept as written ----
// The members of a JSON object text (keys unescaped, values as raw text), or none when the text is
// not one object or nests deeper than 64.
std::optional<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view object);
// The elements of a JSON array text, raw; none when it is not one array.
std::optional<std::vector<std::string_view>> Elements(std::string_view array);
// An id from a raw JSON value: a string's text, a number exactly as written, "" for null or nothing,
// any other value's raw text trimmed.
std::string IDOf(std::string_view raw);
// A string's text ("" for anything else).
std::string StringOf(std::string_view raw);
// A boolean (false for anything else).
bool BoolOf(std::string_view raw);
// A whole number (none for anything else).
std::optional<int64_t> IntOf(std::string_view raw);
// The raw value of a member, "" when absent or null.
std::string_view RawOf(const std::vector<std::pair<std::string, std::string_view>>& members,
                       std::string_view key);

}  // namespace quiv::dm
