#include "internal/families/workbench/wbmission.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/consent/consent.h"
#include "internal/consent/phone.h"
#include "internal/families/workbench/wblink.h"
#include "internal/families/workbench/wbroom.h"
#include "internal/families/workbench/wbtext.h"
#include "internal/workbench/config.h"
#include "internal/workbench/launch.h"

namespace quiv::families {
namespace {

using json = nlohmann::json;

// Deeper bodies are refused before the parser sees them.
constexpr int kMaxDepth = 16;

template <class T>
bool Take(const json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    *out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    *out = it->template get<bool>();
  } else {
    if (!it->is_number_integer()) return false;
    *out = it->template get<int64_t>();
  }
  return true;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

LiveReq LiveOf(const MissionReq& r) { return LiveReq{r.id, r.sid, r.upto, r.on, r.cols, r.rows}; }

// The last element of a folder.
std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<MissionReq> DecodeMissionReq(std::string_view raw) {
  if (base::JsonDepth(raw) > kMaxDepth) return std::nullopt;
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  MissionReq r;
  std::string name;
  bool has_name = j.contains("name") && !j["name"].is_null();
  bool ok = Take(j, "id", &r.id) && Take(j, "sid", &r.sid) && Take(j, "kind", &r.kind) &&
            Take(j, "repo_grant_id", &r.repo_grant_id) && Take(j, "name", &name) &&
            Take(j, "worktree", &r.worktree) && Take(j, "claude_session_id", &r.claude_session_id) &&
            Take(j, "cols", &r.cols) && Take(j, "rows", &r.rows) && Take(j, "on", &r.on) &&
            Take(j, "upto", &r.upto) && Take(j, "from_seq", &r.from_seq) && Take(j, "path", &r.path);
  if (!ok) return std::nullopt;
  if (has_name) r.name = std::move(name);
  return r;
}

std::string MissionStartFail(const base::Error& e) {
  const std::string& why = e.Text();
  if (StartsWith(why, "workbench: no such repo grant") ||
      StartsWith(why, "workbench: that folder is outside the repo grant"))
    return "grant_required";
  if (StartsWith(why, "workbench: the repo grant records no expected login") ||
      e.Is(workbench::kErrLoginMismatch))
    return "login_mismatch";
  if (StartsWith(why, "workbench: unknown session kind") || StartsWith(why, "workbench: bad session name") ||
      StartsWith(why, "workbench: that session cannot be resumed"))
    return "bad_input";
  return "invalid_state";
}

bool ResumableUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!LowerHex(id[i])) {
      return false;
    }
  }
  return id[14] >= '1' && id[14] <= '8' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

PhoneMissions::PhoneMissions(MissionConfig cfg) : cfg_(std::move(cfg)) {}

bool PhoneMissions::Handle(const Phone& phone, const std::string& type, std::string_view raw) {
  if (!phone) return false;
  auto req = DecodeMissionReq(raw);
  if (!req) return false;
  if (!Known(phone)) {
    std::lock_guard l(mu_);
    phones_.push_back(phone);
  }
  const std::string& id = req->id;
  if (type == "wb.sessions.list") {
    if (!cfg_.enabled()) {
      cfg_.fail(phone, id, "workbench_off");
      return true;
    }
    json list = json::array();
    for (const auto& rec : cfg_.list()) list.push_back(cfg_.session(rec));
    cfg_.reply(phone, id, {{"sessions", std::move(list)}});
  } else if (type == "wb.session.new") {
    New(phone, *req);
  } else if (type == "wb.session.resume") {
    ResumeSession(phone, *req);
  } else if (type == "wb.session.stop") {
    Stop(phone, *req);
  } else if (type == "wb.session.rename") {
    Rename(phone, *req);
  } else if (type == "wb.repos.list") {
    cfg_.reply(phone, id, {{"repos", Repos()}});
  } else if (type == "wb.devices.list") {
    cfg_.reply(phone, id, {{"devices", cfg_.devices ? cfg_.devices() : json::array()}});
  } else if (type == "wb.approvals.list") {
    cfg_.reply(phone, id, {{"approvals", cfg_.approvals ? cfg_.approvals() : json::array()}});
  } else if (type == "wb.live.open" || type == "wb.live.resync") {
    cfg_.live->Open(phone, LiveOf(*req), type == "wb.live.resync");
  } else if (type == "wb.live.close") {
    cfg_.live->Close(phone, LiveOf(*req));
  } else if (type == "wb.live.ack") {
    cfg_.live->Ack(phone, LiveOf(*req));
  } else if (type == "wb.live.wheel") {
    cfg_.live->Wheel(phone, LiveOf(*req));
  } else if (type == "wb.live.resize") {
    cfg_.live->Resize(phone, LiveOf(*req));
  } else if (type == "wb.transcript.get" || type == "wb.changes.get" || type == "wb.diff.get") {
    return cfg_.repo_read && cfg_.repo_read(phone, type, raw);
  } else {
    return false;
  }
  return true;
}

void PhoneMissions::Started(const Phone& phone, const std::string& id,
                            const base::Result<workbench::Record>& rec) {
  if (!rec) return cfg_.fail(phone, id, MissionStartFail(rec.error()));
  cfg_.reply(phone, id, {{"session", cfg_.session(*rec)}});
}

void PhoneMissions::New(const Phone& phone, const MissionReq& req) {
  if (req.kind != "claude" && req.kind != "shell") return cfg_.fail(phone, req.id, "bad_input");
  if (req.repo_grant_id.empty()) return cfg_.fail(phone, req.id, "grant_required");
  std::string name = req.name ? Trim(*req.name) : std::string();
  if (name.empty()) name = req.kind == "claude" ? "Claude" : "Shell";
  if (req.kind == "claude") SetPhoneLogin(req.repo_grant_id);
  workbench::Spec spec;
  spec.kind = req.kind;
  spec.name = name;
  spec.grant_id = req.repo_grant_id;
  spec.created_by = "phone";
  spec.worktree = !req.worktree.empty();
  Started(phone, req.id, cfg_.start(spec));
}

void PhoneMissions::ResumeSession(const Phone& phone, const MissionReq& req) {
  if (!ResumableUUID(req.claude_session_id) || req.repo_grant_id.empty())
    return cfg_.fail(phone, req.id, "bad_input");
  if (!cfg_.resume_list) return cfg_.fail(phone, req.id, "not_available_yet");
  auto items = cfg_.resume_list(req.repo_grant_id);
  if (!items) return cfg_.fail(phone, req.id, "grant_required");
  auto it = std::find_if(items->begin(), items->end(), [&](const phonereads::ResumeItem& i) {
    return i.claude_session_id == req.claude_session_id;
  });
  if (it == items->end()) return cfg_.fail(phone, req.id, "not_found");
  auto clean = workbench::CleanName(consent::CutUTF8(it->title, 80));
  std::string name = clean && !clean->empty() ? *clean : "Claude";
  SetPhoneLogin(req.repo_grant_id);
  workbench::Spec spec;
  spec.kind = "claude";
  spec.name = name;
  spec.grant_id = req.repo_grant_id;
  spec.created_by = "phone";
  spec.resume_claude_id = req.claude_session_id;
  Started(phone, req.id, cfg_.start(spec));
}

void PhoneMissions::Stop(const Phone& phone, const MissionReq& req) {
  if (req.sid.empty() || !cfg_.stop(req.sid)) return cfg_.fail(phone, req.id, "not_found");
  if (cfg_.drop_session) cfg_.drop_session(req.sid);
  cfg_.live->EndSession(req.sid, "stopped");
  cfg_.reply(phone, req.id, json::object());
}

void PhoneMissions::Rename(const Phone& phone, const MissionReq& req) {
  if (!req.name || !workbench::CleanName(*req.name)) return cfg_.fail(phone, req.id, "bad_input");
  if (!cfg_.rename(req.sid, *req.name)) return cfg_.fail(phone, req.id, "not_found");
  auto rec = cfg_.get(req.sid);
  if (!rec) return cfg_.fail(phone, req.id, "not_found");
  cfg_.reply(phone, req.id, {{"session", cfg_.session(*rec)}});
}

std::string PhoneMissions::LaptopLogin(const std::string& grant_id) {
  const workbench::Record* best = nullptr;
  auto all = cfg_.list();
  for (const auto& r : all) {
    if (r.grant_id != grant_id || r.kind != "claude" || r.created_by == "phone") continue;
    if (r.auth != "subscription" && r.auth != "api_key") continue;
    if (!best || r.since > best->since) best = &r;
  }
  return best ? best->auth : std::string();
}

void PhoneMissions::SetPhoneLogin(const std::string& grant_id) {
  std::string login = LaptopLogin(grant_id);
  std::lock_guard l(login_mu_);
  login_[grant_id] = login;
}

std::string PhoneMissions::PhoneLoginFor(const std::string& grant_id) {
  std::lock_guard l(login_mu_);
  auto it = login_.find(grant_id);
  return it == login_.end() ? std::string() : it->second;
}

json PhoneMissions::Repos() {
  json out = json::array();
  if (!cfg_.repo_grants) return out;
  for (const auto& g : cfg_.repo_grants()) {
    if (!g.repo) continue;
    std::string auth = LaptopLogin(g.id);
    out.push_back({{"repo_grant_id", g.id},
                   {"name", Base(g.real_path.empty() ? g.path : g.real_path)},
                   {"auth", auth.empty() ? "unknown" : auth},
                   {"sandbox", cfg_.sandbox_off && cfg_.sandbox_off(g.id) ? "off" : "on"}});
  }
  return out;
}

std::vector<Phone> PhoneMissions::MissionPhones() {
  std::lock_guard l(mu_);
  return phones_;
}

bool PhoneMissions::Same(const Phone& a, const Phone& b) const {
  return cfg_.same ? cfg_.same(a, b) : a == b;
}

bool PhoneMissions::Known(const Phone& phone) {
  for (const auto& p : MissionPhones())
    if (Same(p, phone)) return true;
  return false;
}

void PhoneMissions::DropPhone(const Phone& phone) {
  std::vector<Phone> leaving;
  for (const auto& p : MissionPhones())
    if (Same(p, phone)) leaving.push_back(p);
  std::lock_guard l(mu_);
  std::erase_if(
      phones_, [&](const Phone& p) { return std::find(leaving.begin(), leaving.end(), p) != leaving.end(); });
}

// ---- the room's missions ----

void Room::BuildMissions() {
  std::weak_ptr<Room> weak = weak_from_this();
  auto reply = [](const Phone& phone, const std::string& id, const json& result) {
    consent::PhoneReply(phone, id, result);
  };
  auto fail = [](const Phone& phone, const std::string& id, const std::string& code) {
    consent::WbReplyErr(phone, id, code);
  };

  LiveConfig lc;
  lc.clock = o_.flush_clock;
  lc.open_ok = [weak](const std::string& sid) {
    auto r = weak.lock();
    auto rec = r ? r->mgr_->Get(sid) : base::Result<workbench::Record>(base::Fail(workbench::kErrNoSession));
    return rec && !rec->Finished();
  };
  lc.subscribe = [weak](const std::string& sid,
                        std::function<void(std::string_view)> fn) -> base::Result<std::function<void()>> {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Subscribe(sid, std::move(fn));
  };
  lc.pane_size = [weak](const std::string& sid) -> base::Result<std::pair<int, int>> {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->PaneSize(sid);
  };
  lc.screen = [weak](const std::string& sid) -> base::Result<std::string> {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Snapshot(sid, 0);
  };
  lc.resize = [weak](const std::string& sid, int cols, int rows) -> base::Status {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Resize(sid, cols, rows);
  };
  // The read gate as the core's pushes ask it: output is not the phone's own activity.
  lc.read_gate = [weak](const Phone& phone) {
    auto r = weak.lock();
    return r && r->cons_ && r->cons_->GateP(phone, consent::GateKind::kRead, false, false, false).empty();
  };
  lc.send = [](const Phone& phone, const json& frame) { consent::SendTo(phone, frame); };
  lc.reply = reply;
  lc.fail = fail;
  lc.same = SameChannel;
  lives_ = std::make_shared<PhoneLives>(std::move(lc));

  MissionConfig mc;
  mc.enabled = [weak] {
    auto r = weak.lock();
    return r && r->cons_ && r->cons_->Enabled();
  };
  mc.list = [weak] {
    auto r = weak.lock();
    return r ? r->mgr_->List() : std::vector<workbench::Record>{};
  };
  mc.get = [weak](const std::string& sid) -> base::Result<workbench::Record> {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Get(sid);
  };
  mc.start = [weak](const workbench::Spec& spec) -> base::Result<workbench::Record> {
    auto r = weak.lock();
    if (!r) return base::Fail("workbench: the room is gone");
    // A phone's start outlives its message: nothing cancels it half-way.
    return r->StartSession(base::Context(), spec);
  };
  mc.stop = [weak](const std::string& sid) -> base::Status {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Stop(sid);
  };
  mc.rename = [weak](const std::string& sid, const std::string& name) -> base::Status {
    auto r = weak.lock();
    if (!r) return base::Fail(workbench::kErrNoSession);
    return r->mgr_->Rename(sid, name);
  };
  mc.session = [weak](const workbench::Record& rec) {
    auto r = weak.lock();
    return ShapeJson(r ? r->Session(rec) : WbSessionOf(rec));
  };
  mc.drop_session = [weak](const std::string& sid) {
    if (auto r = weak.lock()) r->DropSession(sid);
  };
  mc.repo_grants = [weak] {
    auto r = weak.lock();
    return r ? r->HandsGrants() : std::vector<hands::Grant>{};
  };
  mc.sandbox_off = [weak](const std::string& id) {
    auto r = weak.lock();
    auto g = r ? r->LateGrant(id) : std::nullopt;
    return g && g->sandbox_opt_out;
  };
  mc.devices = [weak] {
    json out = json::array();
    auto r = weak.lock();
    auto link = r && r->line_ ? r->line_->Cur() : nullptr;
    if (!link) return out;
    for (const auto& d : link->Devices())
      if (!d.revoked)
        if (auto row = r->DeviceFromInfo(d)) out.push_back(ShapeJson(*row));
    return out;
  };
  mc.approvals = [weak] {
    json out = json::array();
    if (auto r = weak.lock())
      for (const auto& a : r->HeldApprovals()) out.push_back(ShapeJson(a));
    return out;
  };
  if (resume_) {
    mc.resume_list = [weak](const std::string& grant) -> base::Result<std::vector<phonereads::ResumeItem>> {
      auto r = weak.lock();
      if (!r || !r->resume_) return base::Fail(phonereads::kErrNoRepoGrant);
      return r->resume_->List(grant);
    };
  }
  mc.live = lives_;
  mc.repo_read = [weak](const Phone& phone, const std::string& type, std::string_view raw) {
    auto r = weak.lock();
    return r && r->PhoneRepoRead(phone, type, std::string(raw));
  };
  mc.reply = reply;
  mc.fail = fail;
  mc.same = SameChannel;
  missions_ = std::make_shared<PhoneMissions>(std::move(mc));
  // After the read API (and in place of the repository reads' own slot): reads it does not answer
  // itself reach the missions, and so do the mission writes once the consent's action gate let them
  // through.
  cons_->SetMission([weak](const Phone& phone, const std::string& type, const std::string& body) {
    auto r = weak.lock();
    return r && !r->shut_ && r->missions_->Handle(phone, type, body);
  });
}

}  // namespace quiv::families
