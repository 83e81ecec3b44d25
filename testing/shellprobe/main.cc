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
//   out: {"ev":"link","state"} {"ev":"line","line"} {"ev":"event","name","data"} {"ev":"reply","line"}
//        {"ev":"result","ok","result"|"error"} {"ev":"note","fault","mime","data","ms"}
//        {"ev":"mic","info"} {"ev":"level","level","done"} {"ev":"log","text"} {"ev":"wake","state","reason"}
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/callmedia/callmedia.h"
#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/nodelink/link.h"
#include "internal/voicecap/real.h"
#include "internal/voicecap/voicecap.h"
#include "internal/wakeword/wakeword.h"

namespace {

using namespace quiv;
using nlohmann::json;

std::mutex out_mu;
void Print(const json& j) {
  std::lock_guard l(out_mu);
  std::cout << j.dump() << std::endl;
}

void Log(const std::string& text) { Print({{"ev", "log"}, {"text", text}}); }

// The listener's layout as the app's entry gives it; the test build lets the environment name the
// listener and its model folder.
wakeword::RealConfig WakeLayout(const std::string& socket) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  wakeword::RealConfig c = wakeword::Layout(exe.parent_path().string(), socket, std::getenv);
  if (const char* b = std::getenv("QUIVLETS_NODE_WAKE_BIN"); b && *b) {
    c.bin = b;
    c.lib_dir = fs::path(c.bin).parent_path().string();
  }
  if (const char* d = std::getenv("QUIVLETS_NODE_WAKE_DIR"); d && *d) c.model_dir = d;
  return c;
}

json Parsed(const std::string& raw) {
  auto j = json::parse(raw, nullptr, false);
  return j.is_discarded() ? json(raw) : j;
}

int Run() {
  auto paths = nodelink::FromEnv(true);
  if (!paths) {
    Log(paths.error().Text());
    return 1;
  }
  handsgate::Book book;
  for (const char* w : {"panel", "rooms"}) {
    handsgate::Rule r;
    for (const auto& c : handsgate::WitnessedCalls()) r.methods.emplace(c.method);
    book.SetRule(w, r);
  }
  book.SetPointer(true);
  handsgate::Gate::Config gc;
  gc.book = &book;
  gc.key = handsgate::TokenFileKey(paths->token);
  gc.logf = Log;
  handsgate::Gate gate(gc);

  nodelink::Options lo;
  lo.socket = paths->socket;
  lo.token_file = paths->token;
  lo.platform = "linux";
  lo.logf = Log;
  voicecap::Service* voice_ptr = nullptr;
  callmedia::Gate* media_ptr = nullptr;
  wakeword::Service* wake_ptr = nullptr;
  std::mutex parts_mu;
  lo.on_link = [&](const std::string& s) {
    {
      std::lock_guard l(parts_mu);
      if (voice_ptr) voice_ptr->OnLink(s);
      if (wake_ptr) wake_ptr->OnLink(s);
      if (media_ptr) {
        if (s == "up") {
          media_ptr->LinkUp();
        } else {
          media_ptr->LinkDown();
        }
      }
    }
    Print({{"ev", "link"}, {"state", s}});
  };
  lo.on_event = [&](const std::string& n, const std::string& d) {
    {
      std::lock_guard l(parts_mu);
      if (media_ptr) media_ptr->OnEvent(n, d);
      if (voice_ptr) voice_ptr->OnEvent(n, d);
      if (wake_ptr) wake_ptr->OnEvent(n, d);
    }
    Print({{"ev", "event"}, {"name", n}, {"data", Parsed(d)}});
  };
  lo.on_line = [](const std::string& l) { Print({{"ev", "line"}, {"line", l}}); };
  auto link = nodelink::Link::New(std::move(lo));

  voicecap::Options vo;
  vo.backend = voicecap::Real(Log);
  vo.encoder = voicecap::AAC();
  vo.link = link.get();
  vo.logf = Log;
  vo.on_mic = [&] {
    std::lock_guard l(parts_mu);
    if (voice_ptr) Print({{"ev", "mic"}, {"info", Parsed(voice_ptr->GetInfo().JSON())}});
  };
  vo.on_talk = [&](bool active, bool wake) {
    std::lock_guard l(parts_mu);
    if (wake_ptr) wake_ptr->TalkActive(active, wake);
  };
  voicecap::Service voice(std::move(vo));

  const auto layout = WakeLayout(paths->socket);
  wakeword::Options wo;
  wo.mic = wakeword::MicOf(&voice);
  wo.spawn = wakeword::Real(layout);
  wo.preflight = wakeword::RealPreflight(layout);
  wo.bundle = [layout] { return wakeword::BundleOK(layout.bin, layout.model_dir); };
  wo.call = [&link](const base::Context& ctx, std::string_view m, std::string_view p) {
    return link->Call(ctx, m, p);
  };
  wo.logf = Log;
  std::mutex wake_seen_mu;
  std::string wake_seen;
  wakeword::Service* wake_self = nullptr;
  wo.changed = [&] {
    wakeword::Service* w;
    {
      std::lock_guard l(wake_seen_mu);
      w = wake_self;
    }
    if (!w) return;
    auto st = w->GetStatus();
    std::lock_guard l(wake_seen_mu);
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
  mo.allow = [](bool on) { Log(std::string("callmedia: microphone ") + (on ? "on" : "off")); };
  mo.camera = [](bool on) { Log(std::string("callmedia: camera ") + (on ? "on" : "off")); };
  mo.marker = std::make_shared<callmedia::MemMarker>();
  mo.logf = Log;
  callmedia::Gate media(std::move(mo));
  {
    std::lock_guard l(parts_mu);
    voice_ptr = &voice;
    media_ptr = &media;
    wake_ptr = &wake;
  }
  link->Start();

  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("op") || !j["op"].is_string()) {
      Print({{"ev", "result"}, {"ok", false}, {"error", "shellprobe: not a command"}});
      continue;
    }
    const std::string op = j["op"];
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
        book.Down(w, now - std::chrono::milliseconds(j.value("held_ms", 0)), x, y);
        book.Up(w, now, x, y);
        Print({{"ev", "result"}, {"ok", true}});
      } else if (op == "key") {
        book.Key(j.value("window", ""), std::chrono::steady_clock::now());
        Print({{"ev", "result"}, {"ok", true}});
      } else if (op == "send") {
        auto v = gate.Outgoing(j.value("line", ""));
        if (v.error) {
          Print({{"ev", "result"}, {"ok", false}, {"error", v.error->Text()}});
        } else if (!v.reply.empty()) {
          Print({{"ev", "reply"}, {"line", v.reply}});
          Print({{"ev", "result"}, {"ok", true}});
        } else if (!v.forward.empty()) {
          auto st = link->Send(v.forward);
          Print(st ? json{{"ev", "result"}, {"ok", true}, {"result", {{"witnessed", v.witnessed}}}}
                   : json{{"ev", "result"}, {"ok", false}, {"error", st.error().Text()}});
        } else {
          Print({{"ev", "result"}, {"ok", true}});
        }
      } else if (op == "call") {
        const std::string params = j.contains("params") ? j["params"].dump() : "{}";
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
        json n = {{"ev", "note"}};
        if (!s.fault.empty()) n["fault"] = s.fault;
        if (!s.note.mime.empty()) n["mime"] = s.note.mime;
        if (!s.note.data.empty()) n["data"] = base::Base64StdEncode(s.note.data);
        if (s.note.ms > 0) n["ms"] = s.note.ms;
        Print(n);
      } else if (op == "mic_info") {
        Print({{"ev", "mic"}, {"info", Parsed(voice.GetInfo().JSON())}});
      } else if (op == "mic_test") {
        std::string fault = voice.Test([](double level, bool done) {
          Print({{"ev", "level"}, {"level", level}, {"done", done}});
        });
        Print(fault.empty() ? json{{"ev", "result"}, {"ok", true}}
                            : json{{"ev", "result"}, {"ok", false}, {"error", fault}});
      } else if (op == "wake") {
        // The user's switch, as the daemon's wake settings would set it.
        wake.SetWake(j.value("enabled", false), j.value("phrase", ""));
        auto st = wake.GetStatus();
        Print({{"ev", "result"},
               {"ok", true},
               {"result", {{"enabled", st.enabled}, {"state", st.state}, {"reason", st.reason}}}});
      } else {
        Print({{"ev", "result"}, {"ok", false}, {"error", "shellprobe: unknown op " + op}});
      }
    } catch (const json::exception& e) {
      Print(
          {{"ev", "result"}, {"ok", false}, {"error", std::string("shellprobe: bad command: ") + e.what()}});
    }
  }
  {
    std::lock_guard l(parts_mu);
    wake_ptr = nullptr;
  }
  wake.Close();
  voice.Close();
  media.Close();
  link->Close();
  {
    std::lock_guard l(parts_mu);
    voice_ptr = nullptr;
    media_ptr = nullptr;
  }
  return 0;
}

}  // namespace

int main() { return Run(); }
