// Saving received media into a granted folder, and opening the saved file again on a click.
//
// The write goes through the hands' grant store and write hand, so every rule of theirs holds: the
// grant, the protected places, no link followed out, no file replaced. A saved file is found again
// only by its grant and name, examined below the grant's descriptor, and handed to the opener only
// while it is still the very file that was written.

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/core/binder.h"
#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/media/media_family.h"
#include "internal/hands/acthand/link.h"
#include "internal/hands/acthand/run.h"
#include "internal/hands/confined.h"
#include "internal/hands/grants.h"
#include "internal/hands/records.h"
#include "internal/hands/writehands/writehands.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {
namespace m = nodeapi::method;

namespace {

constexpr std::string_view kNoHandsSave = "saving to a folder needs hands on this laptop";
// One text for each way in which SavedOpen finds the file gone, changed or out of reach.
constexpr std::string_view kMoved = "the file is not where it was saved";

// The returned pointer is borrowed from the family placed in keep, so the caller must hold keep
// for as long as it uses the engine. Null when there is no getter or the getter gives no family.
hands::Engine* HandsOf(const SaveDoors& doors, std::shared_ptr<HandsFamily>& keep) {
  keep = doors.hands ? doors.hands() : nullptr;
  return keep ? keep->Engine() : nullptr;
}

// Adds a slash only where one is missing: "/docs" and "a.pdf" give "/docs/a.pdf", while "/" and
// "a.pdf" give "/a.pdf". An empty folder also gives "/a.pdf".
std::string Joined(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name;
}

}  // namespace

// The hands' reasons are matched first, several of them sharing one answer. An error that is
// already an API error then passes unchanged, and the rest become a plain internal error without
// their detail.
base::Error SaveFail(const base::Error& e) {
  const std::string r = hands::ReasonOf(e);
  if (r == "dotdot" || r == "bad_args" || r == "hardline" || r == "denied_target" || r == "symlink_escape" ||
      r == "symlink_refused") {
    return rpc::MakeFail("invalid_state", "that place is protected").ToBase();
  }
  if (r == "outside_grant" || r == "read_only_grant" || r == "unknown_card") {
    return rpc::MakeFail("grant_required", "that folder is not granted for saving").ToBase();
  }
  if (r == "disk_full") return rpc::MakeFail("disk_full", "the disk is full; nothing was saved").ToBase();
  if (rpc::AsError(e).code == rpc::kAppError || rpc::AsError(e).code == rpc::kInvalidParams) return e;
  return rpc::MakeFail("internal", "the file could not be saved").ToBase();
}

base::Result<std::string> SaveMedia(const SaveDoors& doors, const base::Context&,
                                    const nodeapi::MediaSaveParams& p, std::string_view bytes,
                                    base::Time now) {
  std::shared_ptr<HandsFamily> keep;
  hands::Engine* h = HandsOf(doors, keep);
  if (!h || !h->Grants()) return rpc::Fail("not_available_yet", kNoHandsSave);
  auto g = h->Grants()->Get(p.grant_id);
  if (!g) return rpc::Fail("grant_required", "choose a folder you have granted");
  // The lookup goes by path, so it may land in another grant or on another name than the one asked
  // for; the check that follows compares both. A link a.pdf that leads to b.pdf, for example, is
  // refused.
  auto res = h->Grants()->Resolve(Joined(g->path, p.name), true);
  if (!res) return base::Fail(SaveFail(res.error()));
  // A link at the name leads somewhere else, even inside a grant: nothing is written through it.
  if (res->grant.id != g->id || res->rel != p.name)
    return rpc::Fail("invalid_state", "that place is protected");
  // The write reports the name it used, and that name, not p.name, is what the caller gets back
  // and must use to find the file.
  auto name = writehands::SaveBytes(bytes, *res);
  if (!name) return base::Fail(SaveFail(name.error()));
  // Reached only after the write succeeded. A missing log or a failed append does not turn a saved
  // file into an error. The row records the grant but not the file's name.
  if (auto* audit = h->AuditLog()) {
    hands::Row row;
    row.ts = now;
    row.kind = "control";
    row.tool = "media.save";
    row.outcome = "saved";
    row.approval = "hold";
    row.grant = g->id;
    (void)audit->AppendRow(row);
  }
  return *name;
}

namespace {
// Folds seconds and nanoseconds into one number for comparing: 2 s and 5 ns become 2000000005. The
// cast comes before the multiplication so that it is done in 64 bits.
int64_t CtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}
}  // namespace

// A failure on the way gives an empty stamp, not an error, since the file is already written by
// then. Only a full stamp carries the true flag that SavedOpen looks for before it compares.
media::FileStamp StampSaved(const SaveDoors& doors, const nodeapi::MediaSaveParams& p,
                            const std::string& name) {
  std::shared_ptr<HandsFamily> keep;
  hands::Engine* h = HandsOf(doors, keep);
  if (!h || !h->Grants()) return {};
  auto g = h->Grants()->Get(p.grant_id);
  if (!g) return {};
  auto root = hands::Folder::Open(g->real_path, "moved");
  if (!root) return {};
  auto st = root->Lstat(name);
  if (!st) return {};
  return media::FileStamp{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino),
                          static_cast<int64_t>(st->st_size), CtimeNs(*st), true};
}

// The checks run from cheap to costly: the request, the record, the grant, the file itself, its
// path and its kind. Only then is the opener asked. On success the result is the action done,
// "open" or "reveal".
base::Result<std::string> SavedOpen(const SaveDoors& doors, media::Engine* eng, const base::Context& ctx,
                                    const nodeapi::MediaSavedOpenParams& p) {
  // A missing click reads as an empty kind and fails the same test as an unknown one.
  const std::string kind = p.click ? p.click->kind.str() : "";
  if (kind != "click" && kind != "key") return rpc::InvalidParams("opening a file needs a click");
  const std::string how = p.how.str();
  if (p.media_id.empty() || (how != "open" && how != "reveal")) {
    return rpc::InvalidParams("media_id is required and how is open or reveal");
  }
  if (!eng) return rpc::Fail("not_available_yet", "files are not available here");
  auto rec = eng->SavedFile(p.media_id);
  if (!rec) return base::Fail(rec.error());
  std::shared_ptr<HandsFamily> keep;
  hands::Engine* h = HandsOf(doors, keep);
  if (!h || !h->Grants()) return rpc::Fail("not_available_yet", "opening a file needs hands on this laptop");
  // Drops the record as well as failing, so it is used only where the saved file can no longer be
  // vouched for. A missing opener or a refused kind returns without it and keeps the record.
  auto moved = [&]() -> base::Result<std::string> {
    eng->ForgetSaved(p.media_id);
    return rpc::Fail("file_moved", kMoved);
  };
  // A grant that has since been withdrawn counts as a moved file too.
  auto g = h->Grants()->Get(rec->grant_id);
  if (!g) return moved();
  // Looked at below the grant's own descriptor: no link on the way, or at the name, is crossed.
  auto root = hands::Folder::Open(g->real_path, std::string(kMoved));
  if (!root) return moved();
  auto st = root->Lstat(rec->name);
  if (!st || !S_ISREG(st->st_mode)) return moved();
  // Size and inode alone would miss a rewrite in place: 4096 bytes overwritten by 4096 others keep
  // both, but the change time moves. A chmod moves it as well, so such a file also counts as
  // moved.
  if (rec->stamp.set &&
      (static_cast<uint64_t>(st->st_dev) != rec->stamp.dev ||
       static_cast<uint64_t>(st->st_ino) != rec->stamp.ino ||
       static_cast<int64_t>(st->st_size) != rec->stamp.size || CtimeNs(*st) != rec->stamp.ctime_ns)) {
    return moved();
  }
  const std::string real = Joined(g->real_path, rec->name);
  // Resolves the grant's own path again and requires the very file examined above, since the
  // opener is given a path and not a descriptor.
  auto res = h->Grants()->Resolve(Joined(g->path, rec->name), false);
  if (!res || res->real != real) return moved();
  // Only opening depends on the kind of file; revealing skips this check.
  if (how == "open") {
    if (auto ok = acthand::CheckOpenable(real); !ok) {
      if (hands::ReasonOf(ok.error()) == "not_openable") {
        return rpc::Fail("not_openable", "that kind of file does not open from here");
      }
      return rpc::Fail("not_available_yet", "the file could not be opened");
    }
  }
  auto opener = doors.opener ? doors.opener() : nullptr;
  if (!opener) return rpc::Fail("not_available_yet", "opening a file is not available here");
  auto done = how == "reveal" ? opener->Reveal(ctx, "", real) : opener->OpenFile(ctx, "", real);
  if (!done) return rpc::Fail("not_available_yet", "the system could not open it");
  return how;
}

// These handlers hold the engine weakly and a copy of the doors, not the family.
void MediaFamily::BindSaved(Binder& b) {
  std::weak_ptr<media::Engine> weak = eng_;
  const SaveDoors doors = saves_;

  b.Bind<m::MediaSave>([weak, doors](rpc::Call& c, nodeapi::MediaSaveParams& p) -> Out<m::MediaSave> {
    auto e = weak.lock();
    if (!e) return rpc::Fail("internal", "the node is stopping");
    auto hf = doors.hands ? doors.hands() : nullptr;
    if (!hf || !hf->Engine() || !hf->Witnesses()) return rpc::Fail("not_available_yet", kNoHandsSave);
    // The witness belongs to this method and this media id alone, and is taken once.
    auto params = nlohmann::json::parse(c.Params().empty() ? "{}" : c.Params(), nullptr, false);
    // Works on the raw parameters. They are parsed without exceptions, so malformed text becomes a
    // discarded value instead of a throw, and empty text counts as an empty object.
    if (auto st = hf->Witnesses()->CheckParams("media.save", params); !st) {
      return base::Fail(HandsFamily::HandsFail(st.error()));
    }
    // The call names the gesture the witness proves; a missing or unknown one proves nothing.
    if (!p.gesture || !nodeapi::GestureKind::IsKnown(p.gesture->kind.str())) {
      return rpc::Fail("gesture_required", "hands: gesture_required: saving needs a hold or a shortcut");
    }
    // The engine comes back to SaveMedia and StampSaved through the callbacks set in EnableMedia,
    // so a refusal above means nothing has been written.
    auto r = e->Save(c.Ctx(), p.media_id, p.grant_id, p.name, p.gesture->kind.str(), p.gesture->held_ms,
                     p.witness);
    if (!r) return base::Fail(r.error());
    nodeapi::MediaSaveResult out;
    out.saved = r->saved;
    out.name = r->name;
    return out;
  });

  b.Bind<m::MediaSavedOpen>(
      [weak, doors](rpc::Call& c, nodeapi::MediaSavedOpenParams& p) -> Out<m::MediaSavedOpen> {
        // The lock may give null; SavedOpen answers that itself, after it has checked the request.
        // Holding e keeps the engine alive for the whole call.
        auto e = weak.lock();
        auto r = SavedOpen(doors, e.get(), c.Ctx(), p);
        if (!r) return base::Fail(r.error());
        nodeapi::MediaSavedOpenResult out;
        out.how = nodeapi::MediaSavedOpenResultHow(*r);
        return out;
      });
}

}  // namespace quiv::families
