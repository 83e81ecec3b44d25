// Conversions between the engine's records and the local API's, and the error mapping.
#include "internal/families/hands/hands_family.h"

#include "internal/base/timefmt.h"
#include "internal/families/hands/hands_emit.h"
#include "internal/hands/browserhand/controller.h"
#include "internal/rpc/error.h"
#include "pkg/nodewitness/nodewitness.h"

namespace quiv::families {

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- records ----

nodeapi::HandsCard HandsFamily::ToCard(const hands::Card& c) {
  nodeapi::HandsCard out;
  out.card_id = c.id;
  // The three named kinds pass through, and anything else is reported as "single", so clients
  // never meet an unknown kind.
  out.kind = c.kind == "plan" || c.kind == "task" || c.kind == "checkpoint" ? c.kind : "single";
  out.tool = c.tool;
  out.class_ = Lower(c.cls);
  out.delete_class = c.del;
  out.held_required = c.need == "held";
  out.tainted = c.tainted;
  if (c.tainted) out.taint_reason = "outside_text";
  out.copy_key = c.copy_key;
  out.args = c.args;
  for (const auto& it : c.items) out.items.push_back(nodeapi::HandsCardItem{it.copy_key, it.args});
  if (c.task) out.task = nodeapi::HandsCardTask{c.task->goal, c.task->sites};
  out.origin = c.phone_asked ? "phone_watch_live" : "laptop";
  // A delete card is never offered to the phone, even if the engine marks it approvable:
  // phone_approvable true with del true gives false.
  out.phone_approvable = c.phone_approvable && !c.del;
  out.digest = c.digest;
  out.expires_at = base::FormatRFC3339(c.expires_at);
  return out;
}

nodeapi::HandsGrant HandsFamily::ToGrant(const hands::Grant& g) {
  nodeapi::HandsGrant out;
  out.grant_id = g.id;
  out.path = g.path;
  // Reverses StoreMode: the store spells it "read-write", the API "read_write". Any other stored
  // mode is shown as "read".
  out.mode = g.mode == "read-write" ? "read_write" : "read";
  out.repo = g.repo;
  out.search = g.search;
  nodeapi::HandsGrantIndex idx;
  // The index state rests only on whether a last_indexed time exists, so indexed_at is set exactly
  // when the state is "ready".
  if (g.last_indexed) {
    idx.state = "ready";
    idx.indexed_at = base::FormatRFC3339(*g.last_indexed);
  } else {
    idx.state = "none";
  }
  out.index = idx;
  out.created_at = base::FormatRFC3339(g.added_at);
  return out;
}

std::optional<nodeapi::HandsAuditRow> HandsFamily::ToAuditRow(const hands::Row& r) {
  // Control and begin rows have no form in the API. AuditTail filters them as well, and the two
  // tests must agree.
  if (r.kind == "control" || r.kind == "begin") return std::nullopt;
  nodeapi::HandsAuditRow out;
  out.at = base::FormatRFC3339Nano(r.ts);
  out.tool = r.tool;
  out.class_ = r.cls.empty() ? "act" : Lower(r.cls);
  if (!r.grant.empty()) out.grant_id = r.grant;
  const std::string& o = r.outcome;
  // Four outcomes keep their names and "cancelled" becomes "killed". An "unconfirmed" row whose
  // reason is "expired" is shown as "expired". Whatever is left, including an outcome added later,
  // reads as "refused".
  if (o == "ok" || o == "failed" || o == "changed" || o == "declined") {
    out.outcome = o;
  } else if (o == "cancelled") {
    out.outcome = "killed";
  } else if (o == "unconfirmed") {
    out.outcome = r.reason == "expired" ? "expired" : "unconfirmed";
  } else {
    out.outcome = "refused";
  }
  // Phone approval is tested first and so outranks the recorded origin: a row from "app_ws"
  // approved by phone is shown as "phone_watch_live". "laptop" also requires an empty via.
  if (r.approval == "phone") {
    out.origin = "phone_watch_live";
  } else if (r.origin == "app_ws" && r.via.empty()) {
    out.origin = "laptop";
  } else {
    out.origin = "other";
  }
  const std::string& a = r.approval;
  // Four different approval words all mean the laptop here; an empty or unlisted word gives
  // "none".
  out.approved_by = a == "tap" || a == "held" || a == "plan" || a == "bless" ? "laptop"
                    : a == "phone"                                           ? "phone"
                                                                             : "none";
  out.tainted = r.tainted;
  // A zero count is left unset instead of being sent as 0.
  if (r.bytes > 0) out.bytes = r.bytes;
  return out;
}

std::optional<std::string> HandsFamily::ReasonOf(const base::Error& e) {
  // Tested before the engine's reasons, since a refused witness has its own error and must come
  // out as "gesture_required".
  if (e.Is(nodewitness::kErrRefused)) return std::string("gesture_required");
  std::string r = hands::ReasonOf(e);
  // No value means the error is not a refusal at all. A refusal whose reason is missing from the
  // table gives "internal" instead, so callers can still tell the two apart.
  if (r.empty() || !hands::AsRefusal(e)) return std::nullopt;
  // Several engine reasons share one API word: "bad_args", "hardline" and "unknown_card" all
  // become "invalid_state". A new engine reason needs an entry here to avoid being reported as
  // "internal".
  static const std::map<std::string, std::string> map = {{"paused", "hands_paused"},
                                                         {"changed", "card_changed"},
                                                         {"expired", "card_expired"},
                                                         {"bad_args", "invalid_state"},
                                                         {"hardline", "invalid_state"},
                                                         {"unknown_card", "invalid_state"},
                                                         {"not_a_bless", "gesture_required"},
                                                         {"gesture_required", "gesture_required"},
                                                         {"phone_cannot_approve", "gesture_required"},
                                                         {"hold_required", "held_required"},
                                                         {"delete_needs_laptop", "held_required"},
                                                         {"insecure_link", "insecure_link"}};
  auto it = map.find(r);
  return it == map.end() ? std::string("internal") : it->second;
}

base::Error HandsFamily::HandsFail(const base::Error& e) {
  // Errors that are not refusals also end as "internal", but the original text is kept in the
  // message.
  std::string reason = ReasonOf(e).value_or("internal");
  return rpc::MakeFail(reason, "hands: " + e.Text()).ToBase();
}

std::string HandsFamily::ErrKind(const base::Error& e) {
  // Compares the entire text, so an error wrapped with extra words matches neither case and falls
  // through to "link".
  if (e.Text() == kErrNotOwned) return "not_owned";
  if (e.Text() == kErrLinkNotUp) return "insecure";
  return "link";
}

// The class word a tool's spec names, lower-cased; "act" for a tool without one.
std::string HandsFamily::ClassOf(const std::string& tool) {
  auto spec = hands::Lookup(tool);
  // Covers both an unknown tool and a spec with an empty class; ToAuditRow uses the same "act"
  // default.
  return spec && !spec->cls.empty() ? Lower(spec->cls) : "act";
}

}  // namespace quiv::families
