// System-wide keyboard shortcuts: the summon key, the talk key, the stop key and the canvas key work
// while another application is in front. Accelerator texts ("cmd+shift+space") parse to a key code and
// a modifier mask; a Registrar grabs them from the display server and every press and release reaches
// its Handler on the dispatcher task, one at a time and in order, never on the main thread and never
// under a lock of this package. Talk turns presses and releases of the talk key into a start and a
// stop, in hold or toggle style.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clock/executor.h"

namespace quiv::hotkey {

inline const base::Error kErrUnparseable = base::Error::Sentinel("hotkey: unparseable accelerator");
inline const base::Error kErrAlreadyRegistered =
    base::Error::Sentinel("hotkey: accelerator already registered");
inline const base::Error kErrNotSupported = base::Error::Sentinel("hotkey: not supported on this platform");

// Modifier bits of a parsed accelerator.
inline constexpr std::uint32_t kCmd = 256;  // cmd, command, super
inline constexpr std::uint32_t kShift = 512;
inline constexpr std::uint32_t kOption = 2048;  // alt, option, opt
inline constexpr std::uint32_t kCtrl = 4096;

// An accelerator of more parts than this is refused before it is read further: a settings value must
// not make the parser walk megabytes.
inline constexpr size_t kMaxParts = 16;

struct Accelerator {
  std::uint32_t key = 0;        // the key code of the key word (see key_words.h)
  std::uint32_t modifiers = 0;  // the OR of the modifier bits
  bool operator==(const Accelerator&) const = default;
};

// Parses "word+word+...": words are matched without regard to case and blanks around them are
// ignored. Every error wraps kErrUnparseable.
base::Result<Accelerator> ParseAccelerator(std::string_view text);

// The text lower-cased with every blank removed, so "Cmd + K" and "cmd+k" are one registration; the
// words are not reordered.
std::string Normalise(std::string_view text);

// The key words, for the registrars: word of a key code (empty when there is none).
std::string_view KeyWord(std::uint32_t key);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnPress() = 0;
  virtual void OnRelease() = 0;
};

// Two optional callbacks as a Handler.
class Funcs final : public Handler {
 public:
  Funcs(std::function<void()> press, std::function<void()> release = {})
      : press_(std::move(press)), release_(std::move(release)) {}
  void OnPress() override {
    if (press_) press_();
  }
  void OnRelease() override {
    if (release_) release_();
  }

 private:
  std::function<void()> press_;
  std::function<void()> release_;
};

class Registrar {
 public:
  virtual ~Registrar() = default;
  // Unregisters every key; the registrar can register again afterwards.
  virtual base::Status Close() = 0;
  virtual base::Status Register(std::string_view accelerator, std::shared_ptr<Handler> handler) = 0;
  // Whether releases are reported (hold-to-talk needs them).
  virtual bool SupportsRelease() = 0;
};

// The registrar of a session without global key grabs (Wayland): every Register is kErrNotSupported.
std::unique_ptr<Registrar> NewUnsupported();

// The native side of a registrar: grabs one parsed key under an id. Called with the registrar's lock
// held, on the thread that registers (the main thread).
class Native {
 public:
  virtual ~Native() = default;
  // Where the native side offers its edges (Core::Offer); set once, before Install.
  virtual void Attach(std::function<bool(std::int64_t id, bool pressed)> offer) = 0;
  // Prepares the native event handling once; called before the first grab.
  virtual base::Status Install() = 0;
  virtual base::Status Grab(std::string_view accelerator, const Accelerator& a, std::int64_t id) = 0;
  virtual void Ungrab(std::int64_t id) = 0;
  virtual bool SupportsRelease() = 0;
};

// The platform-neutral half of a registrar: ids, the maps, the 64-slot edge queue and the dispatcher.
// The native side offers edges with Offer (never waiting); the dispatcher task, run on `executor`,
// hands them to the handlers in order. Ids start at 9001 and keep rising across Close.
class Core final : public Registrar {
 public:
  static constexpr size_t kQueueSlots = 64;
  static constexpr std::int64_t kFirstID = 9001;

  Core(std::unique_ptr<Native> native, std::shared_ptr<clock::Executor> executor);
  ~Core() override;

  base::Status Close() override;
  base::Status Register(std::string_view accelerator, std::shared_ptr<Handler> handler) override;
  bool SupportsRelease() override;

  // Queues an edge of key `id` (pressed false: released). A full queue drops it; true when queued.
  bool Offer(std::int64_t id, bool pressed);

  Native& native() { return *native_; }

  // Shared with the dispatcher's tasks, so a task still queued when the registrar goes finds no
  // handler rather than freed memory.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Native> native_;
  bool installed_ = false;  // under State::mu
};

// The X11 registrar: XGrabKey on the root window with the lock-key variants, detectable auto-repeat
// for real releases, a refused grab reported as "failed". `display` empty means $DISPLAY. Its event
// loop runs on an executor of its own; the handlers run on `executor` (the dispatcher).
base::Result<std::unique_ptr<Registrar>> NewX11(std::string_view display,
                                                std::shared_ptr<clock::Executor> executor);

// Whether this session's keys can be grabbed through X11: the window toolkit runs on X11 (GDK_BACKEND
// asks for it, or there is no Wayland display) and a display is named. Under Wayland there are no
// global grabs: the app then uses NewUnsupported.
bool X11Session(const std::function<std::optional<std::string>(const char*)>& env);

// The talk key's state machine.
class Talk final : public Handler {
 public:
  // "hold" only when asked and the registrar reports releases; every other case is "toggle".
  Talk(std::string_view mode, Registrar* registrar, std::function<void()> start, std::function<void()> stop);

  std::string Mode() const;
  bool Active() const;
  void OnPress() override;
  void OnRelease() override;
  // Stops a talk this key started.
  void Cancel();
  // A talk ended elsewhere; the next press starts a new one. No callback.
  void Ended();

 private:
  mutable std::mutex mu_;
  bool hold_ = false;
  bool active_ = false;
  std::function<void()> start_;
  std::function<void()> stop_;
};

}  // namespace quiv::hotkey
