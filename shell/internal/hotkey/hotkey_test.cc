/*
 * Checks the parser, the registrar core, the session choice and the talk key without a display
 * server or real threads. FakeNative stands in for the native side: it logs grabs and ungrabs and
 * exposes the offer callback, through which a test plays the key events. With a ManualExecutor
 * those edges stay queued until the test calls RunUntilIdle, so each step between offering and
 * delivery can be observed. The Talk tests call the handler directly and compare the callbacks it
 * makes.
 */
#include <gtest/gtest.h>

#include "internal/clock/executor.h"
#include "internal/hotkey/hotkey.h"

namespace quiv::hotkey {
namespace {

TEST(ParseAccelerator, Table) {
  struct Row {
    std::string text;
    std::uint32_t key;
    std::uint32_t mods;
  };
  // 768 is kCmd 256 plus kShift 512; the first three rows show that neither case, blanks nor word
  // order changes the result.
  const std::vector<Row> good = {
      {"Cmd+Shift+Space", 49, 768},
      {"shift + cmd + space", 49, 768},
      {"COMMAND+shift+SPACE", 49, 768},
      {"option+space", 49, kOption},
      {"alt+opt+option+k", 40, kOption},  // repeats are harmless
      {"ctrl+control+super+escape", 53, kCtrl | kCmd},
      {"\tctrl +\t0", 29, kCtrl},
  };
  for (const auto& r : good) {
    auto a = ParseAccelerator(r.text);
    ASSERT_TRUE(a) << r.text << ": " << a.error();
    EXPECT_EQ(*a, (Accelerator{r.key, r.mods})) << r.text;
  }
  // Forty pluses make 41 parts, over the limit of 16, so the count check refuses the text before
  // its empty words are reached.
  const std::string many(40, '+');
  // The messages differ by failure: a wrong number of keys or a missing modifier, an unknown word
  // quoted by name, and the bare text for empty words or too many parts.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"cmd", "hotkey: unparseable accelerator: need one key and a modifier: \"cmd\""},
      {"k", "hotkey: unparseable accelerator: need one key and a modifier: \"k\""},
      {"cmd+k+j", "hotkey: unparseable accelerator: need one key and a modifier: \"cmd+k+j\""},
      {"cmd+f1", "hotkey: unparseable accelerator: unknown key \"f1\" in \"cmd+f1\""},
      {"cmd+é", "hotkey: unparseable accelerator: unknown key \"é\" in \"cmd+é\""},
      {"", "hotkey: unparseable accelerator: \"\""},
      {"cmd++k", "hotkey: unparseable accelerator: \"cmd++k\""},
      {"cmd+", "hotkey: unparseable accelerator: \"cmd+\""},
      {"cmd+\xff", "hotkey: unparseable accelerator: unknown key \"\\xff\" in \"cmd+\\xff\""},
      // Seventeen parts are refused before they are read, whatever they say.
      {"cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+k",
       "hotkey: unparseable accelerator: "
       "\"cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+k\""},
      {many, "hotkey: unparseable accelerator: \"" + many + "\""},
  };
  for (const auto& [text, want] : bad) {
    auto a = ParseAccelerator(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().Text(), want);
    EXPECT_TRUE(a.error().Is(kErrUnparseable)) << text;
  }
  // Sixteen parts are still read.
  EXPECT_TRUE(ParseAccelerator("cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+cmd+k"));
  // A long word is one part: read once, refused as unknown.
  auto huge = ParseAccelerator("cmd+" + std::string(64 << 10, 'x'));
  // One plus makes two parts, so the count check passes and the lookup of the 65,536-letter word
  // is what fails.
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(kErrUnparseable));
}

// A native side that records what the registrar asks and can refuse grabs.
class FakeNative final : public Native {
 public:
  // Shared between the test and the fake, because Core takes sole ownership of the fake and the
  // test still has to read the calls and use offer.
  struct Log {
    std::vector<std::string> calls;
    std::set<std::string> refuse;  // accelerators the "server" refuses
    int installs = 0;
    std::function<bool(std::int64_t, bool)> offer;
  };
  explicit FakeNative(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void Attach(std::function<bool(std::int64_t, bool)> offer) override { log_->offer = std::move(offer); }
  base::Status Install() override {
    ++log_->installs;
    return {};
  }
  base::Status Grab(std::string_view accel, const Accelerator&, std::int64_t id) override {
    // Logged before the refusal check, so refused grabs appear too. The text is the one given to
    // Register, not its normalised form.
    log_->calls.push_back(fmt::format("grab {} {}", accel, id));
    if (log_->refuse.count(std::string(accel)))
      return base::Failf("hotkey: XGrabKey({}) refused: the key is taken", accel);
    return {};
  }
  void Ungrab(std::int64_t id) override { log_->calls.push_back(fmt::format("ungrab {}", id)); }
  bool SupportsRelease() override { return true; }

 private:
  std::shared_ptr<Log> log_;
};

struct Recorder {
  std::vector<std::string> seen;
  // The callbacks hold a pointer to this Recorder, so it must stay in place for as long as edges
  // are delivered; the name is copied into them.
  std::shared_ptr<Handler> For(std::string name) {
    return std::make_shared<Funcs>([this, name] { seen.push_back(name + " down"); },
                                   [this, name] { seen.push_back(name + " up"); });
  }
};

TEST(Core, RegistrationIdsAndTheTextTest) {
  auto log = std::make_shared<FakeNative::Log>();
  log->refuse = {"ctrl+q"};
  auto ex = std::make_shared<clock::ManualExecutor>();
  Core reg(std::make_unique<FakeNative>(log), ex);
  Recorder r;

  EXPECT_TRUE(reg.Register("cmd+k", r.For("k")));
  EXPECT_EQ(reg.Register("cmd+k", r.For("k2")).error().Text(), "hotkey: accelerator already registered");
  // Normalises to "cmd+k", which is already in the map. Duplicates are turned away before an id is
  // taken, which is why the next grab gets 9002.
  auto again = reg.Register("Cmd + K", r.For("k3"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrAlreadyRegistered));
  EXPECT_TRUE(reg.Register("cmd+shift+k", r.For("a")));
  EXPECT_TRUE(reg.Register("shift+cmd+k", r.For("b")));  // another text: the server decides
  auto refused = reg.Register("ctrl+q", r.For("q"));
  EXPECT_EQ(refused.error().Text(), "hotkey: XGrabKey(ctrl+q) refused: the key is taken");
  // Fails in the parser, before the maps or the native side are touched, so it leaves no grab in
  // the log and spends no id.
  EXPECT_FALSE(reg.Register("cmd+f1", r.For("f1")).error().Is(kErrAlreadyRegistered));
  EXPECT_TRUE(reg.Register("ctrl+w", r.For("w")));  // the refused grab spent 9004

  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"grab cmd+k 9001", "grab cmd+shift+k 9002", "grab shift+cmd+k 9003",
                                      "grab ctrl+q 9004", "grab ctrl+w 9005"}));
  log->calls.clear();
  EXPECT_TRUE(reg.Close());
  // The order is that of the ids, since Core walks a std::map. 9004 is absent because a refused
  // grab never enters it.
  EXPECT_EQ(log->calls,
            (std::vector<std::string>{"ungrab 9001", "ungrab 9002", "ungrab 9003", "ungrab 9005"}));
  log->calls.clear();
  EXPECT_TRUE(reg.Register("cmd+k", r.For("k")));  // free again, with a new id
  EXPECT_EQ(log->calls, (std::vector<std::string>{"grab cmd+k 9006"}));
  // One Install serves all the grabs, including the one after Close, which does not reset
  // installed_.
  EXPECT_EQ(log->installs, 1);
}

TEST(Core, DispatcherDeliversInOrderDropsUnregisteredAndOverflow) {
  auto log = std::make_shared<FakeNative::Log>();
  auto ex = std::make_shared<clock::ManualExecutor>();
  Core reg(std::make_unique<FakeNative>(log), ex);
  Recorder r;
  ASSERT_TRUE(reg.Register("cmd+a", r.For("a")));  // 9001
  ASSERT_TRUE(reg.Register("cmd+b", r.For("b")));  // 9002

  EXPECT_TRUE(log->offer(9001, true));
  EXPECT_TRUE(log->offer(9002, true));
  EXPECT_TRUE(log->offer(9001, false));
  // True only means queued: Offer does not look at the id, and Drain later skips it for want of a
  // handler.
  EXPECT_TRUE(log->offer(4242, true));  // no such key
  EXPECT_TRUE(r.seen.empty());          // nothing runs on the native side
  // The first edge set draining and posted the task; the other three found it set and only joined
  // the queue.
  EXPECT_EQ(ex->RunUntilIdle(), 1u);    // one dispatcher task for the burst
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a down", "b down", "a up"}));

  // Edges of a key unregistered before the dispatcher takes them are dropped.
  r.seen.clear();
  EXPECT_TRUE(log->offer(9002, false));
  ASSERT_TRUE(reg.Close());
  ex->RunUntilIdle();
  EXPECT_TRUE(r.seen.empty());

  // 64 edges wait; the 65th is lost, without blocking.
  ASSERT_TRUE(reg.Register("cmd+c", r.For("c")));  // 9003
  // Even steps press and odd ones release. The executor is not run meanwhile, so nothing leaves
  // the queue and it fills to exactly 64.
  for (size_t i = 0; i < Core::kQueueSlots; ++i) EXPECT_TRUE(log->offer(9003, i % 2 == 0));
  EXPECT_FALSE(log->offer(9003, true));
  ex->RunUntilIdle();
  // Every queued edge arrives, 32 downs and 32 ups; the refused one left no trace.
  EXPECT_EQ(r.seen.size(), Core::kQueueSlots);
}

TEST(Unsupported, EveryRegistrationIsNotSupported) {
  auto reg = NewUnsupported();
  auto st = reg->Register("cmd+k", std::make_shared<Funcs>([] {}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotSupported));
  EXPECT_EQ(st.error().Text(), "hotkey: not supported on this platform");
  EXPECT_FALSE(reg->SupportsRelease());
  EXPECT_TRUE(reg->Close());
}

TEST(Session, X11OrUnsupported) {
  using Env = std::map<std::string, std::string>;
  // An empty DISPLAY counts as unset, and GDK_BACKEND=x11 overrides a Wayland display but cannot
  // make up for a missing DISPLAY.
  const std::vector<std::pair<Env, bool>> rows = {
      {{{"DISPLAY", ":0"}}, true},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, false},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11"}}, true},  // XWayland
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "wayland,x11"}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11"}}, false},
      {{{"DISPLAY", ""}}, false},
      {{}, false},
  };
  for (const auto& row : rows) {
    const Env& env = row.first;
    const bool want = row.second;
    auto lookup = [&env](const char* k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(X11Session(lookup), want) << ::testing::PrintToString(env);
  }
}

// Only the SupportsRelease answer matters here: Talk asks for it once, in its constructor, to
// settle the mode.
class ReleaseRegistrar final : public Registrar {
 public:
  explicit ReleaseRegistrar(bool release) : release_(release) {}
  base::Status Close() override { return {}; }
  base::Status Register(std::string_view, std::shared_ptr<Handler>) override { return {}; }
  bool SupportsRelease() override { return release_; }

 private:
  bool release_;
};

TEST(Talk, ModesAndSequences) {
  ReleaseRegistrar with(true), without(false);
  struct Row {
    std::string mode;
    Registrar* reg;
    std::string settled;
    std::string steps;  // p press, r release, c cancel, e ended
    std::string calls;  // s start, t stop
  };
  // In toggle mode "pprp" gives start, stop, nothing for the release, then start: "sts". In hold
  // mode "ppr" ignores the second press and stops on release: "st". The mode text is matched
  // exactly, so "Hold" falls back to toggle.
  const std::vector<Row> rows = {
      {"hold", &with, "hold", "ppr", "st"},
      {"hold", &with, "hold", "rpr", "st"},
      {"hold", &with, "hold", "pcr", "st"},
      {"hold", &with, "hold", "pep", "ss"},  // ended elsewhere: the next press starts again
      {"hold", &with, "hold", "c", ""},
      {"toggle", &with, "toggle", "prp", "st"},
      {"toggle", &with, "toggle", "pprp", "sts"},
      {"toggle", &with, "toggle", "pcp", "sts"},
      {"toggle", &with, "toggle", "pe", "s"},
      {"hold", &without, "toggle", "prp", "st"},  // no releases heard: toggle
      {"hold", nullptr, "toggle", "pp", "st"},
      {"Hold", &with, "toggle", "pp", "st"},
      {"", &with, "toggle", "pp", "st"},
  };
  for (const auto& r : rows) {
    std::string calls;
    Talk t(
        r.mode, r.reg, [&] { calls += 's'; }, [&] { calls += 't'; });
    EXPECT_EQ(t.Mode(), r.settled) << r.mode;
    for (char c : r.steps) {
      if (c == 'p') t.OnPress();
      if (c == 'r') t.OnRelease();
      if (c == 'c') t.Cancel();
      if (c == 'e') t.Ended();
    }
    EXPECT_EQ(calls, r.calls) << r.mode << " " << r.steps;
  }
}

// The start callback calls Ended while OnPress is still running, which would lock mu_ twice if
// OnPress held it during callbacks.
TEST(Talk, CallbacksMayCallBackIn) {
  Talk* self = nullptr;
  int starts = 0;
  Talk t(
      "toggle", nullptr,
      [&] {
        ++starts;
        self->Ended();  // the talk failed at once
      },
      [] {});
  // Setting self after construction is early enough, since the constructor only stores the
  // callbacks.
  self = &t;
  t.OnPress();
  // OnPress marked the talk active before the callback, and Ended then cleared it, so the next
  // press starts again instead of stopping.
  EXPECT_FALSE(t.Active());
  t.OnPress();
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace quiv::hotkey
