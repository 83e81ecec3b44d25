// The sign-in door of a build without a sign-in service, and the Node's session transitions.
#include <vector>

#include <fmt/format.h>

#include "internal/core/node.h"
#include "internal/core/params.h"

namespace quiv::core {

namespace {

using rpc::Call;
using rpc::HandlerResult;

nlohmann::json AtomJson(const Atom& a) {
  nlohmann::json j = {{"id", a.id}, {"name", a.name}};
  if (a.avatar_url) j["avatar_url"] = *a.avatar_url;
  return j;
}

nlohmann::json ProblemRecord(const rpc::Problem& p) {
  nlohmann::json j;
  rpc::to_json(j, p);
  return j;
}

}  // namespace

void Node::RegisterAuth() {
  // No sign-in service in this build: the three sign-in starts refuse, a cancel can still reach a
  // hand-off, and a sign-out always succeeds locally.
  // Each decodes its params first, so a member of the wrong type is still invalid params.
  struct Start {
    const char* method;
    std::vector<const char*> texts;  // members that must be strings
    std::vector<const char*> flags;  // members that must be booleans
  };
  for (const Start& s :
       {Start{"auth.phone.start", {"phone_number"}, {}}, Start{"auth.phone.verify", {"flow_id", "code"}, {}},
        Start{"auth.google.start", {}, {"signin_only"}}}) {
    reg_(s.method, [s](Call& c) -> HandlerResult {
      auto p = Params::Of(c.Params());
      if (!p) return tl::unexpected(p.error());
      for (const char* name : s.texts)
        if (auto v = p->String(name); !v) return tl::unexpected(v.error());
      for (const char* name : s.flags)
        if (auto v = p->Bool(name); !v) return tl::unexpected(v.error());
      return rpc::Fail("sign_in_unavailable", "sign-in is not wired in this build");
    });
  }
  reg_("auth.cancel", [](Call& c) -> HandlerResult {
    auto p = Params::Of(c.Params());
    if (!p) return tl::unexpected(p.error());
    auto id = p->String("flow_id");
    if (!id) return tl::unexpected(id.error());
    // No hand-off service exists in this build either, so no flow can be known.
    return rpc::Fail("flow_not_found", "no such sign-in");
  });
  std::weak_ptr<Node> weak = weak_from_this();
  reg_("auth.sign_out", [weak](Call& c) -> HandlerResult {
    c.After([weak] {
      auto n = weak.lock();
      if (!n) return;
      // Without a sign-in service nothing else drops the stored session, and a sign-out that left it
      // would sign the user in again at the next start.
      if (n->sess_.take) n->sess_.take();
      n->SignOut();
    });
    return rpc::Reply(nlohmann::json{{"session_ended", false}});
  });
}

void Node::SignInWith(const Atom& atom, const std::string& flow_id, std::optional<Landing> landing) {
  std::string prev;
  bool same_atom = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    prev = auth_.state;
    same_atom = auth_.atom && auth_.atom->id == atom.id;
    auth_.state = "signed_in";
    auth_.atom = atom;
    auth_.landing = landing;
    auth_.landing_flow = flow_id;
  }
  const bool was_out = prev.empty() || prev == "signed_out";
  const bool changed = !was_out && !(prev == "signed_in" && same_atom);
  if (changed) {
    if (fam_.companion) {
      fam_.companion->SignedOut();
      if (fam_.drafts) fam_.drafts->Clear();
    }
    if (fam_.voice) fam_.voice->Stop();
  }
  if (fam_.calls && !was_out) fam_.calls->Reset();
  pres_->SetSignedIn(true);
  if (fam_.key_auto) fam_.key_auto->SignedInChanged();
  if (fam_.voice) fam_.voice->Reopen();
  if (fam_.companion) fam_.companion->Resume();

  nlohmann::json ev = {{"state", "signed_in"}, {"atom", AtomJson(atom)}};
  if (landing)
    ev["landing"] = {
        {"name", landing->name}, {"masked_email", landing->masked_email}, {"confirmed", landing->confirmed}};
  if (!flow_id.empty()) ev["flow_id"] = flow_id;
  Emit("auth.changed", std::move(ev));
  Publish();
  if (fam_.key_auto) fam_.key_auto->Trigger("sign_in");
  if (sess_.kick) sess_.kick();
}

void Node::SignOut() { SignOutWith(std::nullopt); }

void Node::SignOutWith(std::optional<rpc::Problem> problem) {
  if (fam_.hands) fam_.hands->Pause("other", "hands", "signed_out");
  if (fam_.voice) fam_.voice->Stop();
  {
    std::lock_guard<std::mutex> l(mu_);
    auth_.state = "signed_out";
    auth_.atom.reset();
    auth_.landing.reset();
    auth_.landing_flow.clear();
  }
  pres_->SetSignedIn(false);
  if (fam_.key_auto) fam_.key_auto->SignedInChanged();
  if (fam_.idle) fam_.idle->Reset();
  if (o_.store) {
    if (auto st = o_.store->ClearSyncCursor(); !st)
      Log("warn", "auth", "could not clear the sync cursor", "err", st.error());
  }
  if (fam_.companion) fam_.companion->SignedOut();
  if (fam_.calls) fam_.calls->Reset();
  if (fam_.drafts) fam_.drafts->Clear();
  nlohmann::json ev = {{"state", "signed_out"}};
  if (problem) ev["problem"] = ProblemRecord(*problem);
  Emit("auth.changed", std::move(ev));
  Publish();
}

void Node::SessionEnded() {
  if (sess_.take) sess_.take();
  SignOutWith(rpc::Problem{"session_expired", "the session was ended", false, {}, {}, {}});
}

void Node::SessionExpired() {
  if (fam_.voice) fam_.voice->Stop();
  if (sess_.take) sess_.take();
  {
    std::lock_guard<std::mutex> l(mu_);
    auth_.state = "expired";
    auth_.landing.reset();
    auth_.landing_flow.clear();
  }
  pres_->SetSignedIn(false);
  if (fam_.key_auto) fam_.key_auto->SignedInChanged();
  if (fam_.calls) fam_.calls->EndGroupCalls();
  Emit("auth.changed",
       {{"state", "expired"},
        {"problem", ProblemRecord(rpc::Problem{"session_expired", "the session ended", false, {}, {}, {}})}});
  Publish();
}

void Node::FailSignIn(const std::string& flow_id, const rpc::Problem& problem) {
  Emit("auth.changed", {{"state", "failed"}, {"flow_id", flow_id}, {"problem", ProblemRecord(problem)}});
}

void Node::Shutdown() {
  if (fam_.workbench) fam_.workbench->Shutdown();
  if (fam_.hands) fam_.hands->Shutdown();
  if (fam_.voice) fam_.voice->Stop();
  pres_->Quit();
  if (fam_.keys) fam_.keys->StopAndLock();
  if (fam_.calls) fam_.calls->Stop();
  if (fam_.companion) fam_.companion->Stop();
}

}  // namespace quiv::core
