/*
 * Applying settings drops the previous keys, registers the wanted ones in a fixed order through
 * the runner and turns each outcome into a status word; a refused canvas key is also compared with
 * the app's own keys to explain the refusal. The new status and talk machine are then stored
 * together under one mutex, and later calls copy what they need from there. Rendering an
 * accelerator as text is plain string work and shares none of that state.
 */
#include "internal/keybinder/keybinder.h"

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

namespace quiv::keybinder {

std::string Status::JSON() const {
  nlohmann::ordered_json j;
  j["summon"] = summon;
  j["push_to_talk"] = push_to_talk;
  j["release"] = release;
  if (!stop_hands.empty()) j["stop_hands"] = stop_hands;
  if (!immersive.empty()) j["immersive"] = immersive;
  if (!immersive_why.empty()) j["immersive_why"] = immersive_why;
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Classify(const base::Status& st) {
  if (st) return "ok";
  if (st.error().Is(hotkey::kErrNotSupported)) return "unsupported";
  if (st.error().Is(hotkey::kErrUnparseable)) return "invalid";
  return "failed";
}

// Compares parsed accelerators, so "shift+cmd+space" equals "cmd+shift+space". The first match
// wins, in the order summon, talk, stop; a canvas key that does not parse matches nothing.
std::string SelfCollision(const Wanted& w) {
  auto imm = hotkey::ParseAccelerator(w.immersive);
  if (!imm) return {};
  auto same = [&](std::string_view other) {
    if (other.empty()) return false;
    auto a = hotkey::ParseAccelerator(other);
    return a && *a == *imm;
  };
  if (same(w.summon)) return "same_as_summon";
  if (same(w.push_to_talk)) return "same_as_talk";
  if (w.stop_hands && same(kStopKey)) return "same_as_stop";
  return {};
}

std::string Display(std::string_view accelerator, std::string_view platform) {
  std::string lower(accelerator);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // These views point into lower, which must stay unchanged while they are in use.
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  for (;;) {
    size_t plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  std::string key(parts.back());
  parts.pop_back();
  // An empty last part (a text ending in "+") shows no key; the modifiers still show.
  if (key == "space") {
    key = "Space";
  } else if (!key.empty()) {
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  }
  // The set drops repeats, and the output follows kOrder instead of the typed order. A word that
  // is not in kOrder after the renaming is left out.
  std::set<std::string_view> mods;
  for (std::string_view p : parts) {
    if (p == "alt" || p == "opt") p = "option";
    if (p == "meta" || p == "super" || p == "command") p = "cmd";
    if (p == "control") p = "ctrl";
    mods.insert(p);
  }
  static constexpr std::string_view kOrder[] = {"ctrl", "option", "shift", "cmd"};
  static constexpr std::string_view kSymbols[] = {"\u2303", "\u2325", "\u21e7", "\u2318"};
  static constexpr std::string_view kWords[] = {"Ctrl", "Alt", "Shift", "Super"};
  std::string out;
  const bool darwin = platform == "darwin";
  for (size_t i = 0; i < 4; ++i) {
    if (!mods.count(kOrder[i])) continue;
    if (darwin) {
      out += kSymbols[i];
    } else {
      out += kWords[i];
      out += '+';
    }
  }
  // Without a key the last word keeps its plus sign: "cmd+" builds "Super+" and comes back as
  // "Super".
  if (!darwin && key.empty() && !out.empty()) out.pop_back();
  return out + key;
}

Binder::Binder(std::shared_ptr<hotkey::Registrar> reg, Actions act, Run run, Logf logf)
    : reg_(std::move(reg)), act_(std::move(act)), run_(std::move(run)), logf_(std::move(logf)) {
  // Apply logs without checking, and calling an empty std::function would throw.
  if (!logf_) logf_ = [](const std::string&) {};
}

Status Binder::Apply(const Wanted& w) {
  Status st;
  std::shared_ptr<hotkey::Talk> talk;
  std::string summon_text, talk_text;
  // The function fills locals by reference and talk is dereferenced further down, so run_ has to
  // finish it before returning.
  run_([&] {
    (void)reg_->Close();
    talk = std::make_shared<hotkey::Talk>(w.talk_style, reg_.get(), act_.talk_start, act_.talk_stop);
    auto summon = reg_->Register(w.summon, std::make_shared<hotkey::Funcs>(act_.summon));
    auto ptt = reg_->Register(w.push_to_talk, talk);
    st.summon = Classify(summon);
    st.push_to_talk = Classify(ptt);
    st.release = reg_->SupportsRelease();
    summon_text = summon ? "registered (OS accepted)" : "NOT registered: " + summon.error().Text();
    talk_text = ptt ? "registered (OS accepted)" : "NOT registered: " + ptt.error().Text();
    if (w.stop_hands && act_.stop_hands) {
      st.stop_hands = Classify(reg_->Register(kStopKey, std::make_shared<hotkey::Funcs>(act_.stop_hands)));
    }
    if (!w.immersive.empty() && act_.immersive) {
      st.immersive = Classify(reg_->Register(w.immersive, std::make_shared<hotkey::Funcs>(act_.immersive)));
      if (st.immersive == "failed") st.immersive_why = SelfCollision(w);
    }
  });
  {
    // The lock is taken only once the runner is done, so the main thread can call Last during
    // registration without a deadlock.
    std::lock_guard<std::mutex> l(mu_);
    talk_ = talk;
    last_ = st;
  }
  if (!st.immersive.empty()) {
    logf_(fmt::format("keys: canvas {} {}{}", w.immersive, st.immersive,
                      st.immersive_why.empty()
                          ? std::string()
                          : " (" + st.immersive_why + ": one of his own keys, not another app)"));
  }
  logf_(fmt::format("keys: summon {} {}; talk {} {} (style {}, settled on {}, release heard={})", w.summon,
                    summon_text, w.push_to_talk, talk_text, w.talk_style, talk->Mode(), st.release));
  return st;
}

Status Binder::Last() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

// Hands out a shared copy: a concurrent Apply can replace talk_ without destroying the machine a
// caller is using, and Ended or Cancel runs without mu_ held.
std::shared_ptr<hotkey::Talk> Binder::CurrentTalk() const {
  std::lock_guard<std::mutex> l(mu_);
  return talk_;
}

void Binder::TalkEnded() {
  if (auto t = CurrentTalk()) t->Ended();
}

void Binder::CancelTalk() {
  if (auto t = CurrentTalk()) t->Cancel();
}

// Leaves talk_ and last_ as they were, so Last still answers the status of the latest Apply.
void Binder::Close() {
  run_([&] { (void)reg_->Close(); });
}

}  // namespace quiv::keybinder
