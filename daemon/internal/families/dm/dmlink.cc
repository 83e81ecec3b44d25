/*
 * Sits between the social link and two things the link does not own, the session and the settings
 * store, and turns the link's snapshot into the status record. The cursor methods ask for the
 * current atom on each call, so one object follows a change of atom without being rebuilt. The
 * failed list lives in the same record as the cursor and counts only once that cursor is above
 * zero, so Set has to come before SetFailed.
 */
#include "internal/families/dm/dmlink.h"

#include <regex>

#include "internal/session/memory.h"
#include "internal/store/store.h"

namespace quiv::families {

std::optional<socketlink::Creds> SocketAuth::GetCreds() {
  auto c = a_->GetCreds();
  if (!c) return std::nullopt;
  return socketlink::Creds{c->token, c->user_id};
}

void SocketAuth::Expired() { a_->Expired(); }

base::Status SocketAuth::Refresh(const base::Context& ctx) { return a_->Refresh(ctx); }

std::optional<std::int64_t> StoreCursor::Get() {
  std::string atom = atom_ ? atom_() : "";
  if (!st_ || atom.empty()) return std::nullopt;
  auto c = st_->SyncCursor(atom);
  if (!c || c->ms <= 0) return std::nullopt;
  return c->ms;
}

// SetSyncCursor writes the time and the failed list together, so the current list is read back and
// passed along; without that, moving the cursor would lose it.
void StoreCursor::Set(std::int64_t ms) {
  std::string atom = atom_ ? atom_() : "";
  if (!st_ || atom.empty() || ms <= 0) return;
  (void)st_->SetSyncCursor(atom, ms, Failed());
}

std::map<std::string, std::int64_t> StoreCursor::Failed() {
  std::string atom = atom_ ? atom_() : "";
  if (!st_ || atom.empty()) return {};
  auto c = st_->SyncCursor(atom);
  if (!c || c->ms <= 0) return {};
  return c->failed;
}

void StoreCursor::SetFailed(const std::map<std::string, std::int64_t>& failed) {
  std::string atom = atom_ ? atom_() : "";
  if (!st_ || atom.empty()) return;
  auto c = st_->SyncCursor(atom);
  // With no positive cursor there is no time to write the list beside, so the list is dropped.
  if (!c || c->ms <= 0) return;
  (void)st_->SetSyncCursor(atom, c->ms, failed);
}

std::vector<std::string> StoreCursor::Seen() {
  std::string atom = atom_ ? atom_() : "";
  if (!st_ || atom.empty()) return {};
  return st_->SyncSeen(atom).value_or(std::vector<std::string>{});
}

void StoreCursor::SetSeen(const std::vector<std::string>& ids) {
  std::string atom = atom_ ? atom_() : "";
  if (!st_ || atom.empty()) return;
  (void)st_->SetSyncSeen(atom, ids);
}

nodeapi::StatusDmLink DMLinkStatus(const socketlink::Snapshot& snap) {
  nodeapi::StatusDmLink out;
  std::string word;
  if (snap.state == "up") {
    word = "open";
  } else if (snap.state == "connecting" || snap.state == "away") {
    word = "connecting";
  } else if (snap.want && snap.state != "expired") {
    // A link that is wanted but down counts as connecting. "expired" is kept out, so it ends as
    // "closed" even while wanted.
    word = "connecting";
  } else if (snap.opened || snap.state == "expired") {
    word = "closed";
  } else {
    word = "resting";
  }
  out.state = nodeapi::StatusDmLinkState(word);
  if (snap.held) out.held = true;
  // The cast cuts toward zero: 1500us gives 1, while 900us gives 0 and is left out.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(snap.retry_in).count();
  if (ms > 0 && word == "connecting") out.retry_in_ms = ms;
  static const std::regex dev(R"(^node-[a-z0-9-]{1,48}$)");
  if (std::regex_match(snap.device_id, dev)) out.device_id = snap.device_id;
  return out;
}

}  // namespace quiv::families
