// Saving an item into a folder the user granted: the one road by which media bytes reach a disk.
// The engine checks the name and the item and hands a private copy to the save callback; the write
// itself (the grant, the free name, the atomic rename) belongs to the hands.

#include "internal/base/text.h"
#include "internal/envelope/descriptor.h"
#include "internal/media/body.h"
#include "internal/media/engine_internal.h"
#include "internal/rpc/error.h"

namespace quiv::media {

namespace {

constexpr std::string_view kBlockedText = "that kind of file is only shared, never saved from here";

std::string WithoutMarks(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const int r = base::DecodeRune(name, i, len);
    if (r < 0 || !envelope::IsNameMark(static_cast<char32_t>(r))) out.append(name.substr(i, len));
    i += len;
  }
  return out;
}

bool OnlyBlank(std::string_view unmarked) {
  return !unmarked.empty() && unmarked.find_first_not_of(" \t") == std::string_view::npos;
}

// The text from the last dot of a received name's base, or "" when it has none.
std::string OwnExt(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

}  // namespace

base::Result<SaveResult> Engine::Save(const base::Context& ctx, const std::string& media_id,
                                      const std::string& grant_id, const std::string& name,
                                      const std::string& gesture_kind, std::optional<int64_t> held_ms,
                                      const std::optional<nodeapi::Witness>& witness) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());

  // A name that hides a leading dot writes a hidden file (a shell's start-up file, say): never.
  const std::string unmarked = WithoutMarks(name);
  const size_t lead = unmarked.find_first_not_of(" \t");
  if (lead != std::string::npos && unmarked[lead] == '.' &&
      envelope::IsSafeMediaFileName(std::string_view(unmarked).substr(lead))) {
    return base::Fail(AppErr("invalid_state", "that place is protected"));
  }
  std::string chosen = envelope::CleanMediaName(name);
  bool take_ext = false;
  if (chosen.empty() && OnlyBlank(unmarked)) {
    chosen = "file";
    take_ext = true;
  } else if (name.empty() || chosen.empty() || !envelope::IsSafeMediaFileName(chosen)) {
    return rpc::InvalidParams("name is not a file name");
  }
  if (IsBlockedExt(FileExt(chosen))) return rpc::InvalidParams(kBlockedText);
  if (!cfg_.save)
    return base::Fail(AppErr("not_available_yet", "saving to a folder needs hands on this laptop"));

  std::unique_lock lock(*mu_);
  Resolved r = ResolveLocked(media_id);
  if (!r.held) {
    if (!r.item) return base::Fail(AppErr("not_found", "that media is not here"));
    auto it = fetches_.find(media_id);
    if (it == fetches_.end()) return base::Fail(AppErr("not_found", "that file is not here yet"));
    std::shared_ptr<Fetch> f = it->second;
    const uint64_t epoch = epoch_;
    lock.unlock();
    // Armed without the lock: a context already ended calls back at once on this task.
    auto timed_out = std::make_shared<bool>(false);
    auto mu = mu_;
    std::weak_ptr<Engine> weak = weak_from_this();
    auto wake = [weak, mu] {
      if (auto self = weak.lock()) {
        std::lock_guard l(*mu);
        self->cv_.notify_all();
      }
    };
    auto timer = cfg_.clock->AfterFunc(cfg_.save_wait, [timed_out, wake, mu] {
      {
        std::lock_guard l(*mu);
        *timed_out = true;
      }
      wake();
    });
    auto reg = ctx.OnCancel(wake);
    const auto deadline = ctx.Deadline();
    lock.lock();
    // A wipe drops the fetch from the table without finishing it: that, too, ends the wait.
    while (!f->done && !*timed_out && !ctx.Done() && epoch == epoch_) {
      if (deadline) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    timer->Stop();
    const bool done = f->done || epoch != epoch_;
    lock.unlock();
    if (!done) {
      if (ctx.Done()) return base::Fail(AppErr("offline", "the file was not finished", true));
      return base::Fail(AppErr("busy", "the file has not finished arriving", true));
    }
    if (auto e = KeyErr(); !e) return base::Fail(e.error());
    lock.lock();
    if (f->err) return base::Fail(*f->err);
    r = ResolveLocked(media_id);
    if (!r.held) return base::Fail(AppErr("key_locked", "the key is locked"));
  }
  if (r.held->ref.kind.str() == "gif")
    return rpc::InvalidParams("a GIF is only shared, never saved from here");
  if (take_ext) {
    const std::string ext = OwnExt(r.held->ref.name.value_or(""));
    if (!ext.empty() && ext != ".") chosen += ext;
    if (!envelope::IsSafeMediaFileName(chosen) || IsBlockedExt(FileExt(chosen))) {
      return rpc::InvalidParams(kBlockedText);
    }
  }
  // The copy is the save's own: a wipe or an eviction during the write cannot pull it away.
  keys::SecureBytes copy = r.held->data.Clone();
  const base::Context noted = ctx_;
  lock.unlock();

  nodeapi::MediaSaveParams params;
  params.media_id = nodeapi::ID(media_id);
  params.grant_id = nodeapi::ID(grant_id);
  params.name = chosen;
  params.gesture = nodeapi::Gesture{nodeapi::GestureKind(gesture_kind), held_ms};
  params.witness = witness;
  auto written = cfg_.save(ctx, params, copy.view());
  copy.Reset();
  if (!written) return base::Fail(written.error());
  FileStamp stamp;
  if (cfg_.stamp) stamp = cfg_.stamp(params, *written);
  RememberSaved(media_id, media::SavedFile{grant_id, *written, stamp}, noted);
  return SaveResult{true, *written};
}

void Engine::RememberSaved(const std::string& media_id, media::SavedFile file, const base::Context& noted) {
  std::lock_guard lock(*mu_);
  SyncLocked();
  // A key locked or changed during the write leaves the file but no way back to it.
  if (noted.Done() || ctx_.Done()) return;
  saved_[media_id] = std::move(file);
}

base::Result<media::SavedFile> Engine::SavedFile(const std::string& media_id) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  std::lock_guard lock(*mu_);
  auto it = saved_.find(media_id);
  if (it == saved_.end())
    return base::Fail(AppErr("not_saved_here", "that file was not saved on this laptop"));
  return it->second;
}

void Engine::ForgetSaved(const std::string& media_id) {
  std::lock_guard lock(*mu_);
  saved_.erase(media_id);
}

bool Engine::SavedMarkLocked(const std::string& id) {
  SyncLocked();
  return saved_.count(id) > 0;
}

}  // namespace quiv::media
