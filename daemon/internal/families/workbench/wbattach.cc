// Terminal attachments of local clients: a face attaches to a session, gets its raw output as
// "wb.session.output" events to it alone (gathered for 20 ms, cut into chunks of at most 96 KiB),
// types with wb.input and leaves with wb.detach, a disconnect, the session's end or the room's stop.
#include "internal/base/encoding.h"
#include "internal/core/node.h"
#include "internal/families/workbench/wbroom.h"

namespace quiv::families {
namespace m = nodeapi::method;
namespace ev = nodeapi::event;

void OutputBatch::Feed(std::string_view bytes) {
  std::shared_ptr<clock::Timer> old;
  bool echo = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_) return;
    buf_.append(bytes);
    if (echo_due_) {
      echo_due_ = false;
      echo = clock_->Now() - typed_at_ <= kEchoWindow;
    }
    if (echo) {
      // The echo ends an open window at once: it goes out from here, with what the window held
      // before it. A window's timer that already began firing finds the buffer taken (or takes it
      // first; one flush sends at a time, so the order holds either way).
      old.swap(timer_);
    } else {
      if (timer_) return;
      std::weak_ptr<OutputBatch> weak = weak_from_this();
      timer_ = clock_->AfterFunc(kOutputWindow, [weak] {
        if (auto b = weak.lock()) b->Flush();
      });
    }
  }
  if (old) old->Stop();
  // On the thread that brought the output rather than a task of its own: a worker's wake on a busy
  // machine costs as much as the rest of the echo's way through the daemon.
  if (echo) Flush();
}

void OutputBatch::Typed() {
  std::lock_guard<std::mutex> l(mu_);
  if (done_) return;
  echo_due_ = true;
  typed_at_ = clock_->Now();
}

void OutputBatch::Untyped() {
  std::lock_guard<std::mutex> l(mu_);
  echo_due_ = false;
}

void OutputBatch::Flush() {
  std::lock_guard<std::mutex> sending(send_mu_);
  std::string out;
  {
    std::lock_guard<std::mutex> l(mu_);
    out.swap(buf_);
    timer_.reset();
    if (!out.empty()) echo_due_ = false;
    if (done_) return;
  }
  for (size_t off = 0; off < out.size(); off += kOutputChunk) {
    std::string_view chunk = std::string_view(out).substr(off, kOutputChunk);
    std::uint64_t seq = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (done_) return;
      mark_ += chunk.size();
      seq = mark_;
    }
    if (!send_(chunk, seq)) {
      Close();
      if (lost_) lost_();
      return;
    }
  }
}

void OutputBatch::Close() {
  std::shared_ptr<clock::Timer> t;
  {
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    buf_.clear();
    t.swap(timer_);
  }
  if (t) t->Stop();
}

bool OutputBatch::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

struct Room::Attach {
  std::string id;
  std::string sid;
  std::uint64_t client = 0;
  std::shared_ptr<OutputBatch> out;
  std::mutex mu;  // guards cancel and done
  std::function<void()> cancel;
  bool done = false;
};

size_t Room::Attachments() {
  std::lock_guard<std::mutex> l(mu_);
  return attach_.size();
}

std::shared_ptr<Room::Attach> Room::Find(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = attach_.find(id);
  return it == attach_.end() ? nullptr : it->second;
}

void Room::Drop(const std::shared_ptr<Attach>& a) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = attach_.find(a->id);
    if (it != attach_.end() && it->second == a) attach_.erase(it);
  }
  a->out->Close();
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> l(a->mu);
    a->done = true;
    cancel.swap(a->cancel);
  }
  if (cancel) cancel();
}

void Room::DropClient(std::uint64_t client) {
  std::vector<std::shared_ptr<Attach>> gone;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, a] : attach_)
      if (client == 0 || a->client == client) gone.push_back(a);
  }
  for (const auto& a : gone) Drop(a);
}

void Room::DropSession(const std::string& sid) {
  std::vector<std::shared_ptr<Attach>> gone;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, a] : attach_)
      if (a->sid == sid) gone.push_back(a);
  }
  for (const auto& a : gone) Drop(a);
}

Out<m::WbAttach> Room::AttachTo(rpc::Call& c, nodeapi::WbAttachParams& p) {
  auto rec = mgr_->Get(p.sid);
  if (!rec || rec->Finished()) return rpc::Fail("not_found", "no such session");
  // Sizes the manager refuses leave the terminal as it is; the attach goes on.
  (void)mgr_->Resize(p.sid, static_cast<int>(p.cols), static_cast<int>(p.rows));
  auto snap = Snap(p.sid, 0);
  if (!snap) return base::Fail(snap.error());
  auto a = std::make_shared<Attach>();
  a->sid = p.sid;
  a->client = c.Client().id;
  {
    std::lock_guard<std::mutex> l(mu_);
    a->id = "at-" + std::to_string(++next_att_) + "-" + std::to_string(a->client);
  }
  std::weak_ptr<Room> weak = weak_from_this();
  std::weak_ptr<Attach> wa = a;
  auto send = [weak, sid = a->sid, id = a->id, client = a->client](std::string_view chunk,
                                                                   std::uint64_t seq) {
    auto r = weak.lock();
    if (!r) return false;
    nodeapi::EventDataWbSessionOutput d;
    d.sid = sid;
    d.attach_id = id;
    d.seq = static_cast<int64_t>(seq);
    d.data = base::Base64StdEncode(chunk);
    return r->EmitTo<ev::WbSessionOutput>(client, d);
  };
  // The client is gone (or its queue was full and the server dropped it): the attachment goes too.
  auto lost = [weak, wa] {
    auto r = weak.lock();
    auto at = wa.lock();
    if (!r || !at) return;
    if (r->o_.log)
      r->o_.log->Debug("workbench", "output undeliverable; attachment dropped", "attach", at->id);
    r->Drop(at);
  };
  a->out = std::make_shared<OutputBatch>(o_.flush_clock, static_cast<std::uint64_t>(snap->seq), send, lost);
  {
    std::lock_guard<std::mutex> l(mu_);
    attach_[a->id] = a;
  }
  auto cancel = mgr_->Subscribe(p.sid, [out = std::weak_ptr<OutputBatch>(a->out)](std::string_view bytes) {
    if (auto o = out.lock()) o->Feed(bytes);
  });
  if (!cancel) {
    Drop(a);
    return rpc::Fail("not_found", "no such session");
  }
  bool dropped = false;
  {
    std::lock_guard<std::mutex> l(a->mu);
    if (a->done) {
      dropped = true;
    } else {
      a->cancel = std::move(*cancel);
    }
  }
  // Dropped meanwhile (the session ended, the client left): the subscription ends here.
  if (dropped) (*cancel)();
  if (o_.log) o_.log->Debug("workbench", "attached", "sid", p.sid, "attach", a->id);
  return nodeapi::WbAttachResult{a->id, std::move(*snap)};
}

Out<m::WbDetach> Room::Detach(rpc::Call& c, nodeapi::WbDetachParams& p) {
  auto a = Find(p.attach_id);
  if (a && a->client == c.Client().id) Drop(a);
  return nodeapi::WbDetachResult{};
}

Out<m::WbInput> Room::Input(rpc::Call& c, nodeapi::WbInputParams& p) {
  auto a = Find(p.attach_id);
  if (!a || a->client != c.Client().id) return rpc::Fail("not_found", "not attached");
  std::vector<std::string> keys;
  for (const auto& k : p.keys) keys.push_back(k.str());
  // Noted before typing: the echo can come back before the typing's own answer does.
  a->out->Typed();
  auto typed = cons_->LaptopInput(a->sid, p.text.value_or(""), keys, p.submit.value_or(false));
  if (!typed || !typed->sent) a->out->Untyped();
  if (!typed) {
    const auto* e = typed.error().As<consent::ErrLaptopInput>();
    if (e && e->reason == "unknown_session") return rpc::Fail("not_found", "that session has ended");
    return rpc::InvalidParams(typed.error().Text());
  }
  if (o_.log) {
    o_.log->Debug("workbench", "input", "attach", a->id, "bytes", std::to_string(p.text ? p.text->size() : 0),
                  "keys", std::to_string(keys.size()));
  }
  nodeapi::WbInputResult out;
  out.sent = typed->sent;
  if (!typed->held_reason.empty()) out.held_reason = nodeapi::WbInputResultHeldReason(typed->held_reason);
  return out;
}

}  // namespace quiv::families
