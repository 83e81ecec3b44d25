// The audit log: one JSON line per remote action, and the rows that session, prompt and phone-link
// events produce.
#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/consent/consent.h"
#include "internal/hands/audit.h"

namespace quiv::consent {

std::string SIDHash(const std::string& id) {
  if (id.empty()) return "";
  std::string input("wb-sid", 6);
  input.push_back('\0');
  input += id;
  return base::HexEncode(base::Sha256(input).substr(0, 8));
}

nlohmann::ordered_json RowToJson(const AuditRow& r) {
  nlohmann::ordered_json j;
  j["at"] = base::FormatRFC3339Nano(r.at);
  j["event"] = r.event;
  j["actor"] = r.actor;
  if (!r.sid_hash.empty()) j["sid_hash"] = r.sid_hash;
  if (!r.device_label.empty()) j["device_label"] = r.device_label;
  if (r.bytes != 0) j["bytes"] = r.bytes;
  if (r.while_locked) j["while_locked"] = true;
  if (r.approved_elsewhere) j["approved_elsewhere"] = true;
  if (!r.outcome.empty()) j["outcome"] = r.outcome;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (!r.grant_hash.empty()) j["grant_hash"] = r.grant_hash;
  return j;
}

std::optional<AuditRow> RowFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  AuditRow r;
  auto at = j.find("at");
  auto ev = j.find("event");
  auto actor = j.find("actor");
  if (at == j.end() || !at->is_string() || ev == j.end() || !ev->is_string() || actor == j.end() ||
      !actor->is_string())
    return std::nullopt;
  auto t = base::ParseRFC3339(at->get<std::string>());
  if (!t) return std::nullopt;
  r.at = *t;
  r.event = ev->get<std::string>();
  r.actor = actor->get<std::string>();
  auto text = [&](const char* k, std::string* dst) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) *dst = it->get<std::string>();
  };
  text("sid_hash", &r.sid_hash);
  text("device_label", &r.device_label);
  text("outcome", &r.outcome);
  text("reason", &r.reason);
  text("grant_hash", &r.grant_hash);
  if (auto it = j.find("bytes"); it != j.end() && it->is_number_integer()) r.bytes = it->get<int64_t>();
  if (auto it = j.find("while_locked"); it != j.end() && it->is_boolean()) r.while_locked = it->get<bool>();
  if (auto it = j.find("approved_elsewhere"); it != j.end() && it->is_boolean())
    r.approved_elsewhere = it->get<bool>();
  return r;
}

std::optional<nlohmann::json> ContractRow(const AuditRow& r) {
  if (r.outcome == "refused") return std::nullopt;
  std::string event = r.event;
  if (event == "pause")
    event = "kill";
  else if (event == "resume")
    event = "enable";
  else if (event == "release")
    event = "typed";
  else if (event == "auto_mode" || event == "away_hint")
    event = "lock_policy";
  nlohmann::json j;
  j["at"] = base::FormatRFC3339Nano(r.at);
  j["event"] = event;
  j["actor"] = r.actor;
  if (!r.sid_hash.empty()) j["sid_hash"] = r.sid_hash;
  if (!r.device_label.empty()) j["device_label"] = r.device_label;
  if (r.bytes > 0) j["bytes"] = r.bytes;
  if (r.while_locked) j["while_locked"] = true;
  if (r.approved_elsewhere) j["approved_elsewhere"] = true;
  return j;
}

void Consent::Record(AuditRow row) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (locked_) row.while_locked = true;
  }
  if (row.at == base::Time{}) row.at = Now();
  if (aud_) (void)aud_->AppendValue(RowToJson(row));  // a lost row changes nothing else
}

void Consent::Rec(const std::string& event, const std::string& actor, const std::string& sid,
                  const std::string& device, int64_t bytes, const std::string& outcome,
                  const std::string& reason) {
  AuditRow r;
  r.event = event;
  r.actor = actor;
  r.sid_hash = SIDHash(sid);
  if (!device.empty()) r.device_label = Label(device);
  r.bytes = bytes;
  r.outcome = outcome;
  r.reason = reason;
  Record(std::move(r));
}

std::vector<AuditRow> Consent::AuditTail(int count) {
  std::vector<AuditRow> rows;
  if (!aud_) return rows;
  auto lines = aud_->RecentLines(0);
  if (!lines) return rows;
  for (const auto& line : *lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (auto r = RowFromJson(j)) rows.push_back(std::move(*r));
  }
  if (count > 0 && static_cast<size_t>(count) < rows.size()) rows.erase(rows.begin(), rows.end() - count);
  return rows;
}

void Consent::OnMachineAudit(const workbench::AuditNote& note) {
  AuditRow r;
  r.at = note.at;
  r.sid_hash = SIDHash(note.sid);
  r.outcome = "ok";
  if (note.event == "card") {
    r.event = "card";
    r.actor = "hook";
  } else if (note.event == "answered") {
    r.event = "answered";
    if (note.approved_elsewhere) {
      r.actor = "hook";
      r.approved_elsewhere = true;
    } else if (note.by == "phone" || note.by == "laptop") {
      r.actor = note.by;
    } else {
      r.actor = "hook";
    }
  } else {
    return;
  }
  Record(std::move(r));
}

void Consent::OnManagerEvent(const workbench::Event& e) {
  if (e.kind == "state") {
    if (e.state == workbench::kStateEnded || e.state == workbench::kStateCrashed) {
      Rec("session_end", "system", e.sid, "", 0, "ok", "");
      SessionGone(e.sid);
    }
  } else if (e.kind == "created") {
    if (auto rec = cfg_.sessions->Get(e.sid)) {
      Rec("session_start", rec->created_by == "phone" ? "phone" : "laptop", e.sid, "", 0, "ok", "");
      if (rec->seat && rec->kind == "claude") {
        NoteSeatSession(e.sid, true);
        if (rec->launch_mode == "auto") NoteAutoSeat(e.sid);
      }
    }
  } else if (e.kind == "removed") {
    SessionGone(e.sid);
  }
  UpdateKeepAwake();
}

void Consent::OnLinkEvent(const std::string& name, const nlohmann::json& payload) {
  std::string device;
  if (payload.is_object()) {
    if (auto it = payload.find("device"); it != payload.end() && it->is_string())
      device = it->get<std::string>();
  }
  if (name == "wb.device.revoked") {
    std::lock_guard<std::mutex> l(mu_);
    attached_.erase(device);
  } else {
    AuditRow r;
    if (name == "wb.remote.attached") {
      r.event = "attach";
      r.actor = "phone";
    } else if (name == "wb.remote.detached") {
      r.event = "detach";
      r.actor = "system";
    } else if (name == "wb.pair.done") {
      r.event = "pair";
      r.actor = "laptop";
    } else {
      return;
    }
    r.device_label = Label(device);
    r.outcome = "ok";
    Record(std::move(r));
  }
}

void Consent::RecordRead(const std::string& sid, const std::string& what, int64_t bytes,
                         const std::string& outcome, const std::string& detail) {
  std::string reason = "read_" + what;
  if (outcome != "ok") reason += ":" + detail;
  Rec("watch", "system", sid, "", bytes, outcome, reason);
}

}  // namespace quiv::consent
