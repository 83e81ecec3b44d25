// The transcript follower: one per session, polling the file the hooks name on a ticker, its new
// items kept for readers and reported, and the agent's allow notices matched against our own answers.
// Between two ticks a follower holds no task, so idle sessions cost no worker.
#include <algorithm>

#include "internal/workbench/machine.h"
#include "internal/workbench/machine_impl.h"

namespace quiv::workbench {

namespace {

constexpr int kTailAttempts = 240;
constexpr size_t kMaxRingItems = 200;
constexpr std::string_view kAllowNotice = "Allowed by PermissionRequest hook";
constexpr auto kOwnAllowFor = std::chrono::seconds(60);

}  // namespace

void Machine::StartTail(const std::shared_ptr<HS>& hp, const std::string& path) {
  StopTail(*hp);
  hp->transcript_path = path;
  auto f = std::make_shared<Follower>(path);
  hp->tail = f;
  ArmTick(hp, f);
}

void Machine::StopTail(HS& h) {
  if (!h.tail) return;
  auto f = std::move(h.tail);
  h.tail = nullptr;
  f->stop = true;
  std::lock_guard<std::mutex> l(f->mu);
  if (f->timer) f->timer->Stop();
  f->timer = nullptr;
}

void Machine::ArmTick(const std::shared_ptr<HS>& hp, const std::shared_ptr<Follower>& f) {
  std::lock_guard<std::mutex> l(f->mu);
  if (f->stop) return;
  std::weak_ptr<Machine> weak = weak_from_this();
  std::weak_ptr<HS> wh = hp;
  f->timer = cfg_.tail_clock->AfterFunc(cfg_.tail_poll, [weak, wh, f] {
    auto m = weak.lock();
    auto h = wh.lock();
    if (!m || !h || f->stop) return;
    m->Spawn([m = m.get(), h, f] { m->TailStep(h, f); });
  });
}

void Machine::TailStep(const std::shared_ptr<HS>& hp, const std::shared_ptr<Follower>& f) {
  if (f->stop) return;
  HS& h = *hp;
  if (!f->tail) {
    auto v = ValidateTranscriptPath(f->path, cfg_.transcript_roots);
    if (!v) {
      // A file the agent has not created yet gets 240 ticks; any other refusal ends the follower.
      if (v.error().Is(base::kErrNotExist) && f->attempts < kTailAttempts) {
        ++f->attempts;
        ArmTick(hp, f);
      }
      return;
    }
    f->tail = std::make_unique<Tail>(*v, cfg_.transcript_roots);
  }
  base::Result<PollResult> r;
  Health health;
  {
    std::lock_guard<std::mutex> l(h.map_mu);
    r = f->tail->Poll(h.mapper);
    health = HealthOf(h.mapper.Good(), h.mapper.Bad());
  }
  if (!r) {
    // A file replaced by a link, a device or one outside the roots is refused like such a path.
    if (!r.error().Is(kErrTranscriptOutside)) ArmTick(hp, f);
    return;
  }
  if (r->items.empty()) {
    ArmTick(hp, f);
    return;
  }
  Effects fx;
  {
    std::lock_guard<std::mutex> l(h.mu);
    if (f->stop) return;
    if (health.state == "ok") {
      for (const auto& it : r->items) h.ring.push_back(it);
      while (h.ring.size() > kMaxRingItems) h.ring.pop_front();
    }
    // What the file already held when the follower joined is kept, not reported.
    if (!r->first) {
      for (const auto& it : r->items) {
        fx.items.emplace_back(h.sid, it);
        if (it.kind == "notice" && it.text.find(kAllowNotice) != std::string::npos) NoticeAllowed(h, it, fx);
      }
      Recompute(h);
    }
  }
  Flush(fx);
  ArmTick(hp, f);
}

// The transcript can only make a session stricter: an allow notice that none of our own answers
// explains means the terminal approved a card we hold.
void Machine::NoticeAllowed(HS& h, const Item& it, Effects& fx) {
  base::Time now = cfg_.clock->Now();
  std::erase_if(h.own_allow, [&](base::Time t) { return now - t > kOwnAllowFor; });
  if (!h.own_allow.empty()) {
    h.own_allow.erase(h.own_allow.begin());
    return;
  }
  if (it.at == base::Time{}) return;
  auto p = std::find_if(h.pends.begin(), h.pends.end(), [&](const std::shared_ptr<Pending>& q) {
    return q->card.held && !q->answered && q->card.since <= it.at;
  });
  if (p == h.pends.end()) return;
  auto card = *p;
  h.pends.erase(p);
  card->answered = true;
  card->card.held = false;
  card->done->Put({});
  fx.gone.push_back({card->card.pending_id, h.sid, "approved_elsewhere"});
  fx.audit.push_back({now, h.sid, "answered", true, ""});
  h.alarm = true;
  h.tainted = true;
}

}  // namespace quiv::workbench
