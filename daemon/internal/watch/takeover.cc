// Take-over, input and the hand-over of masked fields. The text typed into a masked field goes only
// to the source: nothing here keeps, logs or emits it.
#include <algorithm>
#include <cctype>

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/watch/hub.h"

namespace quiv::watch {

namespace {

constexpr auto kInputWait = std::chrono::seconds(20);

// The kinds that are handed to the phone for typing; SyncHandovers passes over masks of other
// kinds.
bool SecretKind(const std::string& k) { return k == "otp" || k == "password"; }

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RandID() { return "tk_" + base::RandomHex(8); }

nodeapi::WatchMask ToMask(const Mask& m) {
  nodeapi::WatchMask w;
  w.mask_id = m.id;
  w.kind = nodeapi::WatchMaskKind(
      m.kind == "otp" || m.kind == "password" || m.kind == "card" || m.kind == "other" ? m.kind : "other");
  w.x = m.x;
  w.y = m.y;
  w.w = m.w;
  w.h = m.h;
  if (!m.label.empty()) w.label = base::CutRunes(m.label, kMaxLabel);
  return w;
}

// Matches a host against one allow-list pattern, ignoring case. "*.Example.com:443" is reduced to
// "example.com", which accepts "example.com" and "a.example.com" but not "badexample.com". The
// leading "*." therefore changes nothing: a plain pattern covers subdomains too. An empty pattern
// matches no host.
bool HostAllowed(std::string_view pattern, std::string_view host) {
  std::string p = Lower(Trim(pattern));
  if (p.rfind("*.", 0) == 0) p.erase(0, 2);
  size_t colon = p.rfind(':');
  // A port is cut only when the pattern has a single colon that is not its first character, so an
  // IPv6 address such as "::1" stays whole.
  if (colon != std::string::npos && colon != 0 && p.find(']', colon) == std::string::npos &&
      p.find(':') == colon)
    p.erase(colon);
  std::string h = Lower(std::string(host));
  if (p.empty()) return false;
  if (h == p) return true;
  // The character before the suffix must be a dot, or a longer name with the same ending would
  // match.
  return h.size() > p.size() && h.compare(h.size() - p.size(), p.size(), p) == 0 &&
         h[h.size() - p.size() - 1] == '.';
}

// Gives one phone control of a running task's tab and returns the take-over's id. The state
// changes under the lock; the source, the audit and the events follow after it is released, using
// the copies made inside.
base::Result<std::string> Hub::TakeoverStart(const std::string& task_id, const std::string& device) {
  if (auto e = GateCheck(task_id, device, false)) return base::Fail(Refuse(e->reason, e->msg));
  if (!cfg_.gate.drive_on || !cfg_.gate.drive_on(device))
    return base::Fail(Refuse("grant_required", "driving from the phone is not enabled at this laptop"));
  std::string id = RandID();
  std::shared_ptr<Source> src;
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t) return base::Fail(Refuse("not_found", "no such task"));
    if (t->state == "ended" || !t->src)
      return base::Fail(Refuse("invalid_state", "that task is not running"));
    if (t->take) return base::Fail(Refuse("invalid_state", "the tab is already taken over"));
    Takeover tk{id, device, nullptr};
    std::weak_ptr<Hub> weak = weak_from_this();
    // The timer holds the hub weakly, so a pending expiry does not keep it alive. It also carries
    // this take-over's id: if it fires late, after another take-over has begun, EndTakeover sees a
    // different id and does nothing.
    tk.timer = cfg_.clock->AfterFunc(cfg_.takeover_ttl, [weak, task_id, id] {
      if (auto h = weak.lock()) h->EndTakeover(task_id, id, "expired");
    });
    t->take = std::move(tk);
    t->state = "taken_over";
    src = t->src;
    view = ViewLocked(*t);
  }
  src->TakeOver();
  Audit("takeover_start", task_id);
  nodeapi::EventDataWatchTakeover d;
  d.task_id = task_id;
  d.takeover_id = id;
  d.state = nodeapi::WatchTakeoverState("granted");
  Emit("watch.takeover", d);
  EmitTask(view);
  return id;
}

// An empty takeover_id ends whichever take-over is current. The id found is passed on, so one
// started in between is left alone.
base::Result<nodeapi::WatchTask> Hub::TakeoverEnd(const std::string& task_id,
                                                  const std::string& takeover_id) {
  std::string running;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t) return base::Fail(Refuse("not_found", "no such task"));
    if (!t->take || (!takeover_id.empty() && takeover_id != t->take->id))
      return base::Fail(Refuse("invalid_state", "the tab is not taken over"));
    running = t->take->id;
  }
  // EndTakeover locks mu_ itself, so the lock above has to be released first.
  EndTakeover(task_id, running, "ended");
  std::lock_guard<std::mutex> l(mu_);
  // The task is looked up again because it may have gone while the lock was free.
  Task* t = FindLocked(task_id);
  if (!t) return base::Fail(Refuse("not_found", "no such task"));
  return ViewLocked(*t);
}

// The shared ending for a request, an expiry and a lost driving grant. Whoever comes first clears
// the take-over under the lock; a later caller finds none and returns, so the source is handed
// back and the event sent once.
void Hub::EndTakeover(const std::string& task_id, const std::string& takeover_id, const std::string& state) {
  std::string id;
  std::shared_ptr<Source> src;
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t || !t->take || (!takeover_id.empty() && takeover_id != t->take->id)) return;
    id = t->take->id;
    if (t->take->timer) t->take->timer->Stop();
    t->take.reset();
    // An ended task stays ended; ending the take-over must not bring it back to running.
    if (t->state != "ended") t->state = "running";
    src = t->src;
    view = ViewLocked(*t);
  }
  if (src) src->HandBack();
  Audit("takeover_end", task_id);
  nodeapi::EventDataWatchTakeover d;
  d.task_id = task_id;
  d.takeover_id = id;
  d.state = nodeapi::WatchTakeoverState(state);
  Emit("watch.takeover", d);
  EmitTask(view);
}

// Delivers one input to the page in one of two modes. Without a mask_id the phone is driving and
// needs the current take-over; with one it fills a field handed over to it, which takes only text.
// Checks on the task run under the lock, the slow call to the source after it.
base::Status Hub::Input(const InputArgs& in) {
  const Gate& g = cfg_.gate;
  auto insecure = [] {
    return base::Fail(Refuse("insecure_link", "Watch live runs only over the encrypted link"));
  };
  if (!g.secure || !g.secure()) return insecure();
  std::shared_ptr<Source> src;
  std::string acting;
  bool driving = in.mask_id.empty();
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(in.task_id);
    if (!t) return base::Fail(Refuse("not_found", "no such task"));
    if (t->hand != "browser")
      return base::Fail(Refuse("route_not_allowed", "only the browser can be watched"));
    if (t->state == "ended" || !t->src)
      return base::Fail(Refuse("invalid_state", "that task is not running"));
    if (driving) {
      if (!t->take || (!in.takeover_id.empty() && in.takeover_id != t->take->id))
        return base::Fail(Refuse("invalid_state", "the tab is not taken over"));
      if (!in.device.empty() && in.device != t->take->device)
        return base::Fail(Refuse("invalid_state", "the tab is held by another phone"));
      acting = t->take->device;
    } else {
      if (in.kind != "text") return base::Fail(Refuse("invalid_state", "a masked field takes text"));
      if (!t->handovers.count(in.mask_id))
        return base::Fail(Refuse("invalid_state", "that field was not handed to you"));
      // A named device must be among the viewers; without a name, it is enough that somebody is
      // watching.
      if (!in.device.empty() && t->viewers.count(in.device)) {
        acting = in.device;
      } else if (in.device.empty() && !t->viewers.empty()) {
        acting = t->viewers.begin()->first;
      } else {
        return base::Fail(Refuse("invalid_state", "nobody is watching"));
      }
    }
    src = t->src;
  }
  // Asked again just before the input goes out, since the link may have changed after the first
  // check.
  if (!g.secure || !g.secure()) return insecure();
  if (g.phone) {
    auto [ok, why] = g.phone();
    if (!ok && why == "locked_laptop") return base::Fail(Refuse("laptop_locked", "the laptop is locked"));
  }
  if (driving && (!g.drive_on || !g.drive_on(acting))) {
    // Losing the driving grant also ends the take-over, so the tab does not stay held by a phone
    // that may no longer drive.
    EndTakeover(in.task_id, "", "ended");
    return base::Fail(Refuse("grant_required", "driving from the phone is not enabled at this laptop"));
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kInputWait);
  base::Status st;
  if (in.kind == "key") {
    st = src->Key(ctx, in.key);
  } else if (in.kind == "tap") {
    st = src->Tap(ctx, in.x, in.y);
  } else if (in.kind == "scroll") {
    st = src->Scroll(ctx, in.dx, in.dy);
  } else if (in.kind == "text") {
    if (!driving) {
      st = src->TypeMasked(ctx, in.mask_id, in.text);
      // Marked only after the source accepted the text, so a failed attempt leaves the hand-over
      // open for another try.
      if (st) MarkFilled(in.task_id, in.mask_id);
    } else {
      st = src->Type(ctx, in.text);
    }
  } else {
    return base::Fail(Refuse("invalid_state", "unknown input"));
  }
  if (st) return {};
  if (st.error().Is(kErrDeleteClass))
    return base::Fail(Refuse("held_required", "a delete needs your hold at the laptop"));
  return base::Fail(Refuse("invalid_state", "the page did not take that"));
}

// Brings the open hand-overs in line with the secret fields in the latest shot. Those whose field
// has left the page are closed, and at most one new one is opened. Handover takes the lock itself,
// so the decisions are collected here and carried out after release. During a take-over nothing is
// changed.
void Hub::SyncHandovers(const std::string& task_id, const Shot& shot) {
  std::vector<Mask> gone;
  std::optional<Mask> next;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t || t->state == "ended" || t->take) return;
    if (!shot.host.empty()) t->host = shot.host;
    std::map<std::string, Mask> secret;
    for (const auto& m : shot.masks)
      if (SecretKind(m.kind)) secret[m.id] = m;
    std::vector<std::string> ids;
    for (const auto& [id, m] : secret) ids.push_back(id);
    // Shorter ids come first, so "m2" is offered before "m10".
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    bool open_on_page = false;
    for (const auto& [id, m] : t->handovers) {
      if (secret.count(id)) {
        open_on_page = true;
      } else {
        gone.push_back(m);
      }
    }
    // Forgets filled fields that are no longer on the page, so an id that shows up again later can
    // be handed over again.
    for (auto it = t->filled.begin(); it != t->filled.end();)
      it = secret.count(*it) ? std::next(it) : t->filled.erase(it);
    // Fields are offered one at a time. With m1 and m2 on the page, m1 is opened first; once it is
    // filled and closed, the next shot skips it and opens m2.
    if (!open_on_page) {
      for (const auto& id : ids)
        if (!t->filled.count(id)) {
          next = secret[id];
          break;
        }
    }
  }
  for (const auto& m : gone) Handover(task_id, m, "", false);
  if (next) Handover(task_id, *next, "This one is yours to type.", true);
}

// Opens or closes one hand-over, then announces it and the task's new view. The task returns to
// running only when its last hand-over closes, and a take-over keeps its own state throughout.
void Hub::Handover(const std::string& task_id, const Mask& mask, const std::string& prompt, bool open) {
  nodeapi::WatchTask view;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t || t->state == "ended") return;
    if (open) {
      t->handovers[mask.id] = mask;
      if (!t->take) t->state = "handover";
    } else {
      t->handovers.erase(mask.id);
      if (t->handovers.empty() && !t->take && t->state == "handover") t->state = "running";
    }
    view = ViewLocked(*t);
  }
  nodeapi::EventDataWatchHandover d;
  d.task_id = task_id;
  d.mask = ToMask(mask);
  if (!prompt.empty()) d.prompt = base::CutRunes(prompt, kMaxPrompt);
  d.state = nodeapi::EventDataWatchHandoverState(open ? "open" : "closed");
  Emit("watch.handover", d);
  EmitTask(view);
}

void Hub::MarkFilled(const std::string& task_id, const std::string& mask_id) {
  std::optional<Mask> close;
  {
    std::lock_guard<std::mutex> l(mu_);
    Task* t = FindLocked(task_id);
    if (!t) return;
    // The mark is set before the hand-over closes; otherwise a shot arriving in between could
    // offer the same field again.
    t->filled.insert(mask_id);
    // The mask is copied out because Handover erases the map entry it came from.
    if (auto it = t->handovers.find(mask_id); it != t->handovers.end()) close = it->second;
  }
  if (close) Handover(task_id, *close, "", false);
}

// Gives the task's current host if a pattern on its allow list covers it, and an empty string for
// an unknown task, an unknown host or one not on the list.
std::string Hub::SecretSite(const std::string& task_id) {
  std::lock_guard<std::mutex> l(mu_);
  Task* t = FindLocked(task_id);
  if (!t || t->host.empty()) return "";
  for (const auto& p : t->allow)
    if (HostAllowed(p, t->host)) return t->host;
  return "";
}

}  // namespace quiv::watch
