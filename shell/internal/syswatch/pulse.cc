// Who records from the microphone, as the sound server sees it: its source outputs, with the
// monitors of sinks left out (those record what plays, not the microphone). A source's index is
// never given to another source, so whether it is a monitor is remembered: a reading costs one round
// trip, and a second only when an output names a source not seen before.
#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <set>

#include "internal/syswatch/syswatch.h"

namespace quiv::syswatch {

namespace {
constexpr size_t kMost = 64;
}

struct RealProcs::Impl {
  std::mutex conn_mu;  // the connection and the first lock of registrations
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  std::mutex map_mu;  // the registry; the only lock the server's thread takes
  std::map<int, std::function<void()>> fns;
  int next = 1;
  std::map<uint32_t, bool> monitor;  // source index -> is a monitor; under conn_mu

  ~Impl() { Disconnect(); }

  void Disconnect() {
    monitor.clear();  // another server may give the same indices to other sources
    if (!ml) return;
    pa_threaded_mainloop_stop(ml);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    pa_threaded_mainloop_free(ml);
    ml = nullptr;
    ctx = nullptr;
  }

  static void OnState(pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->ml, 0); }

  static void OnEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard<std::mutex> l(self->map_mu);
      for (auto& [id, fn] : self->fns) copy.push_back(fn);
    }
    for (auto& fn : copy) fn();
  }

  // Under conn_mu. A server that went away is reconnected at the next reading.
  bool Connected() {
    if (ml && ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY) return true;
    Disconnect();
    ml = pa_threaded_mainloop_new();
    if (!ml) return false;
    ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "quivlets-node-shell");
    if (!ctx) {
      Disconnect();
      return false;
    }
    pa_context_set_state_callback(ctx, &OnState, this);
    pa_context_set_subscribe_callback(ctx, &OnEvent, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(ml) < 0) {
      Disconnect();
      return false;
    }
    pa_threaded_mainloop_lock(ml);
    pa_context_state_t st;
    while ((st = pa_context_get_state(ctx)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st))
      pa_threaded_mainloop_wait(ml);
    pa_threaded_mainloop_unlock(ml);
    if (st != PA_CONTEXT_READY) {
      Disconnect();
      return false;
    }
    return true;
  }

  struct Reading {
    Impl* self;
    std::set<uint32_t> monitors;
    struct Out {
      uint32_t source;
      Proc proc;
    };
    std::vector<Out> outs;
    int pending = 2;
  };

  static void OnSource(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (eol) {
      --r->pending;
      pa_threaded_mainloop_signal(r->self->ml, 0);
      return;
    }
    if (i && i->monitor_of_sink != PA_INVALID_INDEX) r->monitors.insert(i->index);
  }

  static void OnOutput(pa_context*, const pa_source_output_info* i, int eol, void* ud) {
    auto* r = static_cast<Reading*>(ud);
    if (eol) {
      --r->pending;
      pa_threaded_mainloop_signal(r->self->ml, 0);
      return;
    }
    if (!i || r->outs.size() >= kMost) return;
    Proc p;
    if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID))
      p.pid = std::atoi(pid);
    if (const char* bin = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) {
      p.bundle = bin;
      if (p.bundle.size() > 255) p.bundle.resize(255);
    }
    r->outs.push_back({i->source, std::move(p)});
  }
};

RealProcs::RealProcs() : impl_(std::make_unique<Impl>()) {}
RealProcs::~RealProcs() = default;

std::vector<Proc> RealProcs::Capturing() {
  std::lock_guard<std::mutex> l(impl_->conn_mu);
  std::vector<Proc> out;
  if (!impl_->Connected()) return out;
  // Runs the list operations that `start` begins and waits for all of them; false when the server
  // went away meanwhile.
  auto ask = [&](Impl::Reading& r, const std::function<int(Impl::Reading&)>& start) {
    pa_threaded_mainloop_lock(impl_->ml);
    r.pending = start(r);
    while (r.pending > 0 && pa_context_get_state(impl_->ctx) == PA_CONTEXT_READY)
      pa_threaded_mainloop_wait(impl_->ml);
    pa_threaded_mainloop_unlock(impl_->ml);
    return r.pending == 0;
  };
  Impl::Reading r{impl_.get(), {}, {}, 0};
  bool ok = ask(r, [&](Impl::Reading& rr) {
    pa_operation* op = pa_context_get_source_output_info_list(impl_->ctx, &Impl::OnOutput, &rr);
    if (!op) return 0;
    pa_operation_unref(op);
    return 1;
  });
  if (!ok) return out;
  bool unknown = false;
  for (const auto& o : r.outs) unknown = unknown || !impl_->monitor.count(o.source);
  if (unknown) {
    Impl::Reading s{impl_.get(), {}, {}, 0};
    if (!ask(s, [&](Impl::Reading& ss) {
          pa_operation* op = pa_context_get_source_info_list(impl_->ctx, &Impl::OnSource, &ss);
          if (!op) return 0;
          pa_operation_unref(op);
          return 1;
        }))
      return out;
    for (uint32_t idx : s.monitors) impl_->monitor[idx] = true;
    for (const auto& o : r.outs) impl_->monitor.emplace(o.source, false);
  }
  for (auto& o : r.outs) {
    if (!impl_->monitor[o.source]) out.push_back(std::move(o.proc));
  }
  return out;
}

std::pair<Cancel, bool> RealProcs::Watch(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(impl_->conn_mu);
  bool first = false;
  {
    std::lock_guard<std::mutex> m(impl_->map_mu);
    first = impl_->fns.empty();
  }
  if (first) {
    if (!impl_->Connected()) return {nullptr, false};
    pa_threaded_mainloop_lock(impl_->ml);
    pa_operation* op = pa_context_subscribe(impl_->ctx, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(impl_->ml);
    if (!op) return {nullptr, false};
  }
  int id = 0;
  {
    std::lock_guard<std::mutex> m(impl_->map_mu);
    id = impl_->next++;
    impl_->fns[id] = std::move(fn);
  }
  Impl* impl = impl_.get();
  auto once = std::make_shared<std::once_flag>();
  return {[impl, id, once] {
            std::call_once(*once, [impl, id] {
              std::lock_guard<std::mutex> l(impl->conn_mu);
              bool empty = false;
              {
                std::lock_guard<std::mutex> m(impl->map_mu);
                impl->fns.erase(id);
                empty = impl->fns.empty();
              }
              if (empty && impl->ml && impl->ctx && pa_context_get_state(impl->ctx) == PA_CONTEXT_READY) {
                pa_threaded_mainloop_lock(impl->ml);
                if (pa_operation* op =
                        pa_context_subscribe(impl->ctx, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
                  pa_operation_unref(op);
                pa_threaded_mainloop_unlock(impl->ml);
              }
            });
          },
          true};
}

}  // namespace quiv::syswatch
