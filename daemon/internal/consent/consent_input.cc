// Typing into a session: the key names and their bytes, the control-text rule, the shared typing
// step with its settle delay before a submit's Enter, and the laptop's own typing.
#include <openssl/crypto.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/consent/consent.h"
#include "internal/consent/consent_queue.h"

namespace quiv::consent {

// Names match exactly, case included, and an unknown name gives nullopt. LaptopInput and OnInput
// resolve the whole key list through this before typing, so one bad name means nothing reaches the
// session. Several values are control bytes or escape sequences; HasControl is applied to text,
// not to these.
std::optional<std::string> KeyBytes(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"1", "1"},         {"n", "n"},
      {"y", "y"},         {"up", "\x1b[A"},
      {"down", "\x1b[B"}, {"right", "\x1b[C"},
      {"left", "\x1b[D"}, {"shift_tab", "\x1b[Z"},
      {"esc", "\x1b"},    {"tab", "\t"},
      {"enter", "\r"},    {"ctrl_c", "\x03"},
      {"ctrl_d", "\x04"}, {"backspace", "\x7f"},
  };
  for (const auto& [k, bytes] : kKeys)
    if (k == name) return std::string(bytes);
  return std::nullopt;
}

bool HasControl(std::string_view text) {
  // Broken UTF-8 counts as control text, so the byte checks below run on well-formed input, where
  // C2 is followed by a continuation byte.
  if (!base::IsValidUtf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // This covers newline, tab and escape too: "ls\n" is refused, so a line end has to come from
    // submit or from the enter key.
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      // U+0085 is C2 85 and is refused; U+00A0 is C2 A0 and passes, since A0 lies above 9F. A
      // continuation byte in that range after another lead byte is ordinary text.
      auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// The wait grows by one millisecond per four bytes from a base of 120 and stops at 600: no text
// waits 120 ms, 400 bytes wait 220 ms, and 1920 bytes or more wait 600 ms.
std::chrono::nanoseconds DefaultSettle(size_t text_bytes) {
  auto ms = std::min<size_t>(120 + text_bytes / 4, 600);
  return std::chrono::milliseconds(ms);
}

base::Error LaptopInputError(const std::string& reason) {
  return base::Error::WithPayload("workbench: input refused: " + reason, ErrLaptopInput{reason});
}

// Sends the text, then the keys, then, for a submit, waits and sends Enter. A failed send is an
// error; an Enter held back is a success with held_reason set. The caller must have read gen
// before its own prompt checks and must have vetted the text and keys, because neither is checked
// again here.
base::Result<Typed> Consent::TypeIntoAs(const std::string& sid, uint64_t gen, const std::string& text,
                                        const std::vector<std::string>& key_bytes, bool submit, bool laptop,
                                        bool* sent_before_error) {
  Typed out;
  // A send can fail after earlier ones went through, so the error path tells a caller that asked
  // whether some input had already reached the session.
  auto fail = [&](const base::Error& e) -> base::Result<Typed> {
    if (sent_before_error) *sent_before_error = out.sent;
    return base::Fail(e);
  };
  if (!text.empty()) {
    if (auto st = cfg_.sessions->SendBytes(sid, text); !st) return fail(st.error());
    out.sent = true;
  }
  for (const auto& k : key_bytes) {
    if (auto st = cfg_.sessions->SendBytes(sid, k); !st) return fail(st.error());
    out.sent = true;
  }
  if (!submit) return out;
  // The delay depends on the text length alone; keys add nothing to it. Without submit the method
  // has already returned and there is no wait.
  auto delay = cfg_.settle ? cfg_.settle(text.size()) : DefaultSettle(text.size());
  if (cfg_.wait) {
    cfg_.wait(delay);
  } else {
    (void)clk_->After(delay)->Wait();
  }
  // The wait leaves time for a prompt to open, and an Enter sent then could answer it. The pending
  // list catches one still open, the generation one that came and went. The text stays typed; just
  // the Enter is dropped.
  if (cfg_.prompts->PromptGen(sid) != gen || !cfg_.prompts->PendingPrompts(sid).empty()) {
    out.held_reason = "enter_dropped";
    return out;
  }
  // The phone's right to type may have ended during the wait, so pause and lock are looked at
  // again. The laptop's own typing is not subject to these.
  if (!laptop) {
    bool locked_out = false;
    {
      // mu_ covers just the read of Consent's own state and is released before the call to
      // TypingPaused.
      std::lock_guard<std::mutex> l(mu_);
      locked_out = paused_ || (locked_ && !st_.drive_while_locked);
    }
    if (cfg_.prompts->TypingPaused(sid) || locked_out) {
      out.held_reason = "enter_dropped";
      return out;
    }
  }
  // out.sent is not set here: both callers refuse a message with neither text nor keys, so
  // something was sent before this point.
  if (auto st = cfg_.sessions->SendBytes(sid, "\r"); !st) return fail(st.error());
  return out;
}

// Checks run from the shape of the message to the session and its prompts, then to the text and
// keys, and typing starts after all of them pass. Shape and session faults return without a
// record; the prompt and control-text refusals are recorded.
base::Result<Typed> Consent::LaptopInput(const std::string& sid, const std::string& text,
                                         const std::vector<std::string>& keys, bool submit) {
  if (sid.empty() || (text.empty() && keys.empty()) || keys.size() > kMaxInputKeys)
    return base::Fail(LaptopInputError("bad_message"));
  if (text.size() > kMaxInputText) return base::Fail(LaptopInputError("too_long"));
  auto rec = cfg_.sessions->Get(sid);
  if (!rec || rec->Finished()) return base::Fail(LaptopInputError("unknown_session"));
  // Read before the pending check, so that a prompt arriving from here on makes the value differ
  // by the time TypeIntoAs compares it.
  uint64_t gen = cfg_.prompts->PromptGen(sid);
  if (!cfg_.prompts->PendingPrompts(sid).empty() || rec->state == "needs_you") {
    Rec("typed", "laptop", sid, "", 0, "refused", "prompt_pending");
    // An open prompt is returned as a normal result with sent false, not as an error as the other
    // refusals are.
    return Typed{false, "prompt_pending"};
  }
  if (HasControl(text)) {
    Rec("typed", "laptop", sid, "", 0, "refused", "control_text");
    return base::Fail(LaptopInputError("control_text"));
  }
  std::vector<std::string> bytes;
  // The count is in bytes and includes the keys: "ls" with tab is 3, and "up" alone is 3 because
  // its sequence has three bytes. The Enter of a submit is not counted.
  int64_t count = static_cast<int64_t>(text.size());
  for (const auto& k : keys) {
    // Keys follow the text with no pause, so an enter here would skip the settle delay and the
    // prompt recheck. With text, submit is the way to send it.
    if (k == "enter" && !text.empty()) return base::Fail(LaptopInputError("bad_message"));
    auto b = KeyBytes(k);
    if (!b) return base::Fail(LaptopInputError("bad_message"));
    count += static_cast<int64_t>(b->size());
    bytes.push_back(std::move(*b));
  }
  auto typed = TypeIntoAs(sid, gen, text, bytes, submit, true);
  // Whatever made the send fail, the caller is told that the session is unknown.
  if (!typed) return base::Fail(LaptopInputError("unknown_session"));
  Rec("typed", "laptop", sid, "", count, "ok", typed->held_reason);
  // An input typed in full leaves the line clean of whatever a release left on it.
  if (typed->sent && typed->held_reason.empty()) {
    if (auto q = Releases()) q->LineClean(sid);
  }
  return *typed;
}

}  // namespace quiv::consent

// ---- phone typing and prompt answers

namespace quiv::consent {
namespace {

using json = nlohmann::json;

// An empty string passes, so callers check the length as well.
bool IsHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string LowerHex(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// CRYPTO_memcmp needs equal lengths, hence the size test first; its time does not depend on where
// the contents differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Takes 1 to 128 characters. The allowed set has no newline or NUL, which VerifyAction would
// reject in a signed field.
bool GoodPendingID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':')
      return false;
  }
  return true;
}

// A deny's note as draft text is cleaned: tabs and line breaks become spaces, other control
// characters go, white space around is trimmed.
std::string CleanNote(const std::string& note) {
  std::string out;
  // Repairing the encoding first lets the loop treat C2 and the byte after it as one character.
  std::string valid = base::ToValidUtf8(note);
  for (size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // Skips the second byte of the pair as well; left in, it would be a stray continuation byte.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Trims the ends only: a newline, "fix", a tab, "it" and a newline become "fix it", while runs
  // of spaces inside the note stay. A note of nothing but spaces becomes empty.
  auto b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  auto e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

struct InputMsg {
  std::string t, id, sid, text, pending_id, digest;
  std::vector<std::string> keys;
  bool submit = false, secret = false;
};

// id_out is filled before the other fields are checked, so a refusal for a wrongly typed field can
// still name the request. An unknown key fails earlier and leaves it empty.
std::optional<InputMsg> DecodeInput(const std::string& body, std::string* id_out) {
  auto v = StrictObject(body, {"t", "id", "sid", "text", "keys", "submit", "pending_id", "digest", "secret"});
  if (!v) return std::nullopt;
  InputMsg m;
  (void)GetStr(*v, "id", id_out);
  if (!GetStr(*v, "t", &m.t) || !GetStr(*v, "id", &m.id) || !GetStr(*v, "sid", &m.sid) ||
      !GetStr(*v, "text", &m.text) || !GetStrList(*v, "keys", &m.keys) || !GetBool(*v, "submit", &m.submit) ||
      !GetStr(*v, "pending_id", &m.pending_id) || !GetStr(*v, "digest", &m.digest) ||
      !GetBool(*v, "secret", &m.secret))
    return std::nullopt;
  return m;
}

struct AnswerMsg {
  std::string t, id, pending_id, digest, decision, nonce, mac, chip_sig, note, choices_digest;
  bool answers = false;  // present and not null
  bool has_choice = false;
  int64_t choice = 0;
};

// Absent fields keep their defaults, and the length checks then catch the required ones: a missing
// digest has size 0, not 64. What passes has a shape that fits its decision, so OnAnswer need not
// check ranges again.
std::optional<AnswerMsg> DecodeAnswer(const std::string& body) {
  auto v = StrictObject(body, {"t", "id", "pending_id", "digest", "decision", "nonce", "mac", "chip_sig",
                               "note", "answers", "choice", "choices_digest"});
  if (!v) return std::nullopt;
  AnswerMsg m;
  if (!GetStr(*v, "t", &m.t) || !GetStr(*v, "id", &m.id) || !GetStr(*v, "pending_id", &m.pending_id) ||
      !GetStr(*v, "digest", &m.digest) || !GetStr(*v, "decision", &m.decision) ||
      !GetStr(*v, "nonce", &m.nonce) || !GetStr(*v, "mac", &m.mac) || !GetStr(*v, "chip_sig", &m.chip_sig) ||
      !GetStr(*v, "note", &m.note) || !GetStr(*v, "choices_digest", &m.choices_digest) ||
      !GetInt(*v, "choice", &m.choice, &m.has_choice))
    return std::nullopt;
  // Only the presence of answers is kept. An allow or deny carrying it decodes, and OnAnswer
  // refuses it as laptop_only after the proof and the gate.
  if (auto it = v->find("answers"); it != v->end() && !it->is_null()) m.answers = true;
  if (!GoodPendingID(m.pending_id) || m.digest.size() != 64 || !IsHex(m.digest) || !GoodNonce(m.nonce) ||
      m.mac.size() != 64 || !IsHex(m.mac) || m.note.size() > 2000)
    return std::nullopt;
  if (!m.chip_sig.empty() && (m.chip_sig.size() != 128 || !IsHex(m.chip_sig))) return std::nullopt;
  if (m.decision == "choice") {
    // The choice is later typed as a single digit, so it must stay within 1 to 8. A choice also
    // needs the chip signature and the digest of the list it was picked from.
    if (!m.has_choice || m.choice < 1 || m.choice > 8 || m.choices_digest.size() != 64 ||
        !IsHex(m.choices_digest) || m.chip_sig.empty() || !m.note.empty() || m.answers)
      return std::nullopt;
  } else if (m.decision == "allow" || m.decision == "deny") {
    if (m.has_choice || !m.choices_digest.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return m;
}

// The label and fields an answer's MAC covers.
std::pair<std::string, std::vector<std::string>> Proof(const AnswerMsg& m) {
  if (m.decision == "choice")
    return {
        "approval.choice",
        {m.pending_id, LowerHex(m.digest), LowerHex(m.choices_digest), std::to_string(m.choice), m.nonce}};
  // The empty last field still counts: ActionText joins it in, so the signed text ends with a
  // newline and the phone must build it the same way.
  return {"approval", {m.pending_id, LowerHex(m.digest), m.decision, m.nonce, ""}};
}

}  // namespace

// Without an open prompt this is free typing through TypeIntoAs. With one open, just two lone keys
// get through: "1", bound to the prompt, and "esc".
void Consent::OnInput(const std::shared_ptr<ConsentPhone>& ph, const std::string& body,
                      const std::string& type) {
  std::string id;
  auto m = DecodeInput(body, &id);
  if (!m || m->sid.empty() || (m->text.empty() && m->keys.empty()) || m->keys.size() > kMaxInputKeys)
    return Refuse(ph, id, type, "bad_message");
  const std::string dev = ph->DeviceID();
  auto refuse = [&](const std::string& why) {
    Rec("typed", "phone", m->sid, dev, 0, "refused", why);
    Refuse(ph, m->id, type, why);
  };
  // An "input" message gets its own result frame, while the wb types get the same members inside a
  // wb.reply.
  auto reply = [&](const Typed& t) {
    if (type == "input") {
      json f = {{"t", "input.result"}, {"id", m->id}, {"sent", t.sent}};
      if (!t.held_reason.empty()) f["held_reason"] = t.held_reason;
      return SendTo(ph, f);
    }
    json r = {{"sent", t.sent}};
    if (!t.held_reason.empty()) r["held_reason"] = t.held_reason;
    PhoneReply(ph, m->id, r);
  };
  if (m->text.size() > kMaxInputText) return refuse("too_long");
  // The gate comes before the session lookup, so a phone that fails it gets the gate's reason
  // whether or not the session exists.
  if (auto why = Gate(ph, GateKind::kAct); !why.empty()) return refuse(why);
  auto rec = cfg_.sessions->Get(m->sid);
  if (!rec || rec->Finished()) return refuse("unknown_session");
  if (cfg_.prompts->TypingPaused(m->sid)) return refuse("tainted");
  if (rec->kind == "claude" && rec->state == "running") return refuse("session_starting");
  uint64_t gen = cfg_.prompts->PromptGen(m->sid);
  auto pending = cfg_.prompts->PendingPrompts(m->sid);
  if (pending.empty()) {
    // The session can say it needs someone while no prompt is listed; typing is still refused
    // then.
    if (rec->state == "needs_you") return refuse(rec->needs == "trust" ? "laptop_only" : "prompt_pending");
    if (HasControl(m->text)) return refuse("control_text");
    std::vector<std::string> bytes;
    int64_t count = static_cast<int64_t>(m->text.size());
    for (const auto& k : m->keys) {
      if (k == "enter" && !m->text.empty()) return refuse("bad_message");
      auto b = KeyBytes(k);
      if (!b) return refuse("bad_message");
      // From a phone, shift_tab is accepted only for a session the phone created or one that has a
      // seat.
      if (k == "shift_tab" && rec->created_by != "phone" && !rec->seat) return refuse("mode_refused");
      count += static_cast<int64_t>(b->size());
      bytes.push_back(std::move(*b));
    }
    auto typed = TypeIntoAs(m->sid, gen, m->text, bytes, m->submit, false);
    if (!typed) return refuse("unknown_session");
    Bump(dev, count);
    Rec("typed", "phone", m->sid, dev, count, "ok", typed->held_reason);
    return reply(*typed);
  }
  if (!m->text.empty() || m->keys.size() != 1) return refuse("prompt_pending");
  for (const auto& p : pending)
    if (p.held) return refuse("prompt_pending");
  const std::string& key = m->keys[0];
  if (key == "1") {
    if (pending.size() != 1 || pending[0].needs != "permission") return refuse("laptop_only");
    // The key must name the prompt and carry its digest, so a "1" meant for an earlier prompt
    // cannot answer the one showing now.
    if (m->pending_id != pending[0].pending_id || m->digest.empty()) return refuse("bind_required");
    if (!SameText(m->digest, pending[0].digest)) return refuse("changed");
    if (!cfg_.sessions->SendBytes(m->sid, "1")) return refuse("unknown_session");
    Rec("answered", "phone", m->sid, dev, 1, "ok", "key");
    return reply(Typed{true, ""});
  }
  // Escape needs no pending_id or digest; it is the same byte OnAnswer sends to deny a dialog.
  if (key == "esc") {
    if (!cfg_.sessions->SendBytes(m->sid, "\x1b")) return refuse("unknown_session");
    Rec("answered", "phone", m->sid, dev, 1, "ok", "esc");
    return reply(Typed{true, ""});
  }
  refuse("prompt_pending");
}

// The order is shape, proof, gate, prompt lookup, digest, nonce, then the action. The later steps
// rely on the earlier ones, so a new check that should not cost the phone its nonce belongs before
// SpendLocked.
void Consent::OnAnswer(const std::shared_ptr<ConsentPhone>& ph, const std::string& body) {
  auto m = DecodeAnswer(body);
  if (!m) {
    std::string id = LooseID(body);
    if (id.size() > kMaxReplyID) id.clear();
    return WbReplyErr(ph, id, "bad_message");
  }
  const std::string dev = ph->DeviceID();
  // Stays empty until the prompt is found, so refusals before that are recorded without a session.
  std::string sid;
  auto refuse = [&](const std::string& why) {
    Rec("answered", "phone", sid, dev, 0, "refused", why);
    WbReplyErr(ph, m->id, why);
  };
  auto ok = [&](const std::string& how) {
    Rec("answered", "phone", sid, dev, 1, "ok", how);
    PhoneReply(ph, m->id, json::object());
  };
  auto [label, fields] = Proof(*m);
  // A deny may come with the MAC alone; allow and choice also need the chip signature.
  if (auto why = VerifyAction(ph, label, fields, m->mac, m->chip_sig, m->decision != "deny"); !why.empty())
    return refuse(why);
  if (auto why = m->chip_sig.empty() ? Gate(ph, GateKind::kAnswer) : GateProved(ph, GateKind::kAnswer);
      !why.empty())
    return refuse(why);
  if (m->answers) return refuse("laptop_only");
  auto looked = cfg_.prompts->PendingByID(m->pending_id);
  if (!looked.second) return refuse("unknown_pending");
  const workbench::Approval p = std::move(looked.first);
  sid = p.sid;
  if (!SameText(LowerHex(m->digest), LowerHex(p.digest))) return refuse("changed");
  bool fresh;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Spent once the answer is known to fit the prompt and before it acts, so a repeat ends as
    // replayed. A refusal further down still uses the nonce up, and the next try needs a new one.
    fresh = SpendLocked(devs_[dev], m->nonce);
  }
  if (!fresh) return refuse("replayed");
  // Asks for the list again instead of trusting the copy in p, because prompts can open or close
  // while this runs.
  auto only_this = [&] {
    auto now = cfg_.prompts->PendingPrompts(p.sid);
    return now.size() == 1 && now[0].pending_id == p.pending_id;
  };
  if (m->decision == "choice") {
    // chooseHeld
    if ((p.needs != "question" && p.needs != "plan") || p.held || p.choices_digest.empty())
      return refuse("laptop_only");
    if (!SameText(LowerHex(m->choices_digest), LowerHex(p.choices_digest))) {
      refuse("changed");
      return cfg_.prompts->RefreshChoices(p.pending_id);
    }
    bool known = false;
    for (const auto& c : p.choices)
      if (c.n == m->choice) known = true;
    if (!known) return refuse("bad_message");
    auto changed = [&] {
      refuse("changed");
      cfg_.prompts->RefreshChoices(p.pending_id);
    };
    if (!only_this()) return changed();
    // The choices are read afresh just before the digit is typed: if the list changed, the same
    // number could mean another option.
    auto [now_digest, read] = cfg_.prompts->ChoicesNow(p.pending_id);
    if (!read || !SameText(LowerHex(now_digest), LowerHex(p.choices_digest))) return changed();
    // The dialog is taken before the key is sent, and a failed take ends here, so an answer that
    // lost the dialog types nothing.
    if (!cfg_.prompts->TakeDialog(p.pending_id)) return refuse("unknown_pending");
    // Choice 3 becomes the character "3"; the 1 to 8 range from DecodeAnswer keeps this to one
    // digit.
    if (!cfg_.sessions->SendBytes(p.sid, std::string(1, static_cast<char>('0' + m->choice))))
      return refuse("unknown_session");
    return ok("choice");
  }
  if (m->decision == "deny") {
    // denyHeld
    if (p.held) {
      if (!cfg_.prompts->Deny(p.pending_id, CleanNote(m->note), "phone")) return refuse("unknown_pending");
      return PhoneReply(ph, m->id, json::object());
    }
    if (!cfg_.prompts->DialogShowing(p.sid)) return refuse("changed");
    if (!cfg_.prompts->TakeDialog(p.pending_id)) return refuse("unknown_pending");
    if (!cfg_.sessions->SendBytes(p.sid, "\x1b")) return refuse("unknown_session");
    return ok("esc");
  }
  if (p.held) {
    if (p.needs == "trust" || p.needs == "question" || p.needs == "alarm") return refuse("laptop_only");
    auto st = cfg_.prompts->Approve(p.pending_id, p.digest, "phone");
    if (!st) {
      // The reason is picked by the wording of the error, so a change to those phrases in Approve
      // must be made here too, or the phone gets not_held instead.
      std::string e = st.error().Text();
      if (e.find("no such pending prompt") != std::string::npos) return refuse("unknown_pending");
      if (e.find("the answer is not for what is held") != std::string::npos) return refuse("changed");
      return refuse("not_held");
    }
    return PhoneReply(ph, m->id, json::object());
  }
  // A typed "1" goes to whatever the session shows, so it is sent only for a permission prompt
  // that is the sole one pending.
  if (p.needs != "permission" || !only_this()) return refuse("laptop_only");
  if (!cfg_.prompts->DialogShowing(p.sid)) return refuse("changed");
  if (!cfg_.prompts->TakeDialog(p.pending_id)) return refuse("unknown_pending");
  if (!cfg_.sessions->SendBytes(p.sid, "1")) return refuse("unknown_session");
  ok("key");
}

}  // namespace quiv::consent
