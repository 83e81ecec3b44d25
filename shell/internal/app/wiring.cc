/*
 * Hooks page events so that page-sent node events stop here and the face's log lines reach the
 * app's log, wraps the witness key reader with logging, and ties the hold monitor to the press
 * book. BeginHolds needs w.book already set, because the sink keeps a raw pointer to it; both must
 * live until EndHolds.
 */
#include "internal/app/wiring.h"

#include <nlohmann/json.hpp>

#include "internal/app/bridge_gen.h"
#include "internal/holdmon/holdmon.h"

namespace quiv::app {

const std::vector<std::string_view>& ShellEventNames() { return bound::EventNames(); }

void GuardShellEvents(
    const std::function<void(std::string_view, std::function<void(const winkit::PageEvent&)>)>& on_page_event,
    const std::function<void(std::string_view)>& log) {
  auto say = [&](const std::string& l) {
    if (log) log(l);
  };
  if (!on_page_event) {
    say("events: no hook point in this winkit; the face's own check of node:* senders stands alone");
    return;
  }
  for (std::string_view name : ShellEventNames()) {
    // The hook outlives this call, so it owns copies of the log and the name; `say` captures by
    // reference and can't be used inside it.
    on_page_event(name, [log, n = std::string(name)](const winkit::PageEvent& e) {
      // A page-sent event reaches only its hook, so not passing it on cancels it for every page.
      if (e.sender.empty()) return;
      // Quotes and backslashes are escaped, so a sender a"b is logged as "a\"b" and can't end the
      // quoted part early.
      std::string quoted = "\"";
      for (char c : e.sender) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      if (log) log("events: cancelled " + n + " sent from the " + quoted + "\" webview");
    });
  }
  say("events: " + std::to_string(ShellEventNames().size()) + " node:* events are the shell's alone");
}

void LogFaceLines(winkit::App& app, std::function<void(std::string_view)> log) {
  app.OnPageEvent("face:log", [log](const winkit::PageEvent& e) {
    // With exceptions off, malformed JSON gives a discarded value, which fails the is_string test
    // below.
    auto v = nlohmann::json::parse(e.data, nullptr, false);
    if (!v.is_string() || !log) return;
    // The cast to unsigned char below keeps UTF-8 bytes from 0x80 up from comparing as negative
    // and being blanked.
    std::string text = v.get<std::string>().substr(0, 300);
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    std::string who = e.sender.substr(0, 32);
    for (char& c : who) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    log("face: " + who + ": " + text);
  });
}

handsgate::Gate::KeyFunc WitnessKey(std::string path, std::function<void(std::string_view)> log) {
  auto read = handsgate::TokenFileKey(path);
  return [read, log]() -> base::Result<std::string> {
    auto k = read();
    // The error names the file's trouble, never the token.
    if (!k && log) log("hands: no witness key: " + k.error().Text());
    return k;
  };
}

void BeginHolds(Wiring& w, const std::function<void(std::string_view)>& log) {
  w.sink = std::make_unique<BookSink>(w.book.get());
  // A missing native layer stays silent; other failures are only logged, and startup goes on.
  auto st = holdmon::Begin(w.sink.get());
  if (!st && !st.error().Is(holdmon::kErrNoNative) && log)
    log("hands: no native gesture monitor: " + st.error().Text());
}

void EndHolds() { holdmon::End(); }

void RegisterHold(winkit::App& app, winkit::Window& w, const std::string& name) {
  winkit::NativeHandle h = nullptr;
  app.RunSync([&] { h = w.Native(); });
  holdmon::Register(name, h);
}

}  // namespace quiv::app
