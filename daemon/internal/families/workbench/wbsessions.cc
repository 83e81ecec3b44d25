// Local sessions: listing (with the held prompts replayed to the face that listed), starting in a
// granted code folder, stopping, the terminal command and the screen snapshot.
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

#include "internal/core/node.h"
#include "internal/families/hands/hands_family.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/families/workbench/wbtext.h"
#include "internal/hands/engine.h"

namespace quiv::families {
namespace m = nodeapi::method;
namespace ev = nodeapi::event;
namespace {

constexpr const char* kNotShared = "that folder was not shared as a code folder at this laptop";

// The real path of an existing path, through every link; nothing when it cannot be resolved.
std::optional<std::string> Real(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// Works on real paths only, so a link is judged by where it leads, not by where it lies. With
// grants on a and a/b, a cwd of a/b/c yields the id of a/b; with wanted set to the id of a, it
// yields a instead. A link inside a/b that points outside each grant is refused.
base::Result<std::pair<std::string, std::string>> ResolveFolder(const std::vector<hands::Grant>& grants,
                                                                const std::string& cwd,
                                                                const std::string& wanted) {
  if (cwd.empty() || cwd[0] != '/') return rpc::InvalidParams("cwd must be an absolute folder");
  auto folder = Real(workbench::CleanPath(cwd));
  struct stat sb {};
  // A missing path, a plain file and a folder outside the grants all get the same refusal, so the
  // answer does not tell a caller which of them it hit.
  if (!folder || ::stat(folder->c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return rpc::Fail("grant_required", kNotShared);
  const hands::Grant* best = nullptr;
  size_t best_len = 0;
  for (const auto& g : grants) {
    // Naming a grant only narrows the candidates: the named one must still be a code folder and
    // pass the checks below.
    if (!g.repo || (!wanted.empty() && g.id != wanted)) continue;
    // Resolved again at every call.
    auto root = Real(g.real_path.empty() ? g.path : g.real_path);
    // A grant whose folder no longer resolves to the real path it was shared at (it was swapped for a
    // link) holds nothing: the link must not widen it.
    if (!root || (!g.real_path.empty() && *root != g.real_path) || !workbench::Within(*root, *folder))
      continue;
    // Each root that gets here contains the folder, so they all lie on one path and the longer one
    // is the deeper. The strict comparison keeps the first listed when two grants share a root.
    if (!best || root->size() > best_len) {
      best = &g;
      best_len = root->size();
    }
  }
  if (!best) return rpc::Fail("grant_required", kNotShared);
  // The resolved folder goes back, not the cwd as given, so the session starts in the very path
  // that was checked.
  return std::make_pair(best->id, *folder);
}

// Without a hands engine or its grants the list is empty, and ResolveFolder then refuses whatever
// existing folder it is given.
std::vector<hands::Grant> Room::HandsGrants() const {
  if (!o_.hands || !o_.hands->Engine() || !o_.hands->Engine()->Grants()) return {};
  return o_.hands->Engine()->Grants()->List();
}

Out<m::WbSessionsList> Room::List(rpc::Call& c, nodeapi::WbSessionsListParams&) {
  nodeapi::WbSessionsListResult out;
  for (const auto& rec : mgr_->List()) out.sessions.push_back(Session(rec));
  if (c.Client().kind == "cli") return out;
  // What waits for an answer, to this one face, after the reply and as the machine holds it then.
  std::weak_ptr<Room> weak = weak_from_this();
  // The lambda takes a weak pointer, so waiting work does not keep the room alive, and a copy of
  // the client id, so it does not lean on the call. A failed emit returns from the whole replay,
  // not just from the current session.
  c.After([weak, client = c.Client().id] {
    auto r = weak.lock();
    if (!r || r->shut_) return;
    for (const auto& rec : r->mgr_->List())
      for (const auto& a : r->mach_->PendingPrompts(rec.sid))
        if (a.held && !r->EmitTo<ev::WbNeedsYou>(client, nodeapi::EventDataWbNeedsYou{WbApprovalOf(a)}))
          return;
  });
  return out;
}

Out<m::WbSessionNew> Room::New(rpc::Call& c, nodeapi::WbSessionNewParams& p) {
  const bool cli = c.Client().kind == "cli";
  const std::string kind = p.kind.str();
  workbench::Spec spec;
  spec.kind = kind;
  spec.worktree = p.worktree && !p.worktree->empty();
  // A seat asked for with another kind is quietly dropped here; only a terminal caller gets an
  // error for it, below.
  spec.seat = p.seat.value_or(false) && kind == "claude";
  spec.created_by = "laptop";
  if (cli) {
    if (p.repo_grant_id || spec.worktree || !p.cwd)
      return rpc::InvalidParams("a terminal starts a session by its folder (cwd) alone");
    if (p.seat.value_or(false) && kind != "claude")
      return rpc::InvalidParams("a shell takes no seat: the Companion's words go only to a Claude session");
    spec.created_by = "quivctl";
  }
  // Records terminal callers only, and only when there is a record to write to. Refusals carry an
  // empty sid because no session exists yet.
  auto audit = [&](const std::string& sid, const std::string& outcome, const std::string& reason) {
    if (cli && cons_) cons_->Rec("session_start", "terminal", sid, "", 0, outcome, reason);
  };
  // With a cwd, this id serves as the filter for ResolveFolder and is then replaced by the id
  // found. Without one it goes to the manager as given, whose refusal is translated below.
  spec.grant_id = p.repo_grant_id.value_or("");
  if (p.cwd) {
    auto got = ResolveFolder(HandsGrants(), *p.cwd, spec.grant_id);
    if (!got) {
      audit("", "refused", "outside_grant");
      return base::Fail(got.error());
    }
    spec.grant_id = got->first;
    spec.cwd = got->second;
  }
  spec.name = p.name.value_or(kind == "shell" ? "Shell" : "Claude");
  // A terminal call must bring a cwd and so was resolved above; this catches a face that named
  // neither a folder nor a grant.
  if (spec.grant_id.empty())
    return rpc::Fail("grant_required", "a session starts in a folder you shared at this laptop");
  auto rec = StartSession(c.Ctx(), spec);
  if (!rec) {
    audit("", "refused", "start_failed");
    const std::string& why = rec.error().Text();
    // The manager's errors are told apart by how their text begins. Rewording one there without
    // changing it here turns it into the general invalid_state answer at the end.
    if (StartsWith(why, "workbench: no such repo grant") ||
        StartsWith(why, "workbench: that folder is outside the repo grant"))
      return rpc::Fail("grant_required", kNotShared);
    if (StartsWith(why, "workbench: claude was not found on this laptop")) {
      rpc::Problem pr{"invalid_state",
                      "claude was not found on the login PATH or in ~/.local/bin or ~/.claude/local"};
      pr.args["why"] = "claude_missing";
      return rpc::FailProblem(std::move(pr));
    }
    if (StartsWith(why, "workbench: unknown session kind") ||
        StartsWith(why, "workbench: bad session name") ||
        StartsWith(why, "workbench: that session cannot be resumed"))
      return rpc::InvalidParams(why);
    return rpc::Fail("invalid_state", "the session could not start: " + why);
  }
  audit(rec->sid, "ok", rec->seat ? "seat_session" : "");
  return nodeapi::WbSessionNewResult{Session(*rec)};
}

base::Result<workbench::Record> Room::StartSession(const base::Context& ctx, const workbench::Spec& spec) {
  if (o_.log)
    o_.log->Debug("workbench", "session start", "kind", spec.kind, "grant", spec.grant_id, "by",
                  spec.created_by);
  return mgr_->Start(ctx, spec);
}

Out<m::WbSessionStop> Room::StopSession(rpc::Call&, nodeapi::WbSessionStopParams& p) {
  // A failed stop returns before DropSession, so the room's side of the session is left as it was.
  if (auto st = mgr_->Stop(p.sid); !st) return rpc::Fail("not_found", kNoSession);
  // Before the reply: no output of the stopped session follows it.
  DropSession(p.sid);
  return nodeapi::WbSessionStopResult{};
}

Out<m::WbSessionTerminal> Room::Terminal(rpc::Call&, nodeapi::WbSessionTerminalParams& p) {
  // Only the manager's own words: the session's tmux copy and socket; nothing of the request.
  auto rec = mgr_->Get(p.sid);
  // A finished session, or one with no tmux copy on record, is answered just like an unknown sid.
  if (!rec || rec->Finished() || rec->tmux_bin.empty()) return rpc::Fail("not_found", kNoSession);
  auto argv = mgr_->TerminalArgv(p.sid);
  if (!argv) return rpc::Fail("not_found", kNoSession);
  return nodeapi::WbSessionTerminalResult{*argv};
}

base::Result<nodeapi::WbSnapshot> Room::Snap(const std::string& sid, int lines) {
  auto size = mgr_->PaneSize(sid);
  if (!size) return rpc::Fail("not_found", kNoSession);
  // The count is read before the text. Output that lands between the two reads may be in the text
  // yet lie past seq, so a reader going on from seq could see it twice; in the reverse order it
  // could miss it.
  auto seq = mgr_->ScrollbackTotal(sid);
  if (!seq) return rpc::Fail("not_found", kNoSession);
  auto text = mgr_->Snapshot(sid, lines);
  if (!text) return rpc::Fail("not_found", kNoSession);
  nodeapi::WbSnapshot out;
  out.sid = sid;
  out.cols = size->first;
  out.rows = size->second;
  out.seq = static_cast<int64_t>(*seq);
  // Over the cap, the newest bytes are kept: a text 10 bytes too long loses its first 10.
  out.ansi = text->size() > kSnapshotCap ? text->substr(text->size() - kSnapshotCap) : std::move(*text);
  return out;
}

Out<m::WbSnapshot> Room::Snapshot(rpc::Call&, nodeapi::WbSnapshotParams& p) {
  return Snap(p.sid, static_cast<int>(p.lines.value_or(0)));
}

}  // namespace quiv::families
