/*
 * Keeps the media of one call at a time in step with the daemon's view of that call and carries
 * signals between the two. Daemon events build the call record; when the call is connecting or
 * active, held here and allowed, a worker task makes the media. From then on the media's
 * descriptions, candidates and events come back as worker tasks that seal and send or report,
 * while the peer's envelopes are opened by the daemon and applied to the media. mu_ guards the
 * record and is released before daemon requests and reports. Every start gets a new generation
 * number, and work that carries an old one is dropped.
 */
#include "internal/callrtc/driver.h"

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/callrtc/sdp.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::callrtc {

namespace {

using json = nlohmann::json;
namespace method = nodeapi::method;
namespace event = nodeapi::event;

// An answer that came, but whose record does not read.
bool Unreadable(const base::Error& e) { return e.Is(nodeclient::kErrBadResult); }

// Trims blanks and lowers the case so that ids from different sources compare equal: " AB12\n"
// becomes "ab12". A string of blanks gives "", which the event handlers take as no call.
std::string CallIDOf(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  std::string out(s.substr(a, b - a + 1));
  // tolower is undefined for a negative value other than EOF, so a plain char has to pass through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A call id in the log: its first 8 characters, never the whole id.
std::string Short(const std::string& id) { return id.substr(0, 8); }

// The a=mid value of each m-line of a description, in order ("" where there is none).
std::vector<std::string> Mids(const std::string& sdp) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    // The last line may lack its newline; it then runs to the end of the text.
    if (end == std::string::npos) end = sdp.size();
    std::string_view line(sdp.data() + at, end - at);
    // SDP lines end in CRLF. With the '\r' left on, a mid would be stored as "0\r" and match
    // nothing the peer names.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Each m-line opens its own slot, so the index in the result is the m-line index even when an
    // m-line has no mid.
    if (line.starts_with("m=")) out.emplace_back();
    // A mid line ahead of the first m-line has no slot and is skipped. For "m=audio ...",
    // "a=mid:0", "m=video ..." the result is {"0", ""}.
    if (line.starts_with("a=mid:") && !out.empty()) out.back() = std::string(line.substr(6));
    at = end + 1;
  }
  return out;
}

}  // namespace

namespace {
// A signal that came before the media started, and whether the call was still ringing then.
struct Early {
  std::string envelope;
  bool ringing = false;
};
}  // namespace

// The record of the current call. The one in call_ is read and changed under mu_; loose copies
// serve as snapshots for Report and carry just the fields it shows.
struct Driver::Call {
  // daemon_state is the daemon's word on the call and decides when media may start; state further
  // down is the media's own progress.
  std::string id, peer, role, daemon_state;
  // 0 before the media starts and again once it is stopped, so no task of a past start matches.
  uint64_t gen = 0;
  // started is not cleared when the media stops, so a call that is over cannot start a second time
  // under the same record.
  bool started = false, over = false;
  std::shared_ptr<Media> media;
  std::deque<Early> early;  // opened in order once the media started
  // local_sent and remote_set open the two candidate queues below; the dropped flags keep a
  // repeated event to one log line and one note per call.
  bool local_sent = false, remote_set = false, ice_dropped = false, verb_dropped = false;
  bool unreachable_noted = false;  // a friend's candidate at an address no peer has was dropped
  int remote_audio = -1;           // the audio m-line of the friend's description once set
  // Candidates with their m-line index, waiting for this side's description to leave (local) or
  // for the friend's to be set (remote).
  std::vector<std::pair<int, std::string>> local_ice, remote_ice;
  std::vector<std::string> local_mids, remote_mids;
  // Runs from "starting" through "connecting" to "connected", may fall back to "connecting" on a
  // loss, and ends as "stopped" or "failed".
  std::string state = "starting", cause, input;
  bool muted = false, peer_muted = false;
  clock::Time began{};
  // Milliseconds from began to the first such event; -1 means it has not happened, and the value
  // is then left out of notes.
  int64_t ice_ms = -1, dtls_ms = -1;
  std::shared_ptr<clock::Timer> media_timer, lost_timer;
};

namespace {
// What Report shows of a call, taken under the mutex so it is told outside it.
Driver::Call ReportOf(const Driver::Call& c) {
  // Copies just the fields Report reads; role, timers, queues and the media pointer stay at their
  // defaults, so a snapshot does not keep the media alive.
  Driver::Call r;
  r.id = c.id;
  r.state = c.state;
  r.cause = c.cause;
  r.muted = c.muted;
  r.peer_muted = c.peer_muted;
  r.input = c.input;
  return r;
}

// A signal to the call's peer: whose call, to whom, from which side, and what it is.
nodeapi::CallSealParams PeerSignal(const Driver::Call& c, std::string_view kind) {
  // Reads the live record, so mu_ must be held. The caller adds what the kind needs, such as the
  // description or the candidate, after releasing it.
  nodeapi::CallSealParams p;
  p.call_id = c.id;
  p.peer_id = c.peer;
  p.role = c.role;
  p.kind = kind;
  return p;
}

// Lets the driver treat a Session as Media by forwarding each call; the one thing it adds is the
// name shown for the input.
class SessionAdapter final : public Media {
 public:
  SessionAdapter(std::unique_ptr<Session> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  void Offer() override { s_->Offer(); }
  base::Status SetRemote(const std::string& type, const std::string& sdp) override {
    return s_->SetRemote(type, sdp);
  }
  void AddCandidate(int mline, const std::string& cand) override { s_->AddCandidate(mline, cand); }
  void Mute(bool on) override { s_->Mute(on); }
  void Stop() override { s_->Stop(); }
  // The name is given just while the session has an input. The driver reads "" as a missing
  // microphone.
  std::string Input() const override { return s_->Input().empty() ? "" : name_; }

 private:
  std::unique_ptr<Session> s_;
  std::string name_;
};
}  // namespace

// Both callbacks are copied into the factory and asked again for each call's media, so a changed
// setting applies from the next call on.
MediaFactory SessionMediaFrom(std::function<SessionConfig()> config, std::function<std::string()> input) {
  return [config, input](MediaHooks h) -> base::Result<std::unique_ptr<Media>> {
    SessionConfig sc = config ? config() : SessionConfig{};
    // Set after config() has run, so the driver's hooks replace whatever the configuration put
    // there.
    sc.on_local = std::move(h.on_local);
    sc.on_candidate = std::move(h.on_candidate);
    sc.on_event = std::move(h.on_event);
    auto s = Session::Start(std::move(sc));
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<Media>(
        new SessionAdapter(std::move(*s), input ? input() : std::string("default")));
  };
}

// The pair from microphone() is the device to open and the name to show; the first goes to the
// session, the second to the reports.
MediaFactory SessionMedia(std::function<std::pair<std::string, std::string>()> microphone,
                          std::vector<std::string> local_ips, std::function<void(const std::string&)> log) {
  auto pick = [microphone] {
    std::pair<std::string, std::string> mic =
        microphone ? microphone() : std::pair<std::string, std::string>{};
    // The shown name must not be empty, since an empty input means no microphone: ("mic1", "")
    // shows "mic1" and ("", "") shows "default".
    if (mic.second.empty()) mic.second = mic.first.empty() ? "default" : mic.first;
    return mic;
  };
  return SessionMediaFrom(
      [pick, local_ips, log] {
        SessionConfig sc;
        sc.microphone = pick().first;
        sc.local_ips = local_ips;
        sc.log = log;
        return sc;
      },
      [pick] { return pick().second; });
}

// reaper_ is built from c_, as the parameter has been moved from by then; c_ must therefore stay
// declared before reaper_.
Driver::Driver(Config c) : c_(std::move(c)), reaper_(c_.reaper) {
  if (!c_.clock) c_.clock = clock::Real();
  worker_ = std::make_shared<clock::Sequence>(c_.executor ? c_.executor : clock::DefaultExecutor());
  // Gives the driver an event source of its own, so that OnEvent reaches the same handlers as a
  // source passed to Listen.
  Listen(own_events_);
}

// Ends media in two steps: muted at once on the calling thread, then stopped on the reaper, whose
// task shares ownership until Stop returns. Null is accepted because a call may be stopped before
// its media was made. Call it without mu_.
void Driver::Retire(std::shared_ptr<Media> media) {
  if (!media) return;
  media->Mute(true);
  reaper_.Stop([media] { media->Stop(); });
}

Driver::~Driver() { Close(); }

// Queues work for the worker, which is where daemon requests are made so that event handlers do
// not wait for them. After Close nothing more is queued. It locks mu_, so the caller must not hold
// it.
void Driver::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
  }
  // A task still queued when the driver closes finds it gone and does nothing.
  worker_->Post([alive = alive_, fn = std::move(fn)] {
    // Held for the whole task, which is how Close can wait for a running one. A task must
    // therefore not close the driver itself, as it would lock this mutex twice.
    std::lock_guard<std::mutex> l(alive->mu);
    if (alive->on) fn();
  });
}

// Some callers hold mu_ here, StartOnWorker and OnSignal among them, so the log callback must not
// call back into a method that locks it.
void Driver::Log(const std::string& line) const {
  if (c_.log) c_.log(line);
}

// Makes one request to the daemon with kCallTimeout as its limit. The calling thread waits for the
// answer, so mu_ must not be held.
template <class M>
base::Result<typename M::Result> Driver::Rpc(const typename M::Params& params) {
  if (!c_.caller) return base::Fail(nodelink::kErrNotReachable);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kCallTimeout);
  return c_.caller->Call<M>(ctx, params);
}

// Tells the daemon a word about the call. fields_json is "" or the text of a JSON object, whose
// values are passed on as raw JSON: {"ice_ms":120} gives the field ice_ms the text 120. The result
// is ignored, so a lost note does not disturb the call.
void Driver::Note(const std::string& call_id, const std::string& word, const std::string& fields_json) {
  nodeapi::CallNoteParams p;
  p.call_id = call_id;
  p.word = word;
  if (!fields_json.empty()) {
    const json fields = json::parse(fields_json);
    for (const auto& [k, v] : fields.items()) p.fields[k] = nodeapi::RawJson{v.dump()};
  }
  (void)Rpc<method::CallNote>(p);
}

// Has the daemon seal a signal, then hands the envelope back to it for sending. Returns false,
// with the reason logged, when either step fails; a false return leaves the call itself as it is.
bool Driver::SealAndSend(const std::string& call_id, const nodeapi::CallSealParams& params) {
  auto sealed = Rpc<method::CallSeal>(params);
  const std::string& kind = params.kind.str();
  if (!sealed && !Unreadable(sealed.error())) {
    const auto* ce = sealed.error().As<nodelink::CallError>();
    Log("callrtc: a " + kind + " could not be sealed (" + (ce ? ce->reason : std::string("unreachable")) +
        ") (call " + Short(call_id) + ")");
    return false;
  }
  // An answer to the seal request that does not read ends up here as an empty envelope, so it is
  // logged as such and nothing is sent.
  const std::string envelope = sealed ? sealed->envelope : std::string();
  if (envelope.empty()) {
    Log("callrtc: the daemon sealed no envelope for a " + kind + " (call " + Short(call_id) + ")");
    return false;
  }
  auto sent = Rpc<method::CallSend>({.call_id = call_id, .envelope = envelope});
  // The envelope is all the seal step needs to read, but nothing is read from this answer: one
  // that came and does not read still counts as sent.
  if (!sent && !Unreadable(sent.error())) {
    const auto* ce = sent.error().As<nodelink::CallError>();
    Log("callrtc: a " + kind + " did not leave (" + (ce ? ce->reason : std::string("unreachable")) +
        ") (call " + Short(call_id) + ")");
    return false;
  }
  return true;
}

// --- reports ---

void Driver::Report(const Call& c) {
  // Expects mu_ to be free, since it locks it below; callers therefore pass a snapshot taken
  // earlier under the mutex.
  json r = {{"call_id", c.id},
            {"state", c.state},
            {"muted", c.muted},
            {"peer_muted", c.peer_muted},
            {"input", c.input}};
  if (!c.cause.empty()) r["cause"] = c.cause;
  const std::string text = r.dump();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Kept so that Attach can repeat it to a listener that was not there when it was emitted.
    last_report_ = text;
  }
  if (c_.emit) c_.emit("node:call-media", text);
}

// Emits the latest report once more, unchanged. Before the first report there is nothing to repeat
// and it stays silent.
void Driver::Attach() {
  std::string text;
  {
    std::lock_guard<std::mutex> l(mu_);
    text = last_report_;
  }
  if (!text.empty() && c_.emit) c_.emit("node:call-media", text);
}

// --- events ---

void Driver::Listen(nodelink::Events& events) {
  // The handlers hold a bare pointer to this driver, so the source must not deliver to them once
  // the driver is gone.
  events.On<event::CallIncoming>([this](const nodeapi::EventDataCallIncoming& ev) { OnIncoming(ev); });
  events.On<event::CallState>([this](const nodeapi::EventDataCallState& ev) { OnState(ev); });
  events.On<event::CallSignal>([this](const nodeapi::EventDataCallSignal& ev) { OnSignal(ev); });
}

void Driver::OnEvent(const std::string& name, const std::string& data) { own_events_.Deliver(name, data); }

// Prepares the record while the call rings, so that signals arriving before the media have a place
// to wait. No media starts here; that takes a later state event or Allow.
void Driver::OnIncoming(const nodeapi::EventDataCallIncoming& ev) {
  if (ev.kind == nodeapi::CallKind::kGroup) return;
  const std::string id = CallIDOf(ev.call_id);
  const std::string peer = ev.from.atom_id;
  if (id.empty()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A record is replaced when it is over or belongs to another call that has not started. A
    // repeated event for the same waiting call keeps it, together with the early signals it has
    // gathered.
    if (!call_ || call_->over || (!call_->started && call_->id != id)) {
      call_ = std::make_unique<Call>();
      call_->id = id;
      call_->peer = peer;
      call_->role = nodeapi::CallRole::kCallee;
      call_->daemon_state = nodeapi::CallStateName::kRinging;
    }
  }
  Warm();
}

// Follows the daemon's state of the call: an end stops the media, any other state updates the
// record and may start it.
void Driver::OnState(const nodeapi::EventDataCallState& ev) {
  using State = nodeapi::CallStateName;
  if (ev.kind == nodeapi::CallKind::kGroup) return;
  const std::string id = CallIDOf(ev.call_id);
  const std::string& state = ev.state.str();
  if (id.empty()) return;
  const std::string peer = ev.peer.atom_id;
  const std::string& role = ev.role.str();
  if (state == State::kEnded || state == State::kEnding) {
    std::shared_ptr<Media> media;
    std::optional<Call> report;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->id != id) return;
      // A call whose media did not start, or was stopped before, goes without a report here.
      if (call_->started && !call_->over) {
        StopLocked(media, "stopped", "");
        report = ReportOf(*call_);
      }
      // On kEnding the record stays until kEnded, marked over if its media ran, so that late
      // signals for it are dropped.
      if (state == State::kEnded) call_.reset();
    }
    Retire(std::move(media));
    if (report) Report(*report);
    return;
  }
  // Asked before the lock is taken, so the callback does not run under mu_.
  const bool held = c_.holds && c_.holds(id);
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (call_ && call_->id != id) {
      // One call at a time: a call whose media runs keeps it.
      if (call_->started && !call_->over) return;
      call_.reset();
    }
    if (!call_) {
      call_ = std::make_unique<Call>();
      call_->id = id;
    }
    // An event without a peer or with an unknown role leaves what earlier events told in place.
    if (!peer.empty()) call_->peer = peer;
    if (role == nodeapi::CallRole::kCaller || role == nodeapi::CallRole::kCallee) call_->role = role;
    call_->daemon_state = state;
    if (held) MaybeStartLocked(after);
  }
  // Reporting and posting both lock mu_, so they wait until the block above has released it.
  for (auto& fn : after) fn();
}

// Starts the media if every condition holds, else changes nothing; a later event or Allow tries
// again. mu_ must be held, and the caller runs what lands in after, in order, once it is released.
void Driver::MaybeStartLocked(std::vector<std::function<void()>>& after) {
  Call* c = call_.get();
  if (!c || c->started || c->over || !allowed_ || closed_) return;
  if (c->daemon_state != nodeapi::CallStateName::kConnecting &&
      c->daemon_state != nodeapi::CallStateName::kActive)
    return;
  // Signals are sealed to the peer from this side's role, so media without both could not be
  // negotiated.
  if (c->peer.empty() || c->role.empty()) return;
  c->started = true;
  // From here on tasks and hooks carry this number, and each checks it before it touches the call.
  c->gen = ++gen_;
  c->state = "starting";
  const uint64_t gen = c->gen;
  Call snapshot;
  snapshot.id = c->id;
  snapshot.state = c->state;
  // Queued ahead of the worker task so that "starting" is reported before anything the media
  // itself leads to.
  after.push_back([this, snapshot] { Report(snapshot); });
  after.push_back([this, gen] { Post([this, gen] { StartOnWorker(gen); }); });
}

// Opens or shuts the gate for media. Shutting it stops media that runs; opening it starts a held
// call that was waiting, but does not revive one that was stopped, since that one still counts as
// started.
void Driver::Allow(bool on) {
  std::shared_ptr<Media> media;
  std::optional<Call> report;
  std::string id;
  {
    std::lock_guard<std::mutex> l(mu_);
    allowed_ = on;
    if (!on && call_ && call_->started && !call_->over) {
      StopLocked(media, "stopped", "");
      report = Call{};
      report->id = call_->id;
      report->state = call_->state;
      report->muted = call_->muted;
      report->peer_muted = call_->peer_muted;
    }
    if (on && call_ && !call_->started) id = call_->id;
  }
  // Silenced here, on the caller's thread; stopped on the reaper: the worker may be waiting on the daemon.
  Retire(std::move(media));
  if (report) Report(*report);
  if (id.empty()) return;
  const bool held = c_.holds && c_.holds(id);
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The mutex was free while holds was asked, so the call may have changed; the id is compared
    // again.
    if (held && call_ && call_->id == id) MaybeStartLocked(after);
  }
  for (auto& fn : after) fn();
}

// A lost link is just logged: media that already runs does not depend on it and goes on.
void Driver::OnLink(const std::string& state) {
  if (state != "up") Log("callrtc: the daemon link is " + state + "; a held call's media waits for the gate");
}

// Marks the call over and hands its media to the caller, who must Retire it after releasing mu_.
// mu_ must be held and call_ must be set. The record stays, so the final state can still be
// reported.
void Driver::StopLocked(std::shared_ptr<Media>& out, const std::string& state, const std::string& cause) {
  Call* c = call_.get();
  out = std::move(c->media);
  c->over = true;
  c->state = state;
  c->cause = cause;
  ++gen_;  // what the old media still says is dropped
  // If the call ran as generation 4, its gen is now 0, so a late task carrying 4 finds no match
  // and returns.
  c->gen = 0;
  for (auto* t : {&c->media_timer, &c->lost_timer}) {
    if (*t) (*t)->Stop();
    t->reset();
  }
}

// --- on the worker ---

void Driver::StartOnWorker(uint64_t gen) {
  {
    // The call may have ended between the posting of this task and its run.
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
  }
  MediaHooks h;
  // The hooks just queue tasks, so whatever thread the media calls from, the record is worked on
  // by the worker and in turn.
  h.on_local = [this, gen](const std::string& type, const std::string& sdp) {
    Post([this, gen, type, sdp] { LocalOnWorker(gen, type, sdp); });
  };
  h.on_candidate = [this, gen](int mline, const std::string& cand) {
    Post([this, gen, mline, cand] { CandidateOnWorker(gen, mline, cand); });
  };
  h.on_event = [this, gen](SessionEvent e) { Post([this, gen, e] { MediaEvent(gen, e); }); };
  // Made without mu_, so events are still handled meanwhile; that is why the generation is checked
  // again afterwards.
  base::Result<std::unique_ptr<Media>> made =
      c_.media ? c_.media(std::move(h)) : base::Fail("callrtc: no media");
  if (!made) {
    Log("callrtc: the call's media could not start: " + made.error().Text());
    Fail(gen, "sound_refused");
    return;
  }
  std::shared_ptr<Media> media(std::move(*made));
  bool offer = false;
  std::deque<Early> early;
  Call snapshot;
  bool stale = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) {
      stale = true;  // the call ended or moved on while its media was being made
    } else {
      Call& c = *call_;
      c.media = media;
      c.input = media->Input();
      // A missing microphone is reported as a cause but does not fail the call; its media goes on.
      if (c.input.empty()) c.cause = "no_microphone";
      c.began = c_.clock->Now();
      offer = c.role == "caller";
      // Nothing is added to this queue once started is set; later signals are posted as tasks and
      // so come after this one.
      early.swap(c.early);
      snapshot = Call{};
      snapshot.id = c.id;
      snapshot.state = c.state;
      snapshot.cause = c.cause;
      snapshot.input = c.input;
      Watch(gen, kMediaTimeout, "media_timeout", &c.media_timer);
      Log(std::string("callrtc: media started as the ") + (offer ? "caller" : "callee") + " (call " +
          Short(c.id) + ")");
    }
  }
  if (stale) {
    Retire(std::move(media));
    return;
  }
  Report(snapshot);
  // Comes after the record holds the media, as the answer to the offer is applied through it. The
  // callee makes no offer and waits for one.
  if (offer) media->Offer();
  // Opened within this task, ahead of signals already posted behind it, which keeps the order in
  // which they arrived.
  for (auto& e : early) OpenOnWorker(gen, std::move(e.envelope), e.ringing);
}

// Arms a timer that fails the call with the given cause unless it is connected by then. The timer
// just posts; the decision is made on the worker. A timer already in the slot is stopped first.
void Driver::Watch(uint64_t gen, std::chrono::nanoseconds d, std::string cause,
                   std::shared_ptr<clock::Timer>* slot) {
  // Under mu_.
  if (*slot) (*slot)->Stop();
  *slot = c_.clock->AfterFunc(d, [this, gen, cause] {
    Post([this, gen, cause] {
      std::string id;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Covers a timer that fired just as the connection came, or one that belongs to media
        // since stopped.
        if (!call_ || call_->gen != gen || call_->state == "connected") return;
        id = call_->id;
      }
      Log("callrtc: " +
          std::string(cause == "media_timeout" ? "no media came in time" : "the connection was lost") +
          " (call " + Short(id) + ")");
      Fail(gen, cause);
    });
  });
}

// Ends the call because its media cannot go on: stops it, reports "failed", notes the cause and
// asks the daemon to end the call. The checks under the mutex make a second failure of the same
// media do nothing.
void Driver::Fail(uint64_t gen, const std::string& cause) {
  std::shared_ptr<Media> media;
  Call snapshot;
  json fields = json::object();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen || call_->over) return;
    StopLocked(media, "failed", cause);
    const Call& c = *call_;
    snapshot = ReportOf(c);
    // Times not reached are left out: with ICE up after 300 ms and no DTLS, the note holds ice_ms
    // 300 and the cause.
    if (c.ice_ms >= 0) fields["ice_ms"] = c.ice_ms;
    if (c.dtls_ms >= 0) fields["dtls_ms"] = c.dtls_ms;
    fields["cause"] = cause;
  }
  Retire(std::move(media));
  Report(snapshot);
  Log("callrtc: the call's media failed (" + cause + "); the call ends (call " + Short(snapshot.id) + ")");
  Note(snapshot.id, cause, fields.dump());
  (void)Rpc<method::CallEnd>({.call_id = snapshot.id});
}

// Sends a description the media made, with its type as the signal's kind, then releases the
// candidates that waited for it.
void Driver::LocalOnWorker(uint64_t gen, std::string type, std::string sdp) {
  std::string id;
  nodeapi::CallSealParams p;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
    id = call_->id;
    p = PeerSignal(*call_, type);
    call_->local_mids = Mids(sdp);
  }
  p.sdp = sdp;
  p.sdp_fingerprint = FingerprintLine(sdp);
  // If it did not leave, local_sent stays as it was, and candidates held for a first description
  // stay in their queue.
  if (!SealAndSend(id, p)) return;
  std::vector<std::pair<int, std::string>> queued;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
    // Set after the send, so that the peer is sent the description before the candidates that
    // refer to it.
    call_->local_sent = true;
    queued.swap(call_->local_ice);
  }
  for (auto& [mline, cand] : queued) CandidateOnWorker(gen, mline, cand);
}

// Sends one candidate of this side, or queues it while the description has not left. LocalOnWorker
// calls it again for the queued ones.
void Driver::CandidateOnWorker(uint64_t gen, int mline, std::string candidate) {
  std::string id, mid;
  nodeapi::CallSealParams p;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
    if (!call_->local_sent) {
      call_->local_ice.emplace_back(mline, std::move(candidate));
      return;
    }
    id = call_->id;
    p = PeerSignal(*call_, "ice");
    // The index comes from the media and is checked against the description sent: with mids {"0"},
    // index 0 gives "0", while index 1 gives none and the field is left out.
    if (mline >= 0 && static_cast<size_t>(mline) < call_->local_mids.size()) mid = call_->local_mids[mline];
  }
  p.candidate = candidate;
  p.sdp_mline_index = mline;
  if (!mid.empty()) p.sdp_mid = mid;
  SealAndSend(id, p);
}

// Turns an event of the media into a change of state, with the report, note or failure that
// follows. All of these lock mu_ themselves, so they are picked under the mutex and carried out
// after it.
void Driver::MediaEvent(uint64_t gen, SessionEvent e) {
  Call snapshot;
  bool report = false;
  std::string note;
  json fields = json::object();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
    Call& c = *call_;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(c_.clock->Now() - c.began).count();
    switch (e) {
      case SessionEvent::kChecking:
        // Checks that run again on a connected call do not set its state back.
        if (c.state == "starting") {
          c.state = "connecting";
          report = true;
        }
        break;
      case SessionEvent::kIceConnected:
        // The first time counts; a reconnect does not overwrite it.
        if (c.ice_ms < 0) c.ice_ms = ms;
        break;
      case SessionEvent::kConnected:
        if (c.dtls_ms < 0) c.dtls_ms = ms;
        if (c.state != "connected") {
          c.state = "connected";
          report = true;
          // Sent on each return to "connected", so also after a loss, with the times of the first
          // connection.
          note = "media_connected";
          if (c.ice_ms >= 0) fields["ice_ms"] = c.ice_ms;
          fields["dtls_ms"] = c.dtls_ms;
        }
        // Clearing lost_timer also lets a later loss arm a new one.
        for (auto* t : {&c.media_timer, &c.lost_timer}) {
          if (*t) (*t)->Stop();
          t->reset();
        }
        break;
      case SessionEvent::kDisconnected:
      case SessionEvent::kFailed:
        if (c.state == "connected") {
          c.state = "connecting";
          report = true;
        }
        // A further event of loss does not extend the wait: the limit runs from the first one
        // until the connection returns.
        if (!c.lost_timer) Watch(gen, kLostAfter, "connection_lost", &c.lost_timer);
        break;
      case SessionEvent::kNoMicrophone:
        c.cause = "no_microphone";
        c.input.clear();
        report = true;
        break;
      case SessionEvent::kMismatch:
      case SessionEvent::kError:
        break;
    }
    if (report) {
      snapshot = ReportOf(c);
    }
  }
  // Fail locks mu_, so it cannot be called from the switch above.
  if (e == SessionEvent::kMismatch) return Fail(gen, "fingerprint_mismatch");
  if (e == SessionEvent::kError) return Fail(gen, "connection_lost");
  if (report) Report(snapshot);
  if (!note.empty()) Note(snapshot.id, note, fields.dump());
}

// Takes a sealed signal from the peer. Before the start it waits in the record; after it, the
// worker opens it. Signals for another call or one that is over are dropped.
void Driver::OnSignal(const nodeapi::EventDataCallSignal& ev) {
  const std::string id = CallIDOf(ev.call_id);
  const std::string& envelope = ev.envelope;
  if (id.empty() || envelope.empty()) return;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->id != id || call_->over) return;
    if (!call_->started) {
      // Kept sealed until the media starts: opening them out of turn would make the daemon drop the
      // earlier ones as replays. What each is shows only once opened.
      if (call_->early.size() >= kMaxEarlySignals) {
        Log("callrtc: a signal came before the media and found no room; it is dropped (call " + Short(id) +
            ")");
        return;
      }
      // Noted now, because by the time the signal is opened the call has left the ringing state
      // and this could no longer be told.
      const bool ringing = call_->daemon_state != nodeapi::CallStateName::kConnecting &&
                           call_->daemon_state != nodeapi::CallStateName::kActive;
      call_->early.push_back({envelope, ringing});
      return;
    }
    // Started, the media perhaps still on its way: the worker opens it after the start, in order.
    gen = call_->gen;
  }
  Post([this, gen, envelope] { OpenOnWorker(gen, envelope, false); });
}

// Has the daemon open one signal of the peer and acts on its kind. It runs on the worker, so
// signals are handled one by one; the generation is checked again after each wait on the daemon.
void Driver::OpenOnWorker(uint64_t gen, std::string envelope, bool ringing) {
  std::string id, peer, role;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
    id = call_->id;
    peer = call_->peer;
    role = call_->role;
  }
  auto opened = Rpc<method::CallOpen>({.call_id = id, .peer_id = peer, .envelope = envelope});
  if (!opened && Unreadable(opened.error())) return;  // an opened signal that does not read says nothing
  if (!opened) {
    const auto* ce = opened.error().As<nodelink::CallError>();
    Log("callrtc: a signal was refused (" + (ce ? ce->reason : std::string("unreachable")) + ") (call " +
        Short(id) + ")");
    return;
  }
  const nodeapi::CallOpenResult& v = *opened;
  const std::string& kind = v.kind.str();
  const std::string sdp = v.sdp.value_or("");
  std::shared_ptr<Media> media;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->gen != gen) return;
    media = call_->media;
  }
  if (!media) return;

  if (ringing && (kind == "mic_muted" || kind == "mic_unmuted" || kind == "ice_restart_request")) {
    // A verb speaks of media, and a ringing call has none: it tells nothing of the call to come.
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      first = !call_->verb_dropped;
      call_->verb_dropped = true;
    }
    if (first) {
      Log("callrtc: the friend sent a verb while the call was ringing; it and any more are ignored (call " +
          Short(id) + ")");
      Note(id, "verb_while_ringing", "");
    }
    return;
  }

  // No peer has an unspecified, broadcast, multicast or link-local address, and Linux delivers
  // 0.0.0.0 here: the call's checks would go to this machine. Such candidates are dropped (the media
  // leaves a description's out itself), said once a call.
  auto unreachable = [&] {
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      first = !call_->unreachable_noted;
      call_->unreachable_noted = true;
    }
    if (!first) return;
    Log("callrtc: the friend sent a candidate at an address no peer has; it and any more are dropped (call " +
        Short(id) + ")");
    Note(id, "candidate_unreachable", "");
  };

  // Sets the friend's description, then hands over the candidates that came before it. A
  // description the media refuses fails the call.
  auto set_remote = [&](const std::string& type) {
    int in_sdp = 0;
    (void)WithoutUnreachableCandidates(sdp, &in_sdp);
    if (in_sdp > 0) unreachable();
    auto st = media->SetRemote(type, sdp);
    if (!st) {
      Log("callrtc: the friend's description was refused: " + st.error().Text() + " (call " + Short(id) +
          ")");
      Fail(gen, "sound_refused");
      return;
    }
    std::vector<std::pair<int, std::string>> queued;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      // Set after the media took the description; until then arriving candidates are queued rather
      // than added.
      call_->remote_set = true;
      call_->remote_mids = Mids(sdp);
      auto checked = CheckRemote(sdp);
      // Remembered so that a later offer can be compared with it; -1 when the check does not
      // accept the description.
      call_->remote_audio = checked ? checked->audio_mline : -1;
      queued.swap(call_->remote_ice);
    }
    for (auto& [mline, cand] : queued) media->AddCandidate(mline, cand);
  };

  // All three kinds carry an offer and take the same path. The caller's side makes the offers, so
  // one that reaches it is ignored.
  if (kind == "offer" || kind == "renegotiate" || kind == "ice-restart") {
    if (role == "caller") {
      Log("callrtc: the friend sent an offer to the caller; it is ignored (call " + Short(id) + ")");
      Note(id, "unexpected_offer", "");
      return;
    }
    int audio = -1;
    bool again;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      again = call_->remote_set;
      audio = call_->remote_audio;
    }
    if (again) {
      // A new offer on a call whose sound runs (a renegotiation or an ICE restart) is answered only
      // while it keeps the call's one audio m-line where it was; else the sound that runs goes on
      // as it is, since ending a working call for an offer it cannot take helps nobody.
      auto checked = CheckRemote(sdp);
      if (!checked || checked->audio_mline != audio) {
        Log("callrtc: the friend's new offer does not keep the call's one audio m-line; it is not answered "
            "and the call goes on (call " +
            Short(id) + ")");
        Note(id, "offer_not_answered", "");
        return;
      }
    }
    set_remote("offer");
    return;
  }
  if (kind == "answer") {
    bool twice;
    {
      std::lock_guard<std::mutex> l(mu_);
      twice = call_ && call_->remote_set;
    }
    // An answer is taken once, and by the caller alone; any other would not match an offer that is
    // still open.
    if (role != "caller" || twice) {
      Log("callrtc: an answer came that this side did not ask for; it is ignored (call " + Short(id) + ")");
      Note(id, twice ? "answer_twice" : "unexpected_answer", "");
      return;
    }
    set_remote("answer");
    return;
  }
  if (kind == "ice") {
    int mline = 0;
    if (v.sdp_mline_index) mline = static_cast<int>(*v.sdp_mline_index);
    const std::string cand = v.candidate.value_or("");
    if (UnreachableCandidate(cand)) {
      unreachable();
      return;
    }
    bool now = false, dropped = false, first_drop = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      if (!v.sdp_mline_index) {
        const std::string mid = v.sdp_mid.value_or("");
        for (size_t i = 0; i < call_->remote_mids.size(); ++i)
          if (!mid.empty() && call_->remote_mids[i] == mid) mline = static_cast<int>(i);
      }
      if (call_->remote_set) {
        // The queue is bounded because the peer decides how many candidates it sends ahead of its
        // description.
        now = true;
      } else if (call_->remote_ice.size() >= kMaxRemoteCandidates) {
        dropped = true;
        first_drop = !call_->ice_dropped;
        call_->ice_dropped = true;
      } else {
        call_->remote_ice.emplace_back(mline, cand);
      }
    }
    if (now) media->AddCandidate(mline, cand);
    if (dropped && first_drop) {
      Log("callrtc: the friend sent more candidates than are kept before its description; the rest are "
          "dropped "
          "(call " +
          Short(id) + ")");
      Note(id, "ice_dropped", "");
    }
    return;
  }
  if (kind == "mic_muted" || kind == "mic_unmuted") {
    Call snapshot;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      // Just shown in the report; the media is not touched by the peer's mute.
      call_->peer_muted = kind == "mic_muted";
      snapshot = ReportOf(*call_);
    }
    Report(snapshot);
    return;
  }
  if (kind == "ice_restart_request") {
    Note(id, "ice_restart_unsupported", "");
    return;
  }
}

// Mutes or unmutes this side at once and then lets the peer know. It fails when the id is not the
// current call's or the media is not there yet. Success speaks for the local side: the peer's
// signal is still queued at that point.
base::Status Driver::Mute(const std::string& raw_id, bool on) {
  const std::string id = CallIDOf(raw_id);
  std::shared_ptr<Media> media;
  Call snapshot;
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!call_ || call_->id != id || !call_->media || call_->over)
      return base::Fail("callrtc: no media for that call");
    call_->muted = on;
    media = call_->media;
    gen = call_->gen;
    snapshot = ReportOf(*call_);
  }
  media->Mute(on);
  Report(snapshot);
  // Posted because sealing waits for the daemon, which the caller of Mute should not have to do.
  Post([this, gen, on] {
    using Kind = nodeapi::CallEnvelopeKind;
    std::string cid;
    nodeapi::CallSealParams p;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!call_ || call_->gen != gen) return;
      cid = call_->id;
      p = PeerSignal(*call_, on ? Kind::kMicMuted : Kind::kMicUnmuted);
    }
    SealAndSend(cid, p);
  });
  return {};
}

// Runs the warm callback on the worker at most once in the driver's life, however many calls come
// in.
void Driver::Warm() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (warmed_ || !c_.warm) return;
    warmed_ = true;
  }
  // Captures a copy of the callback instead of the driver.
  Post([warm = c_.warm] { warm(); });
}

// Shuts down in a fixed order: refuse new tasks, stop the media, wait for the reaper, then wait
// out a running task and turn off the queued ones. A second call returns at once, so the
// destructor may follow an explicit Close.
void Driver::Close() {
  std::shared_ptr<Media> media;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    // The stop is not reported. mu_ is released before the reaper is drained, since hooks of the
    // stopping media call Post, which locks it.
    if (call_ && !call_->over) StopLocked(media, "stopped", "");
    call_.reset();
  }
  Retire(std::move(media));
  // The hooks of media still stopping reach this driver.
  reaper_.Drain();
  // Waits for a task that is running now; the queued ones then do nothing.
  std::lock_guard<std::mutex> l(alive_->mu);
  alive_->on = false;
}

}  // namespace quiv::callrtc
