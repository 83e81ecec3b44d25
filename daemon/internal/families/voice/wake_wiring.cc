// The wake phrase's wiring: the manager over the settings store, the trigger that runs a wake turn
// as a talk of the voice engine, the rewrite that takes the phrase off its transcript, and the six
// wake.* methods.
#include "internal/core/node.h"
#include "internal/families/voice/voice_family.h"
#include "internal/rpc/error.h"
#include "internal/store/store.h"

namespace quiv::families {

namespace m = nodeapi::method;

namespace {

// Adapts the shared settings store to the interface the wake manager expects. Invalid lets the
// manager tell a value the store refused from other store errors without knowing the store's own
// error codes.
class SettingsWake final : public wake::Store {
 public:
  explicit SettingsWake(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  wake::Choice Wake() override {
    store::WakeChoice c = s_->Wake();
    return {c.enabled, c.phrase};
  }
  base::Status SetWake(std::optional<bool> enabled, std::optional<std::string> phrase) override {
    return s_->SetWake(enabled, std::move(phrase));
  }
  bool Invalid(const base::Error& e) override { return e.Is(store::kErrInvalidValue); }

 private:
  std::shared_ptr<store::Store> s_;
};

// Turns an error from the manager's Set into the local API's problem. The two wake errors are
// matched first, and whatever is left is treated as a store error.
base::Error WakeErr(const base::Error& e) {
  if (e.Is(wake::kErrNotAvailable))
    return rpc::MakeFail("not_available_yet", "the wake word is not available in this build").ToBase();
  if (e.Is(wake::kErrPhrase))
    return rpc::MakeInvalidParams(
               "the wake word listens for English words: 4 to 40 letters and spaces, nothing too common, "
               "that "
               "the model can say")
        .ToBase();
  return core::Node::StoreErr(e);
}

}  // namespace

// Starts a talk for a heard phrase and remembers its id, so that Rewrite and WakeTalkState can
// tell this talk from the others. mu_ is held only around the field writes: it is not recursive,
// and an engine callback on this thread that reached Current or Clear would lock it again.
base::Status WakeTrigger::Wake(const std::string& phrase, clock::Duration) {
  auto f = family_.lock();
  if (!f || !f->Engine()) return rpc::Fail("not_available_yet", "voice is not wired in this build");
  {
    // The phrase is stored before the talk starts, so it is in place by the time id_ lets Rewrite
    // match the talk.
    std::lock_guard<std::mutex> l(mu_);
    phrase_ = phrase;
  }
  if (auto n = f->node_.lock()) n->IdleVoice();
  auto started = f->Engine()->Start(std::nullopt);
  if (!started) return base::Fail(started.error());
  {
    std::lock_guard<std::mutex> l(mu_);
    id_ = started->talk_id;
  }
  // A talk can end before its id is stored above, and WakeTalkState then finds nothing to clear.
  // This check catches that case; Clear succeeds for one caller only, so TurnEnded runs once even
  // when the event arrives at the same moment.
  if (f->Engine()->State() == "idle" && Clear(started->talk_id)) f->WakeManager()->TurnEnded();
  return {};
}

void WakeTrigger::SpeechEnd(const std::string& reason) {
  auto f = family_.lock();
  std::string id = Current().first;
  if (!f || id.empty()) return;
  // These three reasons stop the talk with what was said so far; another reason cancels it.
  // Without a wake talk in progress the call has returned above.
  if (reason == "max" || reason == "paused" || reason == "silence") {
    (void)f->Engine()->Stop(id, true);
  } else {
    (void)f->Engine()->Cancel(id);
  }
}

std::pair<std::string, std::string> WakeTrigger::Current() {
  std::lock_guard<std::mutex> l(mu_);
  return {id_, phrase_};
}

// Compares and clears under one lock, which makes the return value a claim on ending the turn.
// With id_ "t1", Clear("t0") is false, the first Clear("t1") is true and a second one is false.
bool WakeTrigger::Clear(const std::string& talk_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (id_.empty() || talk_id != id_) return false;
  id_.clear();
  return true;
}

void VoiceFamily::EnableWake() {
  if (!o_.settings) return;
  // weak_from_this needs the family to be owned by a shared_ptr already, so this cannot run from
  // the constructor.
  trig_ = std::make_shared<WakeTrigger>(weak_from_this());
  bundle_ok_ = wake::BundleOK(o_.wake_dir);
  wake::Options wo;
  wo.store = std::make_shared<SettingsWake>(o_.settings);
  wo.trigger = trig_;
  wo.clock = o_.clock;
  // The answer is taken once and captured by value, so bundle_ok_ and mic_ must be set before this
  // point for the manager to see them.
  bool can = WakeListens();
  wo.available = [can] { return can; };
  // Held weakly so the manager does not keep the node alive; events after the node is gone are
  // dropped.
  std::weak_ptr<core::Node> node = node_;
  wo.emit = [node](std::string_view event, std::string json) {
    if (auto n = node.lock()) n->EmitRaw(event, std::move(json));
  };
  wake_ = wake::Manager::New(std::move(wo));
}

// Listening needs the shell's microphone and a complete wake model.
bool VoiceFamily::WakeListens() const { return bundle_ok_ && mic_ != nullptr; }

// The talks' cloud mode and reading aloud come with the family; the local mode where its engine can
// run here (the same check LocalReady makes first); the wake word where the wake manager can listen.
void VoiceFamily::AddFeatures(std::vector<std::string>& f) {
  f.push_back("talk.sarvam");
  f.push_back("speak");
  if (local_->Available()) f.push_back("talk.local");
  if (wake_ && WakeListens()) f.push_back("wake");
}

// Ends the wake turn when its talk reaches one of four final states. Other states, events that do
// not decode and talks the wake word did not start are ignored.
void VoiceFamily::WakeTalkState(const std::string& event_json) {
  if (!trig_ || !wake_) return;
  nodeapi::EventDataTalkState ev;
  if (!nodeapi::Decode(event_json, &ev, nodeapi::DecodeMode::kLenient)) return;
  const std::string_view st = ev.state.str();
  if (st != "sent" && st != "empty" && st != "failed" && st != "cancelled") return;
  if (trig_->Clear(ev.talk_id)) wake_->TurnEnded();
}

// Changes only the transcript of the current wake talk. It relies on id_ still being held, so it
// has to run before that talk's final state reaches WakeTalkState. An empty result means the words
// were a canvas request, whether or not the canvas opened.
std::string VoiceFamily::Rewrite(const std::string& talk_id, const std::string& text) {
  if (!trig_) return text;
  auto [id, phrase] = trig_->Current();
  if (id.empty() || talk_id != id) return text;
  auto n = node_.lock();
  if (n) n->IdleVoice();
  std::string rest = wake::StripPhrase(text, phrase);
  if (!wake::IsShowMe(rest)) return rest;
  // The canvas opens only while the wake word is listening; the words never reach the Companion.
  if (n && wake_ && wake_->Get().state == "listening") {
    n->IdleOpened();
    nodeapi::EventDataImmersiveOpen ev;
    ev.entry = "voice";
    n->Emit<nodeapi::event::ImmersiveOpen>(ev);
  }
  return "";
}

void VoiceFamily::NoteWakeShell(std::uint64_t client) {
  std::lock_guard<std::mutex> l(shell_mu_);
  wake_shell_ = client;
}

// Pauses listening when the client that last sent a report or a detection disconnects. If client 7
// reports and client 9 then detects, losing 7 changes nothing and losing 9 pauses. Zero stands for
// no shell.
void VoiceFamily::WakeShellGone(std::uint64_t client) {
  if (!wake_) return;
  {
    std::lock_guard<std::mutex> l(shell_mu_);
    if (client == 0 || client != wake_shell_) return;
    wake_shell_ = 0;
  }
  // Called after shell_mu_ is released, so the manager never runs under that lock.
  wake_->Report("paused", std::string("engine"));
}

core::Out<m::WakeGet> VoiceFamily::WakeGet(rpc::Call&, nodeapi::WakeGetParams&) { return wake_->Get(); }

core::Out<m::WakeReport> VoiceFamily::WakeReport(rpc::Call& c, nodeapi::WakeReportParams& p) {
  // The contract refuses this first; the check stays for callers inside the daemon.
  if (p.state == "paused" && !p.reason) return rpc::InvalidParams("a paused report says why");
  NoteWakeShell(c.Client().id);
  std::optional<std::string> reason;
  if (p.reason) reason = std::string(p.reason->str());
  wake_->Report(std::string(p.state.str()), reason);
  return nodeapi::WakeReportResult{};
}

core::Out<m::WakeDetected> VoiceFamily::WakeDetected(rpc::Call& c, nodeapi::WakeDetectedParams& p) {
  NoteWakeShell(c.Client().id);
  auto st = wake_->Heard(p.phrase);
  if (!st) {
    if (st.error().Is(wake::kErrNotListening))
      return rpc::Fail("invalid_state", "the wake word is not listening");
    if (st.error().Is(wake::kErrBusy)) return rpc::Fail("busy", "a turn is already running");
    // Errors other than these two pass through unchanged.
    return tl::unexpected(st.error());
  }
  return nodeapi::WakeDetectedResult{};
}

core::Out<m::WakeSpeechEnd> VoiceFamily::WakeSpeechEnd(rpc::Call&, nodeapi::WakeSpeechEndParams& p) {
  wake_->SpeechEnd(std::string(p.reason.str()));
  return nodeapi::WakeSpeechEndResult{};
}

core::Out<m::WakePhraseRejected> VoiceFamily::WakePhraseRejected(rpc::Call&,
                                                                 nodeapi::WakePhraseRejectedParams& p) {
  wake_->PhraseRejected(p.phrase);
  return nodeapi::WakePhraseRejectedResult{};
}

core::Out<m::WakeSet> VoiceFamily::WakeSet(rpc::Call&, nodeapi::WakeSetParams& p) {
  std::optional<std::string> phrase;
  if (p.phrase) phrase = *p.phrase;
  auto s = wake_->Set(p.enabled, phrase);
  if (!s) return tl::unexpected(WakeErr(s.error()));
  return *s;
}

}  // namespace quiv::families
