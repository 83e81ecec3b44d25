/*
 * Turns hub events and checkpoint cards into JSON messages for subscribed phones, and the phones'
 * own messages into calls on the hub and the hands engine. A "watch.list" message puts a device
 * into subs_, which Push and EnsureViewing then read; Push takes it out again when its channel is
 * missing or not ready. Incoming bytes go through Msg::Decode, then Handle picks the action by
 * type and passes signed approvals on to Approve. Approve and CheckpointGone share
 * phone_answered_: the first marks a card before answering it, the second uses up the mark to tell
 * the phones who answered.
 */
#include "internal/families/watch/watchphone.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/hands/records.h"

namespace quiv::families {

using json = nlohmann::json;

namespace {

// Folds the hub's state and end reason into one word for the phone. A state other than "card",
// "taken_over" or "ended" shows as "running". An ended task with reason "error" shows as "failed";
// one with an unlisted reason, or none, shows as "stopped".
json PhoneTask(const nodeapi::WatchTask& t) {
  std::string state = t.state.str();
  std::string reason = t.ended_reason ? t.ended_reason->str() : "";
  std::string shown = "running";
  if (state == "card" || state == "taken_over") {
    shown = state;
  } else if (state == "ended") {
    shown = reason == "done"      ? "done"
            : reason == "error"   ? "failed"
            : reason == "refused" ? "refused"
                                  : "stopped";
  }
  json j = {{"task_id", t.task_id},
            {"goal", t.goal},
            {"sites", t.allow},
            {"state", shown},
            {"origin", t.origin.str()}};
  // The raw reason goes along with the folded state, so two tasks both shown as "stopped" can
  // still be told apart.
  if (state == "ended" && !reason.empty()) j["reason"] = reason;
  if (state == "card") {
    if (t.card_digest) j["digest"] = *t.card_digest;
    // The phone may approve a task card only if the task has this origin; a card of origin
    // "laptop" is sent with false.
    j["phone_approvable"] = t.origin == "phone_watch_live";
    if (t.expires_at) j["expires_at"] = *t.expires_at;
  }
  return j;
}

// Strong cards can't be answered from the phone: PhoneCheckpoint shows them as not approvable and
// Approve turns them away. Keep both on this one test, or the phone would offer a button that gets
// refused.
bool Strong(const hands::Card& c) { return c.del || c.need == "held"; }

json PhoneCheckpoint(const hands::Card& c) {
  bool strong = Strong(c);
  auto host = c.args.find("host");
  // A strong card overrides the card's own phone_approvable flag, so a deletion marked approvable
  // still goes out as false. A card without a "host" argument gets an empty site.
  json j = {{"cp_id", c.id},      {"kind", strong ? "delete" : "binding"},
            {"what", c.title},    {"site", host == c.args.end() ? "" : host->second},
            {"digest", c.digest}, {"phone_approvable", c.phone_approvable && !strong}};
  if (c.lines.size() > 1) {
    std::string detail;
    for (size_t i = 1; i < c.lines.size(); ++i) detail += (i > 1 ? " " : "") + c.lines[i];
    j["detail"] = detail;
  }
  // A default-constructed time means the card has no expiry, and the member is then left out.
  if (c.expires_at != base::Time{}) j["expires_at"] = base::FormatRFC3339(c.expires_at);
  return j;
}

// The id is what lets the phone match an answer to its request, so a message without one gets no
// answer, even on failure. "t" and "id" are set after the copy and so win over members of the same
// name in the body.
void Answer(PhoneChannel& ch, const std::string& id, const json& body) {
  if (id.empty()) return;
  json j = body;
  j["t"] = "wb.reply";
  j["id"] = id;
  (void)ch.Send(j.dump());
}

void Reply(PhoneChannel& ch, const std::string& id, json result = json::object()) {
  Answer(ch, id, {{"ok", true}, {"result", std::move(result)}});
}

void ReplyErr(PhoneChannel& ch, const std::string& id, const std::string& code) {
  Answer(ch, id, {{"ok", false}, {"error", {{"code", code}}}});
}

}  // namespace

// A phone watch message; a member of the wrong type makes the whole message undecodable.
struct WatchPhone::Msg {
  // Absent and null members keep these defaults, so an empty string here means either "not sent"
  // or "sent empty".
  std::string t, id, task_id, field_id, value, text, key;
  int64_t seq = 0;
  double fx = 0, fy = 0, dy = 0;
  std::string ref_kind, ref, digest, decision, nonce, mac, chip_sig, note;

  static std::optional<Msg> Decode(std::string_view bytes) {
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so fails the next check.
    json j = json::parse(bytes, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    Msg m;
    bool ok = true;
    auto str = [&](const char* k, std::string& out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      out = it->get<std::string>();
    };
    auto num = [&](const char* k, double& out) {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return;
      if (!it->is_number()) {
        ok = false;
        return;
      }
      out = it->get<double>();
    };
    // The first entry spells out std::pair to fix the element type of the list; the braces after
    // it rely on that. A new text member needs a field above and an entry here.
    for (auto [k, p] : {std::pair{"t", &m.t},
                        {"id", &m.id},
                        {"task_id", &m.task_id},
                        {"field_id", &m.field_id},
                        {"value", &m.value},
                        {"text", &m.text},
                        {"key", &m.key},
                        {"ref_kind", &m.ref_kind},
                        {"ref", &m.ref},
                        {"digest", &m.digest},
                        {"decision", &m.decision},
                        {"nonce", &m.nonce},
                        {"mac", &m.mac},
                        {"chip_sig", &m.chip_sig},
                        {"note", &m.note}})
      str(k, *p);
    num("fx", m.fx);
    num("fy", m.fy);
    num("dy", m.dy);
    if (auto it = j.find("seq"); it != j.end() && !it->is_null()) {
      // A fraction such as 3.5 is refused rather than rounded, since seq is handed to the hub as a
      // frame number to acknowledge.
      if (!it->is_number_integer()) return std::nullopt;
      m.seq = it->get<int64_t>();
    }
    // The parsed tree held the secret too.
    for (const char* k : {"value", "text"})
      if (auto it = j.find(k); it != j.end() && it->is_string()) {
        // A reference into the tree is needed here; filling a copy would leave the parsed text as
        // it was.
        auto& s = it->get_ref<std::string&>();
        std::fill(s.begin(), s.end(), '\0');
      }
    // A wrong type noted by str or num is acted on only now, after the zeroing, because value or
    // text may have been read well before another member failed.
    if (!ok) return std::nullopt;
    return m;
  }
  // Declaring this destructor also removes the implicit move constructor, so Decode's return
  // copies the message and the local copy is zeroed here as it goes out of scope.
  ~Msg() {
    std::fill(value.begin(), value.end(), '\0');
    std::fill(text.begin(), text.end(), '\0');
  }
};

std::string WatchPhone::ActionMessage(const std::string& ref_kind, const std::string& task_id,
                                      const std::string& ref, const std::string& digest,
                                      const std::string& decision, const std::string& nonce,
                                      const std::string& note_hash) {
  std::string out(kActionLabel);
  for (const std::string* s : {&ref_kind, &task_id, &ref, &digest, &decision, &nonce, &note_hash}) {
    out.push_back('\n');
    // The comparison is by address, not content, so the fixed "watch" line is added once, before
    // ref_kind, even if another part holds the same text. The phone must build the same bytes, so
    // order and separators can't change on one side alone.
    if (s == &ref_kind) out.append("watch\n");
    out.append(*s);
  }
  return out;
}

std::string WatchPhone::PhoneKey(const std::string& word) {
  if (word == "tab") return "Tab";
  if (word == "enter") return "Enter";
  if (word == "escape") return "Escape";
  if (word == "backspace") return "Backspace";
  // An unknown word becomes an empty key name, and Handle still passes it to the hub. Matching is
  // exact: "enter" gives "Enter", but "Tab" gives "".
  return "";
}

// Only the listed reasons reach the phone under their own or a mapped name; a new hub reason shows
// as "refused" until it is added here.
std::string WatchPhone::WireCode(const base::Error& e) {
  const auto* r = watch::AsError(e);
  if (!r) return "refused";
  const std::string& w = r->reason;
  if (w == "relay_off" || w == "insecure_link") return "closed";
  if (w == "laptop_locked") return "locked";
  if (w == "not_found" || w == "workbench_off" || w == "held_required" || w == "invalid_state" ||
      w == "grant_required")
    return w;
  return "refused";
}

void WatchPhone::Push(const std::string& bytes) {
  std::vector<std::string> devices;
  {
    // The set is copied so that the lock is free while channels are looked up and written to.
    std::lock_guard<std::mutex> l(mu_);
    devices.assign(subs_.begin(), subs_.end());
  }
  for (const auto& dev : devices) {
    auto ch = d_.channel ? d_.channel(dev) : nullptr;
    if (!ch || !ch->Ready()) {
      std::lock_guard<std::mutex> l(mu_);
      // The device has to send "watch.list" again to get pushes, even if its channel comes back.
      subs_.erase(dev);
      continue;
    }
    // A phone that fails the read check misses this message but stays subscribed, so pushes resume
    // once the check passes.
    if (d_.has_consent && d_.has_consent() && (!d_.read_ok || !d_.read_ok(dev))) continue;
    (void)ch->Send(bytes);
  }
}

void WatchPhone::EnsureViewing(const nodeapi::WatchTask& task) {
  // A card still waits for approval and an ended task has nothing left to show, so neither starts
  // a view.
  if (task.state == "card" || task.state == "ended" || !d_.hub->Ready(task.task_id)) return;
  std::vector<std::string> devices;
  {
    std::lock_guard<std::mutex> l(mu_);
    devices.assign(subs_.begin(), subs_.end());
  }
  for (const auto& dev : devices)
    if (!d_.hub->Viewing(task.task_id, dev)) (void)d_.hub->Start(task.task_id, dev);
}

void WatchPhone::Event(const std::string& name, const watch::EventData& data) {
  if (name == "watch.task") {
    if (const auto* d = std::get_if<nodeapi::EventDataWatchTask>(&data)) {
      Push(json{{"t", "watch.task"}, {"task", PhoneTask(d->task)}}.dump());
      EnsureViewing(d->task);
    }
  } else if (name == "watch.captions") {
    if (const auto* d = std::get_if<nodeapi::EventDataWatchCaptions>(&data))
      Push(json{{"t", "watch.caption"}, {"task_id", d->task_id}, {"text", d->text}}.dump());
  } else if (name == "watch.handover") {
    if (const auto* d = std::get_if<nodeapi::EventDataWatchHandover>(&data)) {
      if (d->state == "closed") {
        Push(json{{"t", "watch.secret.gone"}, {"task_id", d->task_id}, {"field_id", d->mask.mask_id}}.dump());
      } else {
        // Every state but "closed" is sent as a request. The phone returns field_id in
        // "watch.secret", where it becomes the mask id of the input.
        json j = {{"t", "watch.secret.request"},
                  {"task_id", d->task_id},
                  {"field_id", d->mask.mask_id},
                  {"kind", d->mask.kind == "otp" ? "otp" : "password"},
                  {"max", 128}};
        if (std::string site = d_.hub->SecretSite(d->task_id); !site.empty()) j["site"] = site;
        Push(j.dump());
      }
    }
  }
}

void WatchPhone::Checkpoint(const std::string& task_id, const hands::Card& card) {
  Push(json{{"t", "watch.checkpoint"}, {"task_id", task_id}, {"checkpoint", PhoneCheckpoint(card)}}.dump());
}

void WatchPhone::CheckpointGone(const std::string& task_id, const hands::Card& card,
                                const std::string& outcome) {
  bool answered = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The mark is erased whatever the outcome, so it can't carry over to a later card with the
    // same id.
    answered = phone_answered_.erase(card.id) > 0;
  }
  bool strong = Strong(card);
  std::string reason = "stopped";
  if (outcome == "expired") {
    reason = strong ? "refused" : "timed_out";
  } else if (outcome == "approved") {
    // The phone's mark is looked at first, then strength: an unmarked approval reads "held_laptop"
    // for a strong card and "approved_laptop" for others.
    reason = answered ? "answered_phone" : strong ? "held_laptop" : "approved_laptop";
  } else if (outcome == "declined") {
    reason = answered ? "answered_phone" : "refused";
  }
  Push(json{{"t", "watch.checkpoint.gone"}, {"task_id", task_id}, {"cp_id", card.id}, {"reason", reason}}
           .dump());
}

void WatchPhone::Attached(const std::string& task_id, std::shared_ptr<watch::Source> src) {
  // The source is attached before the task is looked up, because EnsureViewing does nothing until
  // the hub reports the task ready.
  d_.hub->Attach(task_id, std::move(src));
  for (const auto& t : d_.hub->List().first)
    if (t.task_id == task_id) EnsureViewing(t);
}

void WatchPhone::Handle(PhoneChannel& ch, const std::string& type, std::string& bytes) {
  auto decoded = Msg::Decode(bytes);
  // Decode has to read the bytes before this. The zeroing comes before the check of its result, so
  // an undecodable secret is cleared too.
  if (type == "watch.secret" || type == "watch.type") std::fill(bytes.begin(), bytes.end(), '\0');
  if (!decoded) return;
  Msg& m = *decoded;
  const std::string device = ch.Device();
  auto simple = [&](const base::Status& st) {
    st ? Reply(ch, m.id) : ReplyErr(ch, m.id, WireCode(st.error()));
  };
  auto input = [&](const std::string& kind, std::string mask, std::string key, std::string text, double x,
                   double y, double dy) {
    watch::InputArgs in;
    in.task_id = m.task_id;
    in.device = device;
    in.mask_id = std::move(mask);
    in.kind = kind;
    in.key = std::move(key);
    in.text = std::move(text);
    in.x = x;
    in.y = y;
    in.dy = dy;
    auto st = d_.hub->Input(in);
    // Runs whether the hub took the input or refused it, since in.text may hold a secret.
    std::fill(in.text.begin(), in.text.end(), '\0');
    return st;
  };

  if (type == "watch.ask") {
    ReplyErr(ch, m.id, "phone_see_only");
  } else if (type == "watch.list") {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Subscribing before the hub is read means a change in between is pushed, not lost; the
      // phone may therefore see a task both pushed and listed.
      subs_.insert(device);
    }
    auto [tasks, cards] = d_.hub->List();
    json ts = json::array(), cps = json::array();
    for (const auto& t : tasks) ts.push_back(PhoneTask(t));
    for (const auto& cp : d_.hub->Checkpoints())
      cps.push_back({{"task_id", cp.task_id}, {"checkpoint", PhoneCheckpoint(cp.card)}});
    Reply(ch, m.id, {{"tasks", ts}, {"checkpoints", cps}});
    for (const auto& t : tasks) EnsureViewing(t);
  } else if (type == "watch.stop") {
    auto v = d_.hub->Stop(m.task_id, "phone");
    simple(v ? base::Status{} : base::Status(tl::unexpected(v.error())));
  } else if (type == "watch.takeover") {
    auto id = d_.hub->TakeoverStart(m.task_id, device);
    simple(id ? base::Status{} : base::Status(tl::unexpected(id.error())));
  } else if (type == "watch.handback") {
    auto v = d_.hub->TakeoverEnd(m.task_id, "");
    simple(v ? base::Status{} : base::Status(tl::unexpected(v.error())));
  } else if (type == "watch.secret") {
    simple(input("text", m.field_id, "", std::move(m.value), 0, 0, 0));
  } else if (type == "watch.tap") {
    (void)input("tap", "", "", "", m.fx, m.fy, 0);
  } else if (type == "watch.scroll") {
    (void)input("scroll", "", "", "", 0, 0, m.dy);
  } else if (type == "watch.key") {
    (void)input("key", "", PhoneKey(m.key), "", 0, 0, 0);
  } else if (type == "watch.type") {
    (void)input("text", "", "", std::move(m.text), 0, 0, 0);
  } else if (type == "watch.frame_ack") {
    (void)d_.hub->Ack(m.task_id, m.seq);
  } else if (type == "watch.approve") {
    Approve(ch, m);
  }
}

void WatchPhone::Approve(PhoneChannel& ch, const Msg& m) {
  auto no = [&](const std::string& code) { ReplyErr(ch, m.id, code); };
  if (m.task_id.empty() || m.ref.empty() || (m.ref_kind != "card" && m.ref_kind != "checkpoint"))
    return no("bad_input");
  if (m.decision != "allow" && m.decision != "deny" && m.decision != "change") return no("bad_input");
  // An empty key would still yield a computable MAC, so it is turned away before any comparison.
  std::string key = ch.ActionKey();
  if (key.empty()) return no("not_available_yet");
  // An empty note adds an empty last text to the signed input, not the hash of an empty string.
  std::string note_hash = m.note.empty() ? "" : base::Sha256Hex(m.note);
  std::string signed_input =
      ActionMessage(m.ref_kind, m.task_id, m.ref, m.digest, m.decision, m.nonce, note_hash);
  auto mac = base::HexDecode(m.mac);
  std::string want = base::HmacSha256(key, signed_input);
  // The sizes are compared first, so the constant-time comparison gets two texts of equal length.
  if (!mac || mac->size() != want.size() || !base::ConstantTimeEqual(*mac, want)) return no("bad_mac");
  if (m.decision == "allow") {
    auto sig = base::HexDecode(m.chip_sig);
    // Only "allow" needs the chip signature, made over the same text as the MAC; "deny" and
    // "change" pass on the MAC alone.
    if (!sig || sig->size() != 64 || !ch.VerifyChip(signed_input, *sig)) return no("face_required");
  }
  bool consent = d_.has_consent && d_.has_consent();
  // The nonce is spent only after the proofs hold, so a message with a bad MAC can't use it up. It
  // is spent before the checks below, so a retry after one of their errors needs a new nonce.
  if (!consent || !d_.spend_nonce || !d_.spend_nonce(ch.Device(), m.nonce)) return no("replayed");
  if (!d_.has_hands || !d_.has_hands() || !d_.pending || !d_.approve || !d_.decline)
    return no("not_available_yet");
  auto ref = d_.hub->TaskOf(m.ref);
  // The reference must belong to the task named in the signed text and be of the stated kind; each
  // mismatch gets the same "not_found".
  if (!ref || ref->task_id != m.task_id || (m.ref_kind == "checkpoint") != ref->checkpoint)
    return no("not_found");
  std::optional<hands::Card> card;
  for (auto& c : d_.pending())
    if (c.id == m.ref) card = std::move(c);
  if (!card) return no("not_found");
  // Applies to "deny" as well: a strong card can't even be declined from the phone.
  if (Strong(*card)) return no("needs_laptop");
  auto mark = [&] {
    if (m.ref_kind != "checkpoint") return;
    std::lock_guard<std::mutex> l(mu_);
    phone_answered_.insert(m.ref);
  };
  auto unmark = [&] {
    std::lock_guard<std::mutex> l(mu_);
    phone_answered_.erase(m.ref);
  };
  // The mark must be in place before the engine is called, because the card's end can reach
  // CheckpointGone before the call returns. The lock is released first, as CheckpointGone takes it
  // too.
  mark();
  if (m.decision == "allow") {
    if (auto st = d_.approve(m.ref, m.digest); !st) {
      // Without this, a later answer on the laptop would be reported as "answered_phone".
      unmark();
      std::string why = hands::ReasonOf(st.error());
      if (why == "changed") return no("card_changed");
      if (why == "expired") return no("card_expired");
      if (why == "hold_required" || why == "phone_cannot_approve") return no("needs_laptop");
      return no("refused");
    }
    return Reply(ch, m.id);
  }
  if (!d_.decline(m.ref)) {
    unmark();
    return no("card_expired");
  }
  Reply(ch, m.id);
}

}  // namespace quiv::families
