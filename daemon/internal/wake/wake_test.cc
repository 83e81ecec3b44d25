#include "internal/wake/wake.h"
#include "internal/wake/model_files.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"

namespace quiv::wake {
namespace {

namespace fs = std::filesystem;

class MemStore : public Store {
 public:
  Choice Wake() override { return {enabled, phrase}; }
  base::Status SetWake(std::optional<bool> e, std::optional<std::string> p) override {
    if (p && (p->empty() || p->size() > 40)) return base::Fail("store: invalid value");
    if (e) enabled = *e;
    if (p) phrase = *p;
    return {};
  }
  bool Invalid(const base::Error& e) override { return e.Text() == "store: invalid value"; }
  bool enabled = false;
  std::string phrase = "Alpha";
};

class RecTrigger : public Trigger {
 public:
  base::Status Wake(const std::string& phrase, clock::Duration) override {
    wakes.push_back(phrase);
    if (fail) return base::Fail("talk: busy");
    return {};
  }
  void SpeechEnd(const std::string& reason) override { ends.push_back(reason); }
  std::vector<std::string> wakes, ends;
  bool fail = false;
};

struct Rig {
  Rig() {
    Options o;
    o.store = store;
    o.trigger = trigger;
    o.clock = clk;
    o.available = [this] { return available; };
    o.emit = [this](std::string_view ev, std::string json) {
      events.push_back(std::string(ev) + " " + json);
    };
    m = Manager::New(o);
  }
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<RecTrigger> trigger = std::make_shared<RecTrigger>();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  bool available = true;
  std::vector<std::string> events;
  std::shared_ptr<Manager> m;
};

std::string Show(const nodeapi::WakeState& s) {
  return std::string(s.state.str()) + (s.reason ? "/" + std::string(s.reason->str()) : "");
}

TEST(StripPhrase, Examples) {
  struct Case {
    const char* transcript;
    const char* phrase;
    const char* want;
  } cases[] = {
      {"Hey Alpha, what's the weather", "Alpha", "what's the weather"},
      {"Alfa what time", "Alpha", "what time"},
      {"Halpha open mail", "Alpha", "open mail"},
      {"vis open mail", "Jarvis", "open mail"},
      {"hello there", "Hello Computer", "hello there"},
      {"Alpha", "Alpha", ""},
      {"alpha, show me!", "Alpha", "show me!"},
      {"ALPHA \xE2\x80\x93 open the door", "Alpha", "open the door"},
      {"hey", "Alpha", "hey"},                           // only a greeting: nothing to take
      {"", "Alpha", ""},                                 // nothing heard
      {"open mail", "", "open mail"},                    // no phrase
      {"Computers open", "Computer", "Computers open"},  // a longer word is not the phrase
      {"the weather", "Alpha", "the weather"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPhrase(c.transcript, c.phrase), c.want) << c.transcript;
  EXPECT_EQ(Skeleton("alpha"), "lf");
  EXPECT_EQ(Skeleton("alfa"), "lf");
  EXPECT_EQ(Skeleton("halpha"), "hlf");
  EXPECT_EQ(Skeleton("computer"), "cmpt");
  EXPECT_EQ(Skeleton("lala"), "l");
  EXPECT_EQ(Lev("kitten", "sitting"), 3u);
}

TEST(IsShowMe, OnlyTheTwoWords) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"show me!", true},
      {"show  me", true},
      {"Show me.", true},
      {"show me?!", true},
      {"\"Show me,\" ", true},
      {"show\xE2\x80\x94me", false},  // em dash: one word
      {"show me 2", false},
      {"show me the door", false},
      {"show me\xE2\x80\xA6", false},
      {"show me\r", false},
      {"", false},
      {"me show", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsShowMe(c.text), c.want) << c.text;
  EXPECT_TRUE(IsShowMe(StripPhrase("alpha, show me!", "Alpha")));
}

// StripPhrase and IsShowMe per transcript against a plain copy of the same text.
TEST(Figures, DISABLED_StripPhrase) {
  const std::vector<std::string> texts = {"Hey Alpha, what's the weather in Lisbon tomorrow morning",
                                          "Halpha open mail and read me the newest one", "alpha, show me!",
                                          "the kitchen lights are still on downstairs"};
  auto time = [&](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < 200000; ++i) sink += fn(texts[static_cast<std::size_t>(i) % texts.size()]);
    auto ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 200000;
    EXPECT_GT(sink, 0u);
    return ns;
  };
  double strip = time([](const std::string& t) {
    std::string rest = StripPhrase(t, "Alpha");
    return rest.size() + (IsShowMe(rest) ? 1 : 0) + 1;
  });
  double copy = time([](const std::string& t) {
    std::string c = t;
    return c.size() + 1;
  });
  std::printf("StripPhrase+IsShowMe: %.0f ns per transcript; plain copy floor %.0f ns; ratio %.1f\n", strip,
              copy, strip / copy);
}

TEST(Manager, PhraseChecks) {
  Rig r;
  for (const char* bad : {"", "   ", "Cat", "Thanks", "okay", "Hey-Alpha", "Alpha1",
                          "abcdefghij abcdefghij abcdefghij abcdefghi", "'' ''a"})
    EXPECT_FALSE(r.m->CheckPhrase(bad)) << bad;
  EXPECT_TRUE(r.m->CheckPhrase("Jarvis"));
  EXPECT_TRUE(r.m->CheckPhrase("O'Neil"));
  auto set = r.m->Set(std::nullopt, std::string("  Hello   Computer "));
  ASSERT_TRUE(set);
  EXPECT_EQ(r.store->phrase, "Hello Computer");
  EXPECT_EQ(r.m->Set(std::nullopt, std::string("Thanks")).error().Text(), kErrPhrase.Text());
  EXPECT_EQ(r.store->phrase, "Hello Computer");
}

// The switch, the app's reports and what is emitted.
TEST(Manager, StateMachine) {
  Rig r;
  EXPECT_EQ(Show(r.m->Get()), "off");
  EXPECT_EQ(r.m->Get().phrase, "Alpha");
  // A report while off is kept but not emitted; the switch then resets to paused/engine.
  r.m->Report("listening", std::nullopt);
  EXPECT_TRUE(r.events.empty());
  auto on = r.m->Set(true, std::nullopt);
  ASSERT_TRUE(on);
  EXPECT_EQ(Show(*on), "paused/engine");
  r.m->Report("listening", std::nullopt);
  EXPECT_EQ(Show(r.m->Get()), "listening");
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1],
            R"(wake.state {"enabled":true,"phrase":"Alpha","state":"listening","available":true})");
  r.m->Report("off", std::nullopt);  // ignored
  EXPECT_EQ(r.events.size(), 2u);
  r.available = false;
  EXPECT_EQ(Show(r.m->Get()), "paused/model_missing");
  EXPECT_EQ(r.m->Set(true, std::nullopt).error().Text(), kErrNotAvailable.Text());
  r.available = true;

  // Heard: one turn at a time; the app's end releases it.
  ASSERT_TRUE(r.m->Heard("Alpha"));
  EXPECT_EQ(r.events.back().rfind("wake.heard {\"phrase\":\"Alpha\",\"at\":\"2026-01-01T00:00:00Z\"}", 0),
            0u);
  EXPECT_EQ(r.m->Heard("Alpha").error().Text(), kErrBusy.Text());
  r.m->SpeechEnd("silence");
  ASSERT_TRUE(r.m->Heard("Alpha"));
  // The watchdog fires once, 35 s on; an ended turn's watchdog does nothing.
  r.clk->Advance(std::chrono::seconds(34));
  EXPECT_EQ(r.trigger->ends, (std::vector<std::string>{"silence"}));
  r.clk->Advance(std::chrono::seconds(1));
  EXPECT_EQ(r.trigger->ends, (std::vector<std::string>{"silence", "watchdog"}));
  r.clk->Advance(std::chrono::seconds(60));
  EXPECT_EQ(r.trigger->ends.size(), 2u);
  ASSERT_TRUE(r.m->Heard("Alpha"));
  r.m->TurnEnded();
  r.clk->Advance(std::chrono::seconds(60));
  EXPECT_EQ(r.trigger->ends.size(), 2u);  // TurnEnded never calls the trigger, and stops the dog

  // Pauses end the turn: user/esc as stopped, anything else as paused.
  ASSERT_TRUE(r.m->Heard("Alpha"));
  r.m->Report("paused", std::string("user"));
  EXPECT_EQ(r.trigger->ends.back(), "stopped");
  EXPECT_EQ(r.m->Heard("Alpha").error().Text(), kErrNotListening.Text());
  r.m->Report("listening", std::nullopt);
  ASSERT_TRUE(r.m->Heard("Alpha"));
  r.m->Report("paused", std::string("call"));
  EXPECT_EQ(r.trigger->ends.back(), "paused");
  EXPECT_EQ(Show(r.m->Get()), "paused/call");
  // Switching off during a turn ends it with "off".
  r.m->Report("listening", std::nullopt);
  ASSERT_TRUE(r.m->Heard("Alpha"));
  ASSERT_TRUE(r.m->Set(false, std::nullopt));
  EXPECT_EQ(r.trigger->ends.back(), "off");
  // A trigger that fails ends the turn and its error comes back.
  ASSERT_TRUE(r.m->Set(true, std::nullopt));
  r.m->Report("listening", std::nullopt);
  r.trigger->fail = true;
  EXPECT_EQ(r.m->Heard("Alpha").error().Text(), "talk: busy");
  r.trigger->fail = false;
  EXPECT_TRUE(r.m->Heard("Alpha"));
}

// Jarvis, then Computer: the rejection chain restores Jarvis, then Alpha; an older phrase is ignored.
TEST(Manager, RejectionRestoresThePhraseBefore) {
  Rig r;
  ASSERT_TRUE(r.m->Set(std::nullopt, std::string("Jarvis")));
  ASSERT_TRUE(r.m->Set(std::nullopt, std::string("Computer")));
  r.m->PhraseRejected("Jarvis");
  EXPECT_EQ(r.store->phrase, "Computer");
  r.m->PhraseRejected("Computer");
  EXPECT_EQ(r.store->phrase, "Jarvis");
  r.m->PhraseRejected("Jarvis");
  EXPECT_EQ(r.store->phrase, "Alpha");
}

TEST(Bundle, FindsTheFolderBesideTheExecutable) {
  fs::path root = fs::temp_directory_path() / ("wake-bundle-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path exe = root / "bin" / "quivlets-rader";
  fs::create_directories(exe.parent_path());
  fs::path wake = root / "share" / "quivlets-node" / "wake";
  for (std::string_view rel : kModelFiles) {
    fs::path f = wake / std::string(rel);
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "x";
  }
  EXPECT_EQ(FindBundle(exe.string()), wake.string());
  // Each file of the listener's list in turn: missing, or a folder under its name, and the folder is
  // no bundle; put back, it is one again.
  for (std::string_view rel : kModelFiles) {
    SCOPED_TRACE(std::string(rel));
    const fs::path f = wake / std::string(rel);
    fs::remove(f);
    EXPECT_FALSE(BundleOK(wake.string()));
    EXPECT_EQ(FindBundle(exe.string()), "");
    fs::create_directories(f);
    EXPECT_FALSE(BundleOK(wake.string()));
    EXPECT_EQ(FindBundle(exe.string()), "");
    fs::remove(f);
    std::ofstream(f) << "x";
    EXPECT_EQ(FindBundle(exe.string()), wake.string());
  }
  // The build's own layout passes too: it is what the listener reads.
  EXPECT_TRUE(BundleOK(QUIV_BIN_DIR "/../share/quivlets-node/wake"));
  EXPECT_EQ(FindBundle(""), "");
  EXPECT_FALSE(BundleOK(""));
  fs::remove_all(root);
}

// The list holds every file of the acoustic model the listener hands pocketsphinx (its folder, less
// the README), so an installed folder missing any of them is never offered.
TEST(Bundle, ListsEveryFileOfTheAcousticModel) {
  const fs::path acoustic = "/usr/share/pocketsphinx/model/en-us/en-us";
  ASSERT_TRUE(fs::is_directory(acoustic));
  std::vector<std::string> missing;
  for (const auto& e : fs::directory_iterator(acoustic)) {
    const std::string rel = "en-us/" + e.path().filename().string();
    if (e.path().filename() == "README") continue;
    if (std::find(kModelFiles.begin(), kModelFiles.end(), rel) == kModelFiles.end()) missing.push_back(rel);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_NE(std::find(kModelFiles.begin(), kModelFiles.end(), "cmudict-en-us.dict"), kModelFiles.end());
}

}  // namespace
}  // namespace quiv::wake
