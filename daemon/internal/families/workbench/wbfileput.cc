// A phone's "file.put": a file for a session, whole or in chunks, stored in the session's inbox folder
// and its path typed into the session. Installed in the consent's catalogue, so it runs on the
// sending phone's queue, one message after another.
#include "internal/base/encoding.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/phonereads/inbox.h"

namespace quiv::families {
namespace {

constexpr size_t kMaxChunkChars = 81924;
constexpr int64_t kMaxFile = 20 << 20;
constexpr size_t kMaxUploads = 4;
constexpr std::chrono::seconds kUploadIdle{120};

std::string PutWord(const base::Error& e) {
  using namespace phonereads;
  if (e.Is(kErrFileTooBig)) return "too_long";
  if (e.Is(kErrFileName) || e.Is(kErrFileKind) || e.Is(kErrFileBytes)) return "file_refused";
  if (e.Is(kErrNoInboxFolder)) return "no_worktree";
  if (e.Is(kErrInboxWrite)) return "write_failed";
  return "unknown_session";
}

}  // namespace

void Room::PhoneFilePut(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& body) {
  auto v = consent::StrictObject(
      body, {"t", "id", "sid", "upload_id", "name", "mime", "size", "offset", "data", "last"});
  std::string t, id, sid, upload_id, name, mime, data;
  int64_t size = 0, offset = 0;
  bool last = false, has_size = false;
  if (!v || !consent::GetStr(*v, "t", &t) || !consent::GetStr(*v, "id", &id) ||
      !consent::GetStr(*v, "sid", &sid) || !consent::GetStr(*v, "upload_id", &upload_id) ||
      !consent::GetStr(*v, "name", &name) || !consent::GetStr(*v, "mime", &mime) ||
      !consent::GetStr(*v, "data", &data) || !consent::GetInt(*v, "size", &size, &has_size) ||
      !consent::GetInt(*v, "offset", &offset) || !consent::GetBool(*v, "last", &last) || sid.empty() ||
      data.empty() || size < 0 || offset < 0 || upload_id.size() > 64) {
    std::string loose = consent::LooseID(body);
    return consent::WbReplyErr(ph, loose.size() <= consent::kMaxReplyID ? loose : "", "bad_message");
  }
  const std::string dev = ph->DeviceID();
  const std::string key = dev + "/" + upload_id;
  auto refuse = [&](const std::string& word) {
    cons_->Rec("typed", "phone", sid, dev, 0, "refused", "file:" + word);
    consent::WbReplyErr(ph, id, word == "too_long" ? "too_big" : word);
    if (!upload_id.empty()) {
      std::lock_guard l(up_mu_);
      uploads_.erase(key);
    }
  };
  if (data.size() > kMaxChunkChars || size > kMaxFile) return refuse("too_long");
  auto bytes = base::Base64StdDecode(data);
  if (!bytes) return refuse("bad_message");
  if (auto why = cons_->Gate(ph, consent::GateKind::kAct); !why.empty()) return refuse(why);
  auto rec = mgr_->Get(sid);
  if (!rec || rec->Finished()) return refuse("unknown_session");
  if (mach_->TypingPaused(sid)) return refuse("tainted");
  if (rec->kind == "claude" && rec->state == "running") return refuse("session_starting");
  uint64_t gen = mach_->PromptGen(sid);
  if (!mach_->PendingPrompts(sid).empty() || rec->state == "needs_you") return refuse("prompt_pending");
  std::string file = std::move(*bytes);
  if (!upload_id.empty()) {
    auto now = o_.clock->Now();
    std::string why;
    bool done = false;
    size_t received = 0;
    {
      std::lock_guard l(up_mu_);
      for (auto it = uploads_.begin(); it != uploads_.end();)
        it = now - it->second.at > kUploadIdle ? uploads_.erase(it) : std::next(it);
      auto it = uploads_.find(key);
      if (it == uploads_.end()) {
        size_t mine = 0;
        for (const auto& [k, _] : uploads_)
          if (k.compare(0, dev.size() + 1, dev + "/") == 0) mine++;
        if (offset != 0 || size < 1) {
          why = "bad_message";
        } else if (mine >= kMaxUploads) {
          why = "too_long";
        } else {
          it = uploads_.emplace(key, Upload{sid, name, mime, size, "", now}).first;
        }
      } else if (static_cast<size_t>(offset) != it->second.buf.size() || it->second.sid != sid ||
                 it->second.name != name || it->second.mime != mime ||
                 (has_size && size != it->second.size)) {
        why = "bad_message";
      }
      if (why.empty()) {
        auto& u = it->second;
        size_t total = u.buf.size() + file.size();
        if (total > static_cast<size_t>(u.size) || (!last && total == static_cast<size_t>(u.size))) {
          why = "bad_message";
        } else {
          u.buf += file;
          u.at = now;
          received = u.buf.size();
          if (last) {
            if (received != static_cast<size_t>(u.size)) {
              why = "bad_message";
            } else {
              file = std::move(u.buf);
              done = true;
            }
            uploads_.erase(it);
          }
        }
      }
    }
    if (!why.empty()) return refuse(why);
    if (!done) return consent::PhoneReply(ph, id, {{"received", received}});
  }
  phonereads::Inbox inbox;
  inbox.sessions = [this](const std::string& s) { return mgr_->Get(s); };
  inbox.clock = o_.clock;
  auto stored = inbox.PutMime(sid, name, mime, file);
  if (!stored) return refuse(PutWord(stored.error()));
  bool typed = false;
  std::string held;
  if (auto text = phonereads::TypedPath(stored->path)) {
    auto r = cons_->TypeIntoAs(sid, gen, *text, {}, false, false);
    typed = r && r->sent;
  } else {
    held = "path_unsafe";
  }
  cons_->Bump(dev, static_cast<int64_t>(stored->bytes));
  cons_->Rec("typed", "phone", sid, dev, static_cast<int64_t>(stored->bytes), "ok", "file");
  nlohmann::json result = {{"path", stored->path}, {"typed", typed},         {"name", stored->name},
                           {"rel", stored->rel},   {"bytes", stored->bytes}, {"image", stored->image}};
  if (!held.empty()) result["held_reason"] = held;
  consent::PhoneReply(ph, id, result);
}

}  // namespace quiv::families
