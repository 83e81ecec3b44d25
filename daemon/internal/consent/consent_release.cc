/*
 * Takes one phone release from raw message to reply in a single pass. After decoding, a failed
 * check leaves through the refuse lambda, which writes the audit row and answers the phone with
 * the same reason. The draft is at first only looked at, so a refusal such as a busy line leaves
 * it for another try; consume() takes it out once the action is about to happen or can no longer
 * succeed. What is typed, started or stopped comes from the stored draft, which the message merely
 * names.
 */
#include "internal/consent/consent_release.h"

#include <openssl/crypto.h>

#include "internal/consent/ascii.h"
#include "internal/consent/phone.h"

namespace quiv::consent {
namespace {

bool SameCT(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Without prompts the mode is an empty text. AutoSeat is asked only when the mode is "auto", and
// it holds only while auto mode is on and the session is in both the seat and the auto list.
bool ModeTakes(workbench::ConsentPrompts* prompts, Consent& c, const std::string& sid) {
  const std::string mode = prompts ? prompts->Mode(sid) : "";
  return ModeTakesText(mode, mode == "auto" && c.AutoSeat(sid));
}

}  // namespace

void OnRelease(const ReleaseDeps& deps, const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  auto cons = deps.consent.lock();
  if (!cons || !deps.drafts) return;
  Consent& c = *cons;
  const std::string device = ph ? ph->DeviceID() : "";

  // 1. Strict decode; a malformed message leaves no row.
  std::string id, sid, seat_id, draft_id, sha, nonce, mac, chip;
  bool can_wait = false;
  bool ok = false;
  if (auto o = StrictObject(body, {"t", "id", "sid", "seat_id", "draft_id", "sha256", "nonce", "mac",
                                   "chip_sig", "can_wait"})) {
    std::string t;
    ok = GetStr(*o, "t", &t) && GetStr(*o, "id", &id) && GetStr(*o, "sid", &sid) &&
         GetStr(*o, "seat_id", &seat_id) && GetStr(*o, "draft_id", &draft_id) && GetStr(*o, "sha256", &sha) &&
         GetStr(*o, "nonce", &nonce) && GetStr(*o, "mac", &mac) && GetStr(*o, "chip_sig", &chip) &&
         GetBool(*o, "can_wait", &can_wait);
    // sid and seat_id may be empty here: an empty sid skips the match against the draft's session,
    // and an empty seat_id is enough for a start but refused for the other kinds.
    ok = ok && !draft_id.empty() && IsHex(sha, 64) && GoodNonce(nonce) && IsHex(mac, 64) && IsHex(chip, 128);
  }
  if (!ok) {
    std::string loose = LooseID(body);
    WbReplyErr(ph, loose.size() <= 64 ? loose : "", "bad_message");
    return;
  }
  // The session named in refusal rows: the message's claim until the draft is found, then the
  // draft's own. refuse captures it by reference, so later changes reach its rows.
  std::string row_sid = sid;
  auto refuse = [&](const std::string& reason) {
    c.Rec("release", "companion_release", row_sid, device, 0, "refused", reason);
    WbReplyErr(ph, id, reason);
  };
  // 2. The signed action, with the chip signature required.
  if (auto r = c.VerifyAction(ph, "release", {sid, seat_id, draft_id, sha, nonce}, mac, chip, true);
      !r.empty())
    return refuse(r);
  // 3. The action gate; the chip-signed release counts as a fresh biometric proof.
  if (auto r = c.GateProved(ph, GateKind::kSigned); !r.empty()) return refuse(r);
  // 4.-5. The nonce, spent whatever follows.
  if (!c.SpendNonce(device, nonce)) return refuse("replayed");
  deps.drafts->Purge();
  auto d = deps.drafts->Peek(draft_id);
  // 6.
  if (!d || (!sid.empty() && sid != d->sid)) return refuse("unknown_draft");
  row_sid = d->sid;
  auto consume = [&] { return deps.drafts->Take(draft_id).has_value(); };
  // 7. The digest the card carried, compared in constant time.
  if (!SameCT(AsciiLower(sha), DraftHash(d->kind, d->sid, d->grant_id, d->name, d->text))) {
    consume();
    return refuse("changed");
  }
  // 8. A start.
  if (d->kind == "start") {
    if (!consume()) return refuse("unknown_draft");
    if (deps.before_start && !d->grant_id.empty()) deps.before_start(d->grant_id);
    workbench::Spec spec;
    spec.kind = "claude";
    spec.name = d->name.empty() ? "Companion session" : d->name;
    spec.grant_id = d->grant_id;
    spec.created_by = "phone";
    spec.seat = true;
    auto started = deps.sessions ? deps.sessions->Start(base::Context(), spec)
                                 : base::Result<workbench::Record>(base::Fail("consent: no sessions"));
    if (!started) {
      row_sid.clear();
      return refuse("start_failed");
    }
    // The seat list comes first, because NoteAutoSeat does nothing for a session that is not in it
    // yet.
    c.NoteSeatSession(started->sid, true);
    if (started->launch_mode == "auto") c.NoteAutoSeat(started->sid);
    c.Rec("session_start", "companion_release", started->sid, device, 0, "ok", "");
    PhoneReply(ph, id, {{"status", "ok"}, {"sid", started->sid}});
    return;
  }
  // 9. The seat: the draft's one-use seat when the release names it, else the laptop seat.
  const bool one_use = !d->one_use_seat.empty() && !seat_id.empty() && SameCT(seat_id, d->one_use_seat);
  if (!one_use) {
    auto seat = c.SeatFor(d->sid);
    // SeatFor stops giving a seat at its expiry, while SeatHeld stays true until the timer has
    // removed the entry. In that short gap the phone hears "seat_expired"; afterwards, or when the
    // draft has a one-use seat, it hears "no_seat".
    if (!seat) return refuse(c.SeatHeld(d->sid) && d->one_use_seat.empty() ? "seat_expired" : "no_seat");
    if (seat_id.empty() || !SameCT(seat_id, seat->id)) return refuse("no_seat");
  }
  const std::string seat_word = one_use ? "one_use_seat" : "laptop_seat";
  // 10.-11.
  auto rec = deps.sessions ? deps.sessions->Get(d->sid) : base::Result<workbench::Record>(base::Fail("none"));
  if (!rec || rec->Finished()) {
    consume();
    return refuse("unknown_session");
  }
  if (one_use && (rec->kind != "claude" || !rec->seat)) return refuse("not_seat_session");
  // 12.
  auto* prompts = deps.prompts;
  if (prompts && prompts->TypingPaused(d->sid)) return refuse("tainted");
  // Read before the pending prompts are listed, so that a generation that moves after this point
  // can still be noticed when the text is typed or Escape is sent.
  const uint64_t gen = prompts ? prompts->PromptGen(d->sid) : 0;
  const bool open_prompt = prompts && !prompts->PendingPrompts(d->sid).empty();
  if (open_prompt && d->kind != "stop") return refuse("prompt_pending");
  // 13. Stop.
  if (d->kind == "stop") {
    if (!consume()) return refuse("unknown_draft");
    if (!deps.sessions || !deps.sessions->Stop(d->sid)) return refuse("unknown_session");
    c.Rec("kill", "companion_release", d->sid, device, 0, "ok", seat_word);
    PhoneReply(ph, id, {{"status", "ok"}});
    return;
  }
  // 14. Text.
  if (d->kind == "text") {
    if (!ModeTakes(prompts, c, d->sid)) return refuse("mode_refused");
    if (CommandPrefix(d->text)) {
      consume();
      return refuse("command_prefix");
    }
    auto* q = deps.queue.get();
    if (q && q->IsStranded(d->sid)) return refuse("line_busy");
    const bool turn_end = rec->state == "review" || rec->state == "done";
    // A "working" session must wait, and so must one in "review" whose line or queue is busy. With
    // can_wait and a queue the text is queued; otherwise the first is refused as "not_review" and
    // the second as "line_busy".
    const bool must_wait = !turn_end || (q && (q->LineBusy(d->sid) || q->QueueBusy(d->sid)));
    if (must_wait && can_wait && q) {
      // A full queue is a busy line: the draft waits for the phone to try again.
      if (q->Full(d->sid)) return refuse("line_busy");
      if (!consume()) return refuse("unknown_draft");
      QueuedRelease r{*d, device, seat_id, one_use};
      if (!q->Enqueue(std::move(r))) return refuse("unknown_session");
      c.Rec("release", "companion_release", d->sid, device, 0, "ok", "queued;" + seat_word);
      // The expiry counts from the draft's creation, so queueing does not lengthen its life. The
      // reply goes out before Kick sets the queue moving.
      PhoneReply(ph, id, {{"status", "queued"}, {"expires_at", WbTime(d->created + kDraftLife)}});
      q->Kick(d->sid);
      return;
    }
    if (must_wait) return refuse(turn_end ? "line_busy" : "not_review");
    if (!consume()) return refuse("unknown_draft");
    if (prompts) prompts->ExpectCompanionText(d->sid, d->text);
    bool sent_before = false;
    auto typed = c.TypeIntoAs(d->sid, gen, d->text, {}, true, false, &sent_before);
    if (!typed || !typed->sent) return refuse("unknown_session");
    if (q) {
      q->NoteTyped(d->sid);
      // Held text makes the line stranded, and while IsStranded says so, further texts are refused
      // above, even those that could wait.
      if (!typed->held_reason.empty()) q->NoteStranded(d->sid);
    }
    std::string reason = seat_word;
    if (!typed->held_reason.empty()) reason = typed->held_reason + ";" + seat_word;
    c.Rec("release", "companion_release", d->sid, device, static_cast<int64_t>(d->text.size()), "ok", reason);
    if (typed->held_reason.empty()) {
      PhoneReply(ph, id, {{"status", "ok"}});
    } else {
      PhoneReply(ph, id, {{"status", "held"}, {"held_reason", typed->held_reason}});
    }
    return;
  }
  // 15. Interrupt.
  if (rec->state != "working") return refuse("not_working");
  // Any kind other than start, stop and text ends up here. The draft is taken before the prompts
  // are checked again, so unlike the earlier "prompt_pending" refusal, the one below uses it up.
  if (!consume()) return refuse("unknown_draft");
  if ((prompts && prompts->PromptGen(d->sid) != gen) || (prompts && !prompts->PendingPrompts(d->sid).empty()))
    return refuse("prompt_pending");
  if (!deps.sessions || !deps.sessions->SendBytes(d->sid, "\x1b")) return refuse("unknown_session");
  c.Rec("release", "companion_release", d->sid, device, 1, "ok", "interrupt;" + seat_word);
  PhoneReply(ph, id, {{"status", "ok"}});
}

}  // namespace quiv::consent
