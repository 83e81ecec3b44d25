// shellprobe: the desktop app's daemon link and audio as the app's entry wires them (the link, the
// press book and line gate, voice capture on the real microphone with the AAC encoder, the call
// media gate, the wake-word listener), driven by JSON lines on standard input and reporting JSON lines on
// standard output. Outside checks install it as the shell, so the daemon's peer wall and witness checks are
// its real ones. Test builds only; never installed.
//
//   in:  {"op":"arm","window","method","subject","x","y","w","h","shortcut"}
//        {"op":"press","window","x","y","held_ms"}   a press seen now, held that long
//        {"op":"key","window"}                        the approval shortcut
//        {"op":"send","line"}                         a front-end line through the gate
//        {"op":"call","method","params"}              the app's own call
//        {"op":"note_start"} {"op":"note_stop"} {"op":"mic_info"} {"op":"mic_test"}
//        {"op":"wake","enabled","phrase"}             the wake switch (listener on the real microphone)
//        {"op":"notify_start"}                        the notification router on the session bus's server
//        {"op":"event","name","data"}                 a daemon event, handed on as the link's dispatch would
//        {"op":"update","version_file"}               the update parts over that package version file
//   out: {"ev":"link","state"} {"ev":"line","line"} {"ev":"event","name","data"} {"ev":"reply","line"}
//        {"ev":"result","ok","result"|"error"} {"ev":"note","fault","mime","data","ms"}
//        {"ev":"mic","info"} {"ev":"level","level","done"} {"ev":"log","text"} {"ev":"wake","state","reason"}
//        {"ev":"face","name","text"} {"ev":"update","state"} {"ev":"call","method","params"}
//        {"ev":"relaunch","program"}
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/buildid/buildid.h"
#include "internal/callmedia/callmedia.h"
#include "internal/fdnotify/fdnotify.h"
#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/helper/helper.h"
#include "internal/nodelink/link.h"
#include "internal/notifier/notifier.h"
#include "internal/notifyauth/notifyauth.h"
#include "internal/upkit/upkit.h"
#include "internal/voicecap/real.h"
#include "internal/voicecap/voicecap.h"
#include "internal/wakeword/wakeword.h"

namespace {

using namespace quiv;
using nlohmann::json;

// Serialises output: Print is called both by the command loop and by callbacks of the link, voice,
// wake and update parts, and two objects on one line could not be parsed. It is the innermost
// lock. Some callers already hold parts_mu or wake_seen_mu, so nothing may take either of those
// while holding it.
std::mutex out_mu;
void Print(const json& j) {
  std::lock_guard l(out_mu);
  // std::endl flushes, so a driver reading through a pipe sees each line at once instead of when a
  // buffer fills.
  std::cout << j.dump() << std::endl;
}

void Log(const std::string& text) { Print({{"ev", "log"}, {"text", text}}); }

// The listener's layout as the app's entry gives it; the test build lets the environment name the
// listener and its model folder.
wakeword::RealConfig WakeLayout(const std::string& socket) {
  namespace fs = std::filesystem;
  // The error_code form keeps read_symlink from throwing. On failure the path is empty, and so is
  // the folder handed to Layout.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  wakeword::RealConfig c = wakeword::Layout(exe.parent_path().string(), socket, std::getenv);
  // Unset and empty both leave Layout's choice. The library folder follows the named binary:
  // /opt/kws/listener gives /opt/kws.
  if (const char* b = std::getenv("QUIVLETS_NODE_WAKE_BIN"); b && *b) {
    c.bin = b;
    c.lib_dir = fs::path(c.bin).parent_path().string();
  }
  if (const char* d = std::getenv("QUIVLETS_NODE_WAKE_DIR"); d && *d) c.model_dir = d;
  return c;
}

// Nests text that is JSON and keeps anything else as a JSON string, without throwing: {"a":1}
// becomes an object, while oops becomes "oops". Empty text does not parse either and becomes "",
// which is why Recorded shows empty params as {}.
json Parsed(const std::string& raw) {
  auto j = json::parse(raw, nullptr, false);
  return j.is_discarded() ? json(raw) : j;
}

// The daemon calls of the router and the update parts, each shown before it goes over the link.
class Recorded final : public nodelink::Caller {
 public:
  // Borrows the link, which must outlive this object; Run declares the link first for that reason.
  explicit Recorded(nodelink::Caller* link) : link_(link) {}
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view params) override {
    // Printed before the call is made, so a call that fails or never returns is still on record.
    // Only the printed copy turns empty params into {}; the link gets them unchanged.
    Print({{"ev", "call"},
           {"method", method},
           {"params", Parsed(params.empty() ? "{}" : std::string(params))}});
    return link_->Call(ctx, method, params);
  }

 private:
  nodelink::Caller* link_;
};

// The windows as the router sees them: every event to the pages is shown.
class FaceHost final : public notifier::Host {
 public:
  void EmitFace(const std::string& name, const std::string& text) override {
    Print({{"ev", "face"}, {"name", name}, {"text", text}});
  }
  void ShowPanel() override { Log("notify: the panel is shown"); }
};

// The update parts as the app's start-up builds them, over one package version file.
struct Updates {
  // Members are built from top to bottom and destroyed in reverse. Later ones hold bare pointers
  // to earlier ones (coord's helper to units, ctl to coord, glue's hooks to ctl), so keep this
  // order.
  std::unique_ptr<helper::Units> units;
  std::unique_ptr<updater::StatusReader> status;
  std::unique_ptr<updater::Coordinator> coord;
  std::unique_ptr<updater::Controller> ctl;
  std::unique_ptr<upkit::Glue> glue;
};

// Builds and starts the update parts. It always returns a complete object: a failed resume or
// start is only logged, so the caller can read ctl's state either way. The caller pointer is
// borrowed and must outlive the result.
std::unique_ptr<Updates> MakeUpdates(const std::string& version_file, nodelink::Caller* caller) {
  namespace fs = std::filesystem;
  auto u = std::make_unique<Updates>();
  helper::Units::Config uc;
  uc.label = "com.quivlets.node.test.service";
  if (const char* rig = std::getenv("QUIVLETS_RIG_SYSTEMCTL"); rig && *rig) uc.systemctl = rig;
  u->units = std::make_unique<helper::Units>(uc);
  u->status = std::make_unique<updater::StatusReader>(updater::StatusReader::Config{caller, {}, {}, nullptr});
  const char* cfg = std::getenv("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME=/home/a/.config this is "/home/a/.config/Quivlets Node (test)"; unset or
  // empty falls back to /tmp. Both update state files are placed in it.
  const std::string folder = std::string(cfg && *cfg ? cfg : "/tmp") + "/Quivlets Node (test)";
  updater::Sources sources;
  auto* status = u->status.get();
  sources.status = [status] { return status->Read(); };
  updater::Coordinator::Config cc;
  cc.marker_path = folder + "/update-pending.json";
  cc.version = std::string(buildid::kVersion);
  cc.helper = std::make_shared<upkit::UnitHelper>(u->units.get());
  // Captures sources by value, so sources.status has to be set above this line; a source added
  // later would not be seen. The controller below is given the same function, so both judge busy
  // alike.
  cc.busy = [sources] { return sources.Reason(); };
  cc.logf = [](std::string_view l) { Log(std::string(l)); };
  u->coord = std::make_unique<updater::Coordinator>(cc);
  std::error_code ec;
  upkit::Glue::Config gc;
  // Only the folder is passed on: /usr/share/app/version gives /usr/share/app.
  gc.share_dir = fs::path(version_file).parent_path().string();
  gc.running_version = std::string(buildid::kVersion);
  gc.program = fs::read_symlink("/proc/self/exe", ec).string();
  // Relaunching is only reported. The probe keeps running, so the driver can read the line and go
  // on sending commands.
  gc.relaunch = [](const std::string& program) { Print({{"ev", "relaunch"}, {"program", program}}); };
  u->glue = std::make_unique<upkit::Glue>(gc);
  updater::Controller::Config c;
  c.coord = u->coord.get();
  c.busy = cc.busy;
  auto* glue = u->glue.get();
  c.trigger = [glue] {
    if (auto st = glue->Install(); !st) Log("update: install: " + st.error().Text());
  };
  c.current = std::string(buildid::kVersion);
  c.wait_file = folder + "/update-waiting.json";
  c.logf = cc.logf;
  u->ctl = std::make_unique<updater::Controller>(c);
  auto* ctl = u->ctl.get();
  // Subscribed before Resume, Idle and Start, so that state changes they cause are printed too.
  // The snapshot is ignored in favour of StateJSON, which gives these lines the same shape as the
  // update command's result.
  u->ctl->Subscribe([ctl](const updater::Snapshot&) {
    Print({{"ev", "update"}, {"state", Parsed(ctl->StateJSON())}});
  });
  auto [out, st] = u->coord->Resume(base::Context::Background());
  if (!st) Log("update: resume: " + st.error().Text());
  u->ctl->Idle();
  if (auto s = u->glue->Start(upkit::HooksFor(ctl, cc.logf)); !s) {
    Log("update: upkit did not start: " + s.error().Text());
    // Without the glue the controller is switched off but kept, since the update command still
    // reads its state.
    u->ctl->Off();
  }
  return u;
}

// Wires the parts, runs the command loop until standard input ends, then takes the parts down in
// order. Returns 1 only when the link's paths cannot be found, before anything is built.
int Run() {
  auto paths = nodelink::FromEnv(true);
  if (!paths) {
    Log(paths.error().Text());
    return 1;
  }
  handsgate::Book book;
  // Both windows get the same rule, which lists every witnessed call; no rule is set for other
  // window names.
  for (const char* w : {"panel", "rooms"}) {
    handsgate::Rule r;
    for (const auto& c : handsgate::WitnessedCalls()) r.methods.emplace(c.method);
    book.SetRule(w, r);
  }
  book.SetPointer(true);
  handsgate::Gate::Config gc;
  // The gate borrows the book. The arm, press and key commands write to this same book, which is
  // how they bear on a later send.
  gc.book = &book;
  gc.key = handsgate::TokenFileKey(paths->token);
  gc.logf = Log;
  handsgate::Gate gate(gc);

  nodelink::Options lo;
  lo.socket = paths->socket;
  lo.token_file = paths->token;
  lo.platform = "linux";
  lo.logf = Log;
  // The link is built first because voice and wake need it, yet its callbacks must reach parts
  // that do not exist yet. These pointers bridge the gap: null means not built or already
  // detached, and the callbacks skip it.
  voicecap::Service* voice_ptr = nullptr;
  callmedia::Gate* media_ptr = nullptr;
  wakeword::Service* wake_ptr = nullptr;
  notifier::Router* router_ptr = nullptr;
  // Guards the four pointers above. The callbacks hold it during their calls into the parts, so
  // setting a pointer to null under it also waits for a call in progress to finish.
  std::mutex parts_mu;
  lo.on_link = [&](const std::string& s) {
    {
      std::lock_guard l(parts_mu);
      if (voice_ptr) voice_ptr->OnLink(s);
      if (wake_ptr) wake_ptr->OnLink(s);
      if (media_ptr) {
        // Any state other than "up" counts as down for the media gate, including states in
        // between.
        if (s == "up") {
          media_ptr->LinkUp();
        } else {
          media_ptr->LinkDown();
        }
      }
    }
    // Printed after the parts were told and with parts_mu released, so a driver that reads this
    // line knows the parts have already seen the state.
    Print({{"ev", "link"}, {"state", s}});
  };
  lo.on_event = [&](const std::string& n, const std::string& d) {
    {
      std::lock_guard l(parts_mu);
      if (media_ptr) media_ptr->OnEvent(n, d);
      if (voice_ptr) voice_ptr->OnEvent(n, d);
      if (wake_ptr) wake_ptr->OnEvent(n, d);
      if (router_ptr) router_ptr->OnEvent(n, d);
    }
    Print({{"ev", "event"}, {"name", n}, {"data", Parsed(d)}});
  };
  // The line is kept as a string, not nested as JSON, so the driver sees exactly what the link
  // handed over.
  lo.on_line = [](const std::string& l) { Print({{"ev", "line"}, {"line", l}}); };
  auto link = nodelink::Link::New(std::move(lo));

  voicecap::Options vo;
  vo.backend = voicecap::Real(Log);
  vo.encoder = voicecap::AAC();
  vo.link = link.get();
  vo.logf = Log;
  // This callback and on_talk take parts_mu, which is not recursive. They must therefore not be
  // run from inside a call that on_link or on_event makes, since those already hold it.
  vo.on_mic = [&] {
    std::lock_guard l(parts_mu);
    if (voice_ptr) Print({{"ev", "mic"}, {"info", Parsed(voice_ptr->GetInfo().JSON())}});
  };
  // Passes the voice service's talk state to the wake listener. It does nothing before wake is
  // built or once shutdown has detached it.
  vo.on_talk = [&](bool active, bool wake) {
    std::lock_guard l(parts_mu);
    if (wake_ptr) wake_ptr->TalkActive(active, wake);
  };
  voicecap::Service voice(std::move(vo));

  const auto layout = WakeLayout(paths->socket);
  wakeword::Options wo;
  // The listener hears through the voice service's microphone, so voice must be built before wake
  // and closed after it.
  wo.mic = wakeword::MicOf(&voice);
  wo.spawn = wakeword::Real(layout);
  wo.preflight = wakeword::RealPreflight(layout);
  wo.bundle = [layout] { return wakeword::BundleOK(layout.bin, layout.model_dir); };
  // Goes straight to the link and not through Recorded, so the listener's calls produce no "call"
  // lines.
  wo.call = [&link](const base::Context& ctx, std::string_view m, std::string_view p) {
    return link->Call(ctx, m, p);
  };
  wo.logf = Log;
  std::mutex wake_seen_mu;
  std::string wake_seen;
  // Null until the constructor has returned, so a change reported during construction is dropped
  // instead of touching a half-built service.
  wakeword::Service* wake_self = nullptr;
  wo.changed = [&] {
    wakeword::Service* w;
    {
      std::lock_guard l(wake_seen_mu);
      w = wake_self;
    }
    if (!w) return;
    // Asked with wake_seen_mu released, so this lock is never held while entering the service.
    auto st = w->GetStatus();
    std::lock_guard l(wake_seen_mu);
    // Prints only when state or reason differs from the last line: "listening" with no reason,
    // reported twice, gives one line. A change of the enabled flag alone gives none.
    if (st.state + "|" + st.reason == wake_seen) return;
    wake_seen = st.state + "|" + st.reason;
    Print({{"ev", "wake"}, {"state", st.state}, {"reason", st.reason}});
  };
  wakeword::Service wake(std::move(wo));
  {
    std::lock_guard l(wake_seen_mu);
    wake_self = &wake;
  }

  callmedia::Options mo;
  // Microphone and camera permission is only logged here; no device is switched.
  mo.allow = [](bool on) { Log(std::string("callmedia: microphone ") + (on ? "on" : "off")); };
  mo.camera = [](bool on) { Log(std::string("callmedia: camera ") + (on ? "on" : "off")); };
  mo.marker = std::make_shared<callmedia::MemMarker>();
  mo.logf = Log;
  callmedia::Gate media(std::move(mo));
  {
    // All three are published before link->Start(), so the first link state reaches each of them.
    // The router's pointer stays null until notify_start.
    std::lock_guard l(parts_mu);
    voice_ptr = &voice;
    media_ptr = &media;
    wake_ptr = &wake;
  }
  link->Start();

  // Declared ahead of the router and the update parts, which borrow it, so it is destroyed after
  // them.
  Recorded recorded(link.get());
  FaceHost face;
  std::unique_ptr<fdnotify::Client> notices;
  std::unique_ptr<fdnotify::Poster> poster;
  std::unique_ptr<notifyauth::Native> native;
  std::unique_ptr<notifier::Router> router;
  std::unique_ptr<Updates> updates;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = json::parse(line, nullptr, false);
    // The order matters: is_object also rejects text that did not parse, and only then is it valid
    // to look up "op".
    if (!j.is_object() || !j.contains("op") || !j["op"].is_string()) {
      Print({{"ev", "result"}, {"ok", false}, {"error", "shellprobe: not a command"}});
      continue;
    }
    const std::string op = j["op"];
    // A missing key takes its default, but one of the wrong type, such as "x":"left", throws. The
    // catch below turns that into a failed result and the loop goes on.
    try {
      if (op == "arm") {
        handsgate::Target t;
        t.window = j.value("window", "");
        t.method = j.value("method", "");
        t.subject = j.value("subject", "");
        t.rect = {j.value("x", 0.0), j.value("y", 0.0), j.value("w", 0.0), j.value("h", 0.0)};
        t.shortcut = j.value("shortcut", false);
        auto st = book.Arm(t);
        Print(st ? json{{"ev", "result"}, {"ok", true}}
                 : json{{"ev", "result"}, {"ok", false}, {"error", st.error().Text()}});
      } else if (op == "press") {
        const auto now = std::chrono::steady_clock::now();
        const std::string w = j.value("window", "");
        const double x = j.value("x", 0.0), y = j.value("y", 0.0);
        // The press is backdated instead of waited for: held_ms 900 puts Down 900 ms before now
        // and Up at now, at the same point. A target must therefore have been armed for longer
        // than the hold for the press to begin after it.
        book.Down(w, now - std::chrono::milliseconds(j.value("held_ms", 0)), x, y);
        book.Up(w, now, x, y);
        Print({{"ev", "result"}, {"ok", true}});
      } else if (op == "key") {
        book.Key(j.value("window", ""), std::chrono::steady_clock::now());
        Print({{"ev", "result"}, {"ok", true}});
      } else if (op == "send") {
        // The verdict is read in a fixed order: a refusal with an error, then an answer made by
        // the gate itself, then a line to forward. If all are empty, the line is simply accepted.
        auto v = gate.Outgoing(j.value("line", ""));
        if (v.error) {
          Print({{"ev", "result"}, {"ok", false}, {"error", v.error->Text()}});
        } else if (!v.reply.empty()) {
          // A gate answer gives two lines, the reply and then the result; a driver has to take
          // both before matching the next command.
          Print({{"ev", "reply"}, {"line", v.reply}});
          Print({{"ev", "result"}, {"ok", true}});
        } else if (!v.forward.empty()) {
          auto st = link->Send(v.forward);
          // ok means only that the link took the line. The daemon's answer comes separately as a
          // "line" event and may even be printed before this result.
          Print(st ? json{{"ev", "result"}, {"ok", true}, {"result", {{"witnessed", v.witnessed}}}}
                   : json{{"ev", "result"}, {"ok", false}, {"error", st.error().Text()}});
        } else {
          Print({{"ev", "result"}, {"ok", true}});
        }
      } else if (op == "call") {
        const std::string params = j.contains("params") ? j["params"].dump() : "{}";
        // The loop waits here for up to ten seconds, and later commands stay unread meanwhile.
        auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
        auto got = link->Call(ctx, j.value("method", ""), params);
        Print(got ? json{{"ev", "result"}, {"ok", true}, {"result", Parsed(*got)}}
                  : json{{"ev", "result"}, {"ok", false}, {"error", got.error().Text()}});
      } else if (op == "note_start") {
        std::string fault = voice.NoteStart();
        Print(fault.empty() ? json{{"ev", "result"}, {"ok", true}}
                            : json{{"ev", "result"}, {"ok", false}, {"error", fault}});
      } else if (op == "note_stop") {
        auto s = voice.NoteStop();
        // Answers with a "note" line and no "result". Only fields with content are set, so a
        // missing "fault" means none was reported. The sound is base64 because raw bytes are not
        // valid JSON text.
        json n = {{"ev", "note"}};
        if (!s.fault.empty()) n["fault"] = s.fault;
        if (!s.note.mime.empty()) n["mime"] = s.note.mime;
        if (!s.note.data.empty()) n["data"] = base::Base64StdEncode(s.note.data);
        if (s.note.ms > 0) n["ms"] = s.note.ms;
        Print(n);
      } else if (op == "mic_info") {
        Print({{"ev", "mic"}, {"info", Parsed(voice.GetInfo().JSON())}});
      } else if (op == "mic_test") {
        // The result below tells only whether the test started. Levels come through this callback,
        // so a driver must not count on their order relative to the result.
        std::string fault = voice.Test([](double level, bool done) {
          Print({{"ev", "level"}, {"level", level}, {"done", done}});
        });
        Print(fault.empty() ? json{{"ev", "result"}, {"ok", true}}
                            : json{{"ev", "result"}, {"ok", false}, {"error", fault}});
      } else if (op == "wake") {
        // The user's switch, as the daemon's wake settings would set it.
        wake.SetWake(j.value("enabled", false), j.value("phrase", ""));
        // A snapshot right after the switch; the listener may still be starting, and later states
        // arrive as "wake" lines.
        auto st = wake.GetStatus();
        Print({{"ev", "result"},
               {"ok", true},
               {"result", {{"enabled", st.enabled}, {"state", st.state}, {"reason", st.reason}}}});
      } else if (op == "notify_start") {
        // A repeat is answered ok without a mode and builds nothing. After a failed Open the
        // router is still null, so the command can be tried again.
        if (router) {
          Print({{"ev", "result"}, {"ok", true}});
          continue;
        }
        fdnotify::Client::Config fc;
        fc.app_name = "Quivlets (test)";
        fc.logf = [](std::string_view l) { Log(std::string(l)); };
        // Goes through router_ptr, not router, so an answer that comes before the router is
        // published, or after shutdown detached it, is dropped.
        fc.on_response = [&](const notifier::Response& r) {
          std::lock_guard l(parts_mu);
          if (router_ptr) router_ptr->Respond(r);
        };
        auto c = fdnotify::Client::Open(fc);
        if (!c) {
          Print({{"ev", "result"}, {"ok", false}, {"error", c.error().Text()}});
          continue;
        }
        notices = std::move(*c);
        poster = std::make_unique<fdnotify::Poster>(notices.get());
        native = std::make_unique<notifyauth::Native>(notices.get());
        notifier::Router::Config rc;
        rc.post = poster.get();
        rc.host = &face;
        rc.call = &recorded;
        rc.logf = [](std::string_view l) { Log(std::string(l)); };
        rc.req = native.get();
        rc.rd = native.get();
        rc.marker = std::make_shared<notifier::MemMarker>();
        rc.failed = std::make_shared<notifier::MemMarker>();
        router = std::make_unique<notifier::Router>(rc);
        router->Start();
        {
          std::lock_guard l(parts_mu);
          // Published only after Start, so neither link events nor notification answers reach a
          // router that has not started.
          router_ptr = router.get();
        }
        Print({{"ev", "result"}, {"ok", true}, {"result", {{"mode", router->Mode()}}}});
      } else if (op == "event") {
        notifier::Router* r = nullptr;
        {
          std::lock_guard l(parts_mu);
          // Copied so that OnEvent runs without parts_mu, which on_response also takes. The copy
          // stays valid because only this thread clears and destroys the router.
          r = router_ptr;
        }
        const std::string data = j.contains("data") ? j["data"].dump() : "{}";
        // Only the router gets this event; voice, media and wake do not, and no "event" line is
        // printed.
        if (r) r->OnEvent(j.value("name", ""), data);
        Print(
            r ? json{{"ev", "result"}, {"ok", true}}
              : json{{"ev", "result"}, {"ok", false}, {"error", "shellprobe: no router; send notify_start"}});
      } else if (op == "update") {
        // Built once, on the first update command. Later ones ignore their version_file and just
        // report the current state.
        if (!updates) updates = MakeUpdates(j.value("version_file", ""), &recorded);
        Print({{"ev", "result"}, {"ok", true}, {"result", Parsed(updates->ctl->StateJSON())}});
      } else {
        Print({{"ev", "result"}, {"ok", false}, {"error", "shellprobe: unknown op " + op}});
      }
    } catch (const json::exception& e) {
      Print(
          {{"ev", "result"}, {"ok", false}, {"error", std::string("shellprobe: bad command: ") + e.what()}});
    }
  }
  {
    // Wake and the router are detached first, so no callback can enter them while they are taken
    // down. Voice and media stay attached until the link has closed.
    std::lock_guard l(parts_mu);
    wake_ptr = nullptr;
    router_ptr = nullptr;
  }
  notices.reset();  // no more answers from the bus
  router.reset();
  // The update parts call through recorded and the link, so they go before the link closes.
  updates.reset();
  // Wake is closed first, since it uses voice's microphone and the link; voice is next and the
  // link last.
  wake.Close();
  voice.Close();
  media.Close();
  link->Close();
  {
    // The link is closed by now; a late callback from voice finds null and does nothing.
    std::lock_guard l(parts_mu);
    voice_ptr = nullptr;
    media_ptr = nullptr;
  }
  return 0;
}

}  // namespace

int main() { return Run(); }
