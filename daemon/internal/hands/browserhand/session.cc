#include "internal/hands/browserhand/session.h"

#include <chrono>
#include <optional>
#include <thread>

#include "internal/hands/browserhand/cdp/cdp.h"

namespace quiv::browserhand {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

base::Time NowUTC() { return std::chrono::system_clock::now(); }

void SleepFor(const base::Context& ctx, std::chrono::milliseconds d) {
  // The guards and settle wait on the real browser; a cancelled context ends the wait at once.
  auto until = std::chrono::steady_clock::now() + d;
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard<std::mutex> l(m);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  cv.wait_until(l, until, [&] { return cancelled; });
}

bool PowerOfTwoBlock(int64_t c) {
  if (c <= 8) return true;
  return c <= 8192 && (c & (c - 1)) == 0;
}

}  // namespace

Option WithAudit(AuditFn audit) {
  return [audit](Session& s) { s.audit_ = audit; };
}

Session::~Session() = default;

void Session::Bind(std::shared_ptr<hands::Task> task) {
  std::lock_guard<std::mutex> l(mu_);
  task_ = std::move(task);
}

std::shared_ptr<hands::Task> Session::BoundTask() const {
  std::lock_guard<std::mutex> l(mu_);
  return task_;
}

void Session::TakeOver() {
  std::lock_guard<std::mutex> l(mu_);
  taken_over_ = true;
}

void Session::HandBack() {
  std::lock_guard<std::mutex> l(mu_);
  taken_over_ = false;
}

bool Session::TakenOver() const {
  std::lock_guard<std::mutex> l(mu_);
  return taken_over_;
}

bool Session::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

std::map<std::string, int64_t> Session::Counts() const {
  std::lock_guard<std::mutex> l(mu_);
  return counts_;
}

std::vector<Blocked> Session::BlockedList() const {
  std::lock_guard<std::mutex> l(mu_);
  return blocked_;
}

hands::Result Session::Refuse(const std::string& call_id, const std::string& reason) {
  AuditFn audit;
  {
    std::lock_guard<std::mutex> l(mu_);
    audit = audit_;
  }
  if (audit) {
    hands::Row r;
    r.ts = NowUTC();
    r.kind = "browser_refusal";
    r.call = call_id;
    r.tool = "laptop_browser_task";
    r.cls = "ACT";
    r.outcome = "refused";
    r.reason = reason;
    (void)audit(r);
  }
  hands::Result res;
  res.call_id = call_id;
  res.status = "refused";
  res.reason = reason;
  return res;
}

hands::Result Session::Do(const base::Context& ctx, const std::string& call_id, const std::string& verb,
                          const std::string& args) {
  auto task = BoundTask();
  if (!task || Closed()) return Refuse(call_id, "paused");
  if (TakenOver()) return Refuse(call_id, "taken_over");
  ToolArgs a;
  if (!args.empty()) {
    auto j = nlohmann::json::parse(args, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Refuse(call_id, "bad_args");
    static const std::pair<const char*, nlohmann::json::value_t> kKeys[] = {
        {"url", nlohmann::json::value_t::string},    {"ref", nlohmann::json::value_t::string},
        {"text", nlohmann::json::value_t::string},   {"replace", nlohmann::json::value_t::boolean},
        {"intent", nlohmann::json::value_t::string}, {"direction", nlohmann::json::value_t::string}};
    for (const auto& [k, t] : kKeys) {
      auto it = j.find(k);
      if (it != j.end() && !it->is_null() && it->type() != t) return Refuse(call_id, "bad_args");
    }
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    a.url = str("url");
    a.ref = str("ref");
    a.text = str("text");
    a.intent = str("intent");
    a.direction = str("direction");
    auto rep = j.find("replace");
    a.replace = rep != j.end() && rep->is_boolean() && rep->get<bool>();
  }
  std::lock_guard<std::mutex> op(op_mu_);
  if (verb == "open") return Open(ctx, *task, call_id, a);
  if (verb == "read") return Read(ctx, *task, call_id);
  if (verb == "click") return Click(ctx, *task, call_id, a);
  if (verb == "type") return Typ(ctx, *task, call_id, a);
  if (verb == "scroll") return Scroll(ctx, *task, call_id, a);
  if (verb == "screenshot") return Screenshot(ctx, *task, call_id);
  return Refuse(call_id, "unknown_tool");
}

std::string Session::StepID(const std::string& call_id) {
  if (!call_id.empty()) return call_id;
  auto t = BoundTask();
  return (t ? t->ID() : std::string()) + "." + std::to_string(++seq_);
}

std::pair<base::Context, std::function<void()>> Session::StepCtx(const base::Context& caller,
                                                                 std::chrono::milliseconds limit) {
  if (limit <= milliseconds::zero()) limit = seconds(30);
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto d = caller.Deadline(); d && *d < deadline) deadline = *d;
  base::Context step = base::Context::WithDeadline(tab_, deadline);
  auto reg = std::make_shared<base::Context::Registration>(caller.OnCancel([step] { step.Cancel(); }));
  return {step, [reg, step] {
            reg->Reset();
            step.Cancel();
          }};
}

base::Result<nlohmann::json> Session::Tab(const base::Context& ctx, const std::string& method,
                                          nlohmann::json params) {
  return client_->Call(ctx, method, std::move(params), tab_session_);
}

base::Result<nlohmann::json> Session::Eval(const base::Context& ctx, const std::string& expr) {
  auto r = Tab(ctx, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
  if (!r) return base::Fail(r.error());
  if (r->contains("exceptionDetails")) return base::Fail("browserhand: the page threw");
  return r->value("/result/value"_json_pointer, nlohmann::json());
}

void Session::Settle(const base::Context& ctx) {
  SleepFor(ctx, milliseconds(150));
  auto until = std::chrono::steady_clock::now() + seconds(8);
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done()) return;
    auto v = Eval(ctx, "document.readyState");
    if (v && v->is_string() && *v == "complete") break;
    SleepFor(ctx, milliseconds(50));
    if (ctx.Done()) return;
  }
  SleepFor(ctx, milliseconds(100));
}

std::string Session::Location(const base::Context& ctx) {
  auto r = Tab(ctx, "Page.getFrameTree");
  if (!r) return "";
  std::string url = r->value("/frameTree/frame/url"_json_pointer, std::string());
  if (size_t hash = url.find('#'); hash != std::string::npos) url.erase(hash);
  return url;
}

std::string Session::PageHost(const base::Context& ctx) {
  std::string loc = Location(ctx);
  if (loc.empty() || !wall_.Check(loc).empty()) return "";
  return HostOf(loc);
}

PageInfo Session::Info(const base::Context& ctx) {
  PageInfo p;
  p.url = CleanURL(Location(ctx));
  auto t = Eval(ctx, "document.title");
  if (t && t->is_string()) p.title = Clean(t->get<std::string>());
  return p;
}

void Session::NoteBlocked(const std::string& reason, const std::string& host) {
  int64_t c;
  AuditFn audit;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = ++counts_[reason];
    if (blocked_.size() < 256) blocked_.push_back(Blocked{reason, host, NowUTC()});
    audit = audit_;
  }
  if (audit && PowerOfTwoBlock(c)) {
    hands::Row r;
    r.ts = NowUTC();
    r.kind = "browser_block";
    r.tool = "laptop_browser_task";
    r.cls = "ACT";
    r.outcome = "refused";
    r.reason = reason;
    r.objects = c;
    (void)audit(r);
  }
}

void Session::Judge(const nlohmann::json& params) {
  std::string id = params.value("requestId", std::string());
  std::string url = params.value("/request/url"_json_pointer, std::string());
  std::string why = wall_.Check(url);
  if (why.empty()) {
    std::string host = HostOf(url);
    if (!lc_.dns_wall || lc_.Pinned(host)) {
      client_->Send("Fetch.continueRequest", {{"requestId", id}}, tab_session_);
      return;
    }
    // A subdomain, which the browser resolves itself: looked up here first, off the reader.
    std::optional<bool> known;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (auto it = reachable_.find(host); it != reachable_.end()) known = it->second;
    }
    if (!known) {
      names_->Post([weak = weak_from_this(), id, host, url] {
        if (auto s = weak.lock()) s->JudgeHost(id, host, url);
      });
      return;
    }
    if (*known) {
      client_->Send("Fetch.continueRequest", {{"requestId", id}}, tab_session_);
      return;
    }
    why = "host_blocked";
  }
  NoteBlocked(why, HostForNote(url));
  client_->Send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, tab_session_);
}

bool Session::HostReachable(const std::string& host) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = reachable_.find(host); it != reachable_.end()) return it->second;
  }
  HostCheck c = CheckHost(lc_.resolver, host);
  bool ok = c.found && !c.refused;
  std::lock_guard<std::mutex> l(mu_);
  return reachable_.emplace(host, ok).first->second;
}

void Session::JudgeHost(const std::string& request_id, const std::string& host, const std::string& url) {
  if (HostReachable(host)) {
    client_->Send("Fetch.continueRequest", {{"requestId", request_id}}, tab_session_);
    return;
  }
  NoteBlocked("host_blocked", HostForNote(url));
  client_->Send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}},
                tab_session_);
}

void Session::GuardFrame(const nlohmann::json& frame) {
  std::string url = frame.value("url", std::string());
  if (url.empty() || url == "about:blank" || url == "about:srcdoc" || url.rfind("chrome-error://", 0) == 0)
    return;
  std::string why = wall_.Check(url);
  if (why.empty()) return;
  NoteBlocked(why, HostForNote(url));
  if (Closed()) return;
  auto [ctx, cancel] = StepCtx(base::Context(), seconds(5));
  (void)Tab(ctx, "Page.navigate", {{"url", "about:blank"}, {"frameId", frame.value("id", std::string())}});
  cancel();
}

void Session::GuardTarget(const nlohmann::json& info) {
  std::string id = info.value("targetId", std::string());
  if (id == tab_target_ || info.value("type", std::string()) != "page") return;
  NoteBlocked("window_blocked", HostForNote(info.value("url", std::string())));
  auto [ctx, cancel] = StepCtx(base::Context(), seconds(5));
  (void)client_->Call(ctx, "Target.closeTarget", {{"targetId", id}});
  cancel();
}

void Session::Kill() {
  std::call_once(kill_once_, [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    KillGroup(pid_);
    (void)KillStrays(lc_.dirs);
    tab_.Cancel();
    alloc_ctx_.Cancel();
    if (auto c = client_) {
      // Close waits for the reader, which may be the very task that got here.
      ex_->Post([c] { c->Close(); });
    }
    dead_ = true;
  });
}

void Session::Close() {
  auto poll_alive = [this](milliseconds total, milliseconds step) {
    auto until = std::chrono::steady_clock::now() + total;
    while (GroupAlive(pid_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(step);
  };
  if (client_ && !dead_) {
    auto ctx = base::Context::WithTimeout(base::Context(), seconds(4));
    (void)client_->Call(ctx, "Browser.close");
    poll_alive(seconds(2), milliseconds(25));
  }
  Kill();
  poll_alive(seconds(3), milliseconds(20));
  // A crash handler started while the group was dying is caught here.
  (void)KillStrays(lc_.dirs);
}

base::Result<std::shared_ptr<Session>> Launch(const base::Context& ctx, std::vector<Option> options,
                                              const LaunchConfig& lc) {
  if (lc.chrome_path.empty()) return base::Fail("browserhand: no browser binary configured");
  if (lc.hosts.empty()) return base::Fail("browserhand: an empty allowlist launches nothing");
  if (auto st = Prepare(lc.dirs); !st) return base::Fail(st.error());
  (void)KillStrays(lc.dirs);
  if (auto st = WaitProfileFree(lc.dirs, seconds(10)); !st) return base::Fail(st.error());
  std::shared_ptr<Session> s(new Session());
  s->lc_ = lc;
  s->wall_ = NewWall(lc.hosts);
  s->ex_ = clock::DefaultExecutor();
  for (auto& o : options) o(*s);
  s->frames_ = std::make_shared<clock::Sequence>(s->ex_);
  s->targets_ = std::make_shared<clock::Sequence>(s->ex_);
  s->names_ = std::make_shared<clock::Sequence>(s->ex_);
  s->alloc_ctx_ = base::Context::WithCancel(ctx);
  s->tab_ = base::Context::WithCancel(s->alloc_ctx_);

  cdp::Options opts;
  opts.path = lc.chrome_path;
  opts.flags = cdp::SplitFlags(lc.Flags());
  opts.env = ChromeEnv(lc.dirs, !lc.headless);
  opts.executor = s->ex_;
  // Without an address the first tab loads the browser's new-tab page, whose late commit the frame
  // guard would take for a navigation out of the hosts (and answer with a navigation of its own that
  // can cut the task's first one short).
  opts.first_page = "about:blank";
  auto started = [&]() -> base::Status {
    auto c = cdp::Client::Launch(opts);
    if (!c) return base::Fail(c.error());
    s->client_ = *c;
    s->pid_ = (*c)->Pid();
    // A loaded machine can take many seconds before the browser answers its first command.
    auto attach_by = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
      auto step = base::Context::WithDeadline(s->alloc_ctx_, attach_by);
      auto targets = s->client_->Call(step, "Target.getTargets");
      if (!targets) return base::Fail(targets.error());
      for (const auto& t : targets->value("targetInfos", nlohmann::json::array())) {
        if (t.value("type", std::string()) == "page") {
          s->tab_target_ = t.value("targetId", std::string());
          break;
        }
      }
      if (!s->tab_target_.empty()) break;
      if (std::chrono::steady_clock::now() > attach_by) return base::Fail("browserhand: no first tab");
      SleepFor(s->alloc_ctx_, milliseconds(25));
    }
    auto step = base::Context::WithTimeout(s->alloc_ctx_, seconds(10));
    auto att =
        s->client_->Call(step, "Target.attachToTarget", {{"targetId", s->tab_target_}, {"flatten", true}});
    if (!att) return base::Fail(att.error());
    s->tab_session_ = att->value("sessionId", std::string());
    if (s->tab_session_.empty()) return base::Fail("browserhand: the tab gave no session");
    return {};
  }();
  if (!started) {
    s->Kill();
    return base::Fail(started.error().Wrap("browserhand: start"));
  }

  std::weak_ptr<Session> weak = s;
  // The request guard answers on the reader's own dispatch and waits for nothing, so a page that
  // fires thousands of requests costs no threads.
  s->client_->On("Fetch.requestPaused", s->tab_session_, [weak](const std::string&, const nlohmann::json& p) {
    if (auto s = weak.lock()) s->Judge(p);
  });
  s->client_->On("Target.targetCreated", "", [weak](const std::string&, const nlohmann::json& p) {
    if (auto s = weak.lock()) {
      nlohmann::json info = p.value("targetInfo", nlohmann::json::object());
      s->targets_->Post([weak, info] {
        if (auto s = weak.lock()) s->GuardTarget(info);
      });
    }
  });
  s->client_->On("Page.frameNavigated", s->tab_session_, [weak](const std::string&, const nlohmann::json& p) {
    if (auto s = weak.lock()) {
      nlohmann::json frame = p.value("frame", nlohmann::json::object());
      s->frames_->Post([weak, frame] {
        if (auto s = weak.lock()) s->GuardFrame(frame);
      });
    }
  });

  struct Prep {
    const char* method;
    nlohmann::json params;
    bool browser;
    const char* err;
  };
  const Prep preps[] = {
      {"Target.setDiscoverTargets", {{"discover", true}}, true, "discover targets"},
      {"Fetch.enable", {{"patterns", {{{"urlPattern", "*"}}}}}, false, "fetch.enable"},
      {"Page.enable", nlohmann::json::object(), false, "page.enable"},
      {"DOM.enable", nlohmann::json::object(), false, "dom.enable"},
      {"Accessibility.enable", nlohmann::json::object(), false, "accessibility.enable"},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", InitScript()}}, false, "init script"},
      {"Browser.setDownloadBehavior", {{"behavior", "deny"}}, true, "download behavior"},
  };
  for (const auto& p : preps) {
    auto step = base::Context::WithTimeout(s->tab_, seconds(10));
    auto r = p.browser ? s->client_->Call(step, p.method, p.params) : s->Tab(step, p.method, p.params);
    if (!r) {
      s->Kill();
      return base::Fail(r.error().Wrap(p.err));
    }
  }
  return s;
}

}  // namespace quiv::browserhand
