/*
 * Moves files within a granted folder and sends files to the system Trash, in two stages. Prepare
 * resolves the paths and hashes them with each file's signature into a fingerprint; Run reads the
 * same arguments again and goes on only if the fingerprint is unchanged. A tidy does its moves
 * first, through a Batch that syncs and journals them when it ends, and then sends its trash list
 * as one request. A failure stops the run but undoes nothing, so the output counts what was done.
 * The trash hand shares the tidy's look at a file and its way to the Trash.
 */
#include <errno.h>
#include <stdio.h>

#include <set>

#include "internal/hands/writehands/ops.h"
#include "internal/hands/writehands/writehands.h"

namespace quiv::writehands {

namespace {

base::Error NotObject() { return Bad("the arguments are not an object"); }

// The zero byte ends each field, so neighbours can not run together in the hash: "ab" and "c" give
// other bytes than "a" and "bc".
void AddField(std::string& buf, std::string_view s) {
  buf.append(s);
  buf.push_back('\0');
}

base::Result<std::string> StringAt(const nlohmann::json& j) {
  if (!j.is_string()) return base::Fail(NotObject());
  return j.get<std::string>();
}

// The paths of a JSON list of strings; null is none.
base::Status Strings(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
  // Adds to `out` without clearing it, which the trash hand uses to join "path" and "paths". On an
  // error `out` may hold the entries read so far.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(NotObject());
  for (const auto& e : *it) {
    auto s = StringAt(e);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return {};
}

}  // namespace

struct Tidy::Item {
  std::string raw;
  hands::Resolved res;
  std::string sig;
};

struct Tidy::Plan {
  // Source first, destination second, in the order the call gave them, which is also the order
  // they are carried out.
  std::vector<std::pair<Item, Item>> moves;
  std::vector<Item> trash;
  std::string finger;
};

// What one run has opened and owes: roots by grant, journal rows and folders to sync by grant. Its
// end flushes them whichever way the run ends.
struct Tidy::Batch {
  // Run fills this struct by position, so the order of the fields has to match the list there.
  Keeper keeper;
  // One random id for the whole run, written in each of its journal rows to tie them together.
  std::string group;
  std::map<std::string, hands::Folder> roots;
  std::map<std::string, std::vector<JournalRow>> rows;
  std::map<std::string, std::set<std::string>> dirs;
  // Both pointers are borrowed and have to outlive the batch.
  const base::Context* ctx;
  const Deps* d;

  // Opens each grant once per run. The returned pointer stays good while later roots are added,
  // because a std::map does not move its elements.
  base::Result<const hands::Folder*> Root(const hands::Grant& g) {
    auto it = roots.find(g.id);
    if (it != roots.end()) return &it->second;
    auto root = OpenRoot(g);
    if (!root) return base::Fail(root.error());
    return &roots.emplace(g.id, std::move(*root)).first->second;
  }

  // Folders are synced before the journal rows that tell of their renames are written. Move opens
  // the root before it adds rows or folders, so going through the roots reaches them all. A grant
  // whose moves all failed has no folders and an empty row list, which adds nothing.
  ~Batch() {
    for (auto& [id, root] : roots) {
      for (const auto& dir : dirs[id]) SyncDir(root, dir);
      AppendJournal(root, rows[id]);
    }
  }
};

namespace {

// Sends the planned files to the Trash once each is still the file planned; `count` is how many the
// Trash took and are gone from their place.
base::Status TrashAll(const base::Context& ctx, Trasher* trasher, const std::vector<Tidy::Item*>& items,
                      int64_t& count);

}  // namespace

base::Result<Tidy::Item> Tidy::Look(const std::string& raw, bool must_exist) const {
  auto t = FindTarget(d_.grants, raw);
  if (!t) return base::Fail(t.error());
  if (must_exist && !t->st) return base::Fail(hands::Refuse("not_found", "that file is not there"));
  // "new" stands for a missing file and goes into the fingerprint like a real signature, so a file
  // that turns up at a free destination changes the fingerprint.
  return Item{raw, std::move(t->res), t->st ? SigOf(*t->st) : "new"};
}

// Prepare and Run both come through here, so a call is checked by the same rules twice and the
// hash is built in the same order.
base::Result<Tidy::Plan> Tidy::Read(const std::string& args) const {
  // With exceptions turned off, broken JSON comes back as a discarded value, which is refused like
  // any value that is not an object.
  auto j = nlohmann::json::parse(args, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(NotObject());
  std::vector<std::pair<std::string, std::string>> moves;
  if (auto it = j.find("moves"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(NotObject());
    for (const auto& m : *it) {
      if (!m.is_object()) return base::Fail(NotObject());
      std::string from, to;
      for (auto [key, field] : {std::pair<const char*, std::string*>{"from", &from}, {"to", &to}}) {
        auto f = m.find(key);
        // A missing or null end stays an empty string and is left for Look to judge.
        if (f == m.end() || f->is_null()) continue;
        auto s = StringAt(*f);
        if (!s) return base::Fail(s.error());
        *field = std::move(*s);
      }
      moves.emplace_back(std::move(from), std::move(to));
    }
  }
  std::vector<std::string> trash;
  if (auto st = Strings(j, "trash", trash); !st) return base::Fail(st.error());
  // A move counts once although it names two paths: 150 moves and 50 files for the Trash make 200
  // and pass, one more is refused.
  size_t n = moves.size() + trash.size();
  if (n == 0) return base::Fail(Bad("nothing to tidy"));
  if (n > 200) return base::Fail(Bad("a tidy carries at most 200 files; send the rest as another"));
  if (!trash.empty() && !d_.trash) {
    return base::Fail(hands::Refuse("trash_unavailable", "this machine has no way to the Trash"));
  }
  Plan plan;
  std::string buf;
  std::set<std::string> sources, dests;
  auto named_once = [] { return Bad("each file is named once"); };
  for (const auto& [from, to] : moves) {
    auto s = Look(from, true);
    if (!s) return base::Fail(s.error());
    auto d = Look(to, false);
    if (!d) return base::Fail(d.error());
    if (s->res.grant.id != d->res.grant.id) {
      return base::Fail(Bad("a tidy moves files inside one folder you granted"));
    }
    // Compares resolved paths, so two spellings of one file are caught. Refused are a move onto
    // itself, a second move of one source and a second move onto one destination.
    if (s->res.real == d->res.real || sources.count(s->res.real) || dests.count(d->res.real)) {
      return base::Fail(named_once());
    }
    sources.insert(s->res.real);
    dests.insert(d->res.real);
    AddField(buf, s->res.real);
    AddField(buf, s->sig);
    AddField(buf, d->res.real);
    AddField(buf, d->sig);
    plan.moves.emplace_back(std::move(*s), std::move(*d));
  }
  // Needs all moves read first, as a later one may start where an earlier one lands. This rules
  // out chains like a to b with b to c, and swaps, so no move depends on another having run.
  for (const auto& s : sources) {
    if (dests.count(s)) return base::Fail(Bad("a file can not be both moved and landed on in one tidy"));
  }
  for (const auto& raw : trash) {
    auto t = Look(raw, true);
    if (!t) return base::Fail(t.error());
    // A file for the Trash may be neither end of a move, nor be listed twice, since each one joins
    // `sources` below.
    if (sources.count(t->res.real) || dests.count(t->res.real)) return base::Fail(named_once());
    sources.insert(t->res.real);
    // Without this mark, trashing x and y would hash the same four fields as moving x onto an
    // existing y: path, signature, path, signature.
    AddField(buf, "T");
    AddField(buf, t->res.real);
    AddField(buf, t->sig);
    plan.trash.push_back(std::move(*t));
  }
  plan.finger = Sha(buf);
  return plan;
}

base::Result<hands::Prepared> Tidy::Prepare(const base::Context&, const hands::Call& call,
                                            const hands::Env&) {
  auto plan = Read(call.args);
  if (!plan) return base::Fail(plan.error());
  hands::Prepared p;
  p.kind = "file_tidy";
  p.moves = static_cast<int64_t>(plan->moves.size());
  p.trashes = static_cast<int64_t>(plan->trash.size());
  p.count = p.moves + p.trashes;
  p.fingerprint = plan->finger;
  for (const auto& [s, d] : plan->moves) {
    p.paths.push_back(hands::PathUse{s.raw, true, false, true});
    // The third flag tells a destination that is still free from one whose file the move will
    // replace.
    p.paths.push_back(hands::PathUse{d.raw, true, d.sig == "new", false});
  }
  for (const auto& t : plan->trash) p.paths.push_back(hands::PathUse{t.raw, true, false, true});
  return p;
}

// The fingerprint was checked for the whole plan at the start of the run, but earlier moves take
// time. So each move looks at its own two files again, right before it touches them.
base::Status Tidy::Move(Batch& b, const Item& s, const Item& d) const {
  auto root_r = b.Root(s.res.grant);
  if (!root_r) return base::Fail(root_r.error());
  const hands::Folder& root = **root_r;
  auto now_s = LstatRegular(root, s.res.rel);
  if (!now_s || !*now_s || SigOf(**now_s) != s.sig) return base::Fail(Changed());
  std::string ddir = DirOf(d.res.rel), sdir = DirOf(s.res.rel);
  // The rename below goes through these two open folders and bare names, so it does not walk the
  // paths again.
  auto dfd = MakeDirs(root, ddir, 0755);
  if (!dfd) return base::Fail(DiskErr(dfd.error()));
  auto sfd = DirFd(root, sdir);
  if (!sfd) return base::Fail(sfd.error());
  auto now_d = LstatRegular(root, d.res.rel);
  if (!now_d) return base::Fail(now_d.error());
  std::string sbase = BaseOf(s.res.rel), dbase = BaseOf(d.res.rel);
  std::optional<Kept> kept;
  base::Status renamed;
  if (*now_d) {
    std::string seen = SigOf(**now_d);
    // Something stands at the destination: it has to be the very file that was planned. If the
    // plan saw a free name, there was no approval to replace anything.
    if (d.sig == "new" || d.sig != seen) return base::Fail(Changed());
    auto k = b.keeper.KeepOld(*b.ctx, root, s.res.grant.real_path, d.res.rel, **now_d);
    if (!k) return base::Fail(k.error());
    kept = *k;
    // Keeping the old version may copy a whole file, time enough for either file to change, so
    // both are looked at once more before the rename.
    auto again_d = LstatRegular(root, d.res.rel);
    if (!again_d) return base::Fail(again_d.error());
    auto again_s = LstatRegular(root, s.res.rel);
    if (!again_s) return base::Fail(again_s.error());
    if (!*again_d || SigOf(**again_d) != seen || !*again_s || SigOf(**again_s) != s.sig) {
      return base::Fail(Changed());
    }
    // A plain rename replaces the destination in one step. Its old version is already kept by now.
    if (::renameat(sfd->get(), sbase.c_str(), dfd->get(), dbase.c_str()) != 0) {
      renamed = base::Fail(SysErr("rename", d.res.rel, errno));
    }
  } else {
    if (d.sig != "new") return base::Fail(Changed());
    // The name was free a moment ago, and this rename fails instead of replacing a file that has
    // appeared since. That case is told as a change, not as a disk error.
    renamed = RenameAtNoReplace(sfd->get(), sbase, dfd->get(), dbase);
    if (!renamed && renamed.error().Is(kErrTaken)) return base::Fail(Changed());
  }
  if (!renamed) {
    // A rename can not cross file systems, even inside one granted folder, and there is no
    // fallback to copy and delete.
    if (hands::ErrnoOf(renamed.error()) == EXDEV) return base::Fail("writehands: that move crosses a disk");
    return base::Fail(DiskErr(renamed.error()));
  }
  // Written only after the rename worked. For a.txt moved to b/c.txt, path is b/c.txt and from is
  // a.txt; `kept` is empty when nothing was replaced.
  b.rows[s.res.grant.id].push_back(
      JournalRow{RandHex(6), b.group, NowOf(*b.d), "move", d.res.rel, s.res.rel, kept, false});
  // A rename changes the entries of both folders, so both need a sync. The set keeps a folder
  // shared by many moves down to one.
  b.dirs[s.res.grant.id].insert(ddir);
  b.dirs[s.res.grant.id].insert(sdir);
  return {};
}

base::Status Tidy::Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) {
  auto plan = Read(job.call.args);
  if (!plan) return base::Fail(plan.error());
  if (plan->finger != job.prep.fingerprint) return base::Fail(Changed());
  int64_t moved = 0, trashed = 0;
  // Earlier moves stay done, so the counts go out with the error: if the third of five fails,
  // "moved" is 2.
  auto stop = [&](base::Error e) -> base::Status {
    out.data = {{"moved", moved}, {"trashed", trashed}};
    out.objects = moved + trashed;
    return base::Fail(std::move(e));
  };
  {
    // The inner block ends the batch before the Trash is asked, so the moves are synced and
    // journaled even if that request fails. An early return through stop ends it as well.
    Batch b{Keeper(d_.trash, NowOf(d_)), RandHex(6), {}, {}, {}, &ctx, &d_};
    for (const auto& [s, d] : plan->moves) {
      if (auto e = ctx.Err()) return stop(*e);
      if (auto st = Move(b, s, d); !st) return stop(st.error());
      ++moved;
    }
  }
  if (!plan->trash.empty()) {
    if (auto e = ctx.Err()) return stop(*e);
    std::vector<Item*> items;
    for (auto& t : plan->trash) items.push_back(&t);
    if (auto st = TrashAll(ctx, d_.trash.get(), items, trashed); !st) return stop(st.error());
  }
  out.data = {{"moved", moved}, {"trashed", trashed}};
  out.objects = moved + trashed;
  out.bytes = 0;
  out.tainting = false;
  return {};
}

namespace {

base::Status TrashAll(const base::Context& ctx, Trasher* trasher, const std::vector<Tidy::Item*>& items,
                      int64_t& count) {
  count = 0;
  if (!trasher) return base::Fail(hands::Fail("failed", "trash_unavailable"));
  std::vector<std::string> paths;
  std::map<std::string, const Tidy::Item*> by_path;
  // Checks the whole list before asking the Trash, so one changed file means that none is sent.
  for (const Tidy::Item* it : items) {
    auto root = OpenRoot(it->res.grant);
    if (!root) return base::Fail(root.error());
    auto st = LstatRegular(*root, it->res.rel);
    if (!st || !*st || SigOf(**st) != it->sig) return base::Fail(Changed());
    paths.push_back(it->res.grant.real_path + "/" + it->res.rel);
    by_path[paths.back()] = it;
  }
  auto rows = trasher->Trash(ctx, paths);
  if (rows) {
    for (const auto& row : *rows) {
      auto it = by_path.find(row.path);
      // A row counts only if it says ok and names a path that was asked for.
      if (!row.ok || it == by_path.end()) continue;
      const Tidy::Item* item = it->second;
      by_path.erase(it);  // a path counts once, however often the Trash names it
      auto root = OpenRoot(item->res.grant);
      if (!root) continue;
      auto st = root->Lstat(item->res.rel);
      // The Trash's word is not enough: the file has to be gone from its place. Only ENOENT proves
      // that; any other failed look leaves it uncounted.
      if (!st && hands::ErrnoOf(st.error()) == ENOENT) ++count;
    }
  }
  // Part of the list is a failure too, but `count` keeps what did go: with four of five gone the
  // caller gets 4 and the error.
  if (!rows || count != static_cast<int64_t>(items.size()))
    return base::Fail(hands::Fail("failed", "hand_failed"));
  return {};
}

}  // namespace

struct TrashHand::Items {
  std::vector<Tidy::Item> list;
  std::string finger;
};

base::Result<TrashHand::Items> TrashHand::List(const std::string& args) const {
  auto j = nlohmann::json::parse(args, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(NotObject());
  std::vector<std::string> raws;
  if (auto it = j.find("path"); it != j.end() && !it->is_null()) {
    auto s = StringAt(*it);
    if (!s) return base::Fail(s.error());
    // An empty "path" is treated as not given. A filled one goes in front of "paths", and both
    // together share the limit of 200.
    if (!s->empty()) raws.push_back(std::move(*s));
  }
  if (auto st = Strings(j, "paths", raws); !st) return base::Fail(st.error());
  if (raws.empty()) return base::Fail(Bad("a path is required"));
  if (raws.size() > 200) return base::Fail(Bad("at most 200 files in one go"));
  Items out;
  std::set<std::string> seen;
  std::string buf;
  for (const auto& raw : raws) {
    auto t = t_.Look(raw, true);
    if (!t) return base::Fail(t.error());
    // Judged by the resolved path, so naming a file in "path" and again in "paths" is refused,
    // even when spelled differently.
    if (!seen.insert(t->res.real).second) return base::Fail(Bad("each file is named once"));
    AddField(buf, t->res.real);
    AddField(buf, t->sig);
    out.list.push_back(std::move(*t));
  }
  out.finger = Sha(buf);
  return out;
}

base::Result<hands::Prepared> TrashHand::Prepare(const base::Context&, const hands::Call& call,
                                                 const hands::Env&) {
  auto items = List(call.args);
  if (!items) return base::Fail(items.error());
  hands::Prepared p;
  p.kind = "file_trash";
  p.count = static_cast<int64_t>(items->list.size());
  p.fingerprint = items->finger;
  for (const auto& t : items->list) p.paths.push_back(hands::PathUse{t.raw, true, false, true});
  return p;
}

base::Status TrashHand::Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) {
  auto items = List(job.call.args);
  if (!items) return base::Fail(items.error());
  if (items->finger != job.prep.fingerprint) return base::Fail(Changed());
  // These pointers lead into items->list, which must not grow or go away before TrashAll returns.
  std::vector<Tidy::Item*> list;
  for (auto& t : items->list) list.push_back(&t);
  int64_t count = 0;
  auto st = TrashAll(ctx, d_.trash.get(), list, count);
  // Set before the status is returned, so a failed request still reports how many files are gone.
  out.data = {{"trashed", count}};
  out.objects = count;
  return st;
}

base::Status Register(hands::Engine* engine, Deps d) {
  if (!engine) return base::Fail("writehands: no engine");
  d.grants = engine->Grants();
  // A clock passed by the caller is kept, so the times in names and journal rows can be fixed from
  // outside.
  if (!d.clock) d.clock = clock::Real();
  for (const char* tool :
       {"laptop_files_write", "laptop_files_edit", "laptop_files_append", "laptop_files_save"}) {
    if (std::string_view(tool) == "laptop_files_save" && !d.attachments) continue;
    auto w = NewWriter(tool, d);
    if (!w) return base::Fail(w.error());
    // The first refusal ends the setup, and hands registered before it are not taken back.
    if (auto st = engine->Register(tool, *w); !st) return st;
  }
  if (!d.grants) return base::Fail("writehands: grants are required");
  if (auto st = engine->Register("laptop_files_tidy", std::make_shared<Tidy>(d)); !st) return st;
  if (d.trash) {
    if (!d.grants) return base::Fail("writehands: trash needs grants and a way to the Trash");
    if (auto st = engine->Register("laptop_files_trash", std::make_shared<TrashHand>(d)); !st) return st;
  }
  return {};
}

}  // namespace quiv::writehands
