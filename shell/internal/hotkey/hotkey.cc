/*
 * Turns accelerator texts into key codes and modifier masks, registers them with a native side
 * under rising ids, and carries presses and releases back to handlers. Core::Register parses the
 * text, then checks, grabs and fills the maps under mu. Edges return through Offer, which queues
 * them under the separate queue_mu and posts a Drain task if none is pending; Drain looks each id
 * up under mu and calls the handler with neither lock held. Talk is one such handler, with a lock
 * of its own that it releases before its callbacks.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <map>

#include "internal/base/text.h"
#include "internal/hotkey/hotkey.h"

namespace quiv::hotkey {
namespace {

struct KeyEntry {
  std::string_view word;
  std::uint32_t code;
};

// The forty keys and their codes; nothing else is a key word (no function keys, arrows or
// punctuation).
constexpr std::array<KeyEntry, 40> kKeys = {{
    {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},      {"g", 5},    {"z", 6},       {"x", 7},
    {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13},     {"e", 14},   {"r", 15},      {"y", 16},
    {"t", 17}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21},     {"6", 22},   {"5", 23},      {"9", 25},
    {"7", 26}, {"8", 28}, {"0", 29}, {"o", 31}, {"u", 32},     {"i", 34},   {"p", 35},      {"l", 37},
    {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46}, {"space", 49}, {"tab", 48}, {"return", 36}, {"escape", 53},
}};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Without the cast, a byte above 127 could be a negative char, for which std::tolower is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint32_t ModifierBit(std::string_view w) {
  if (w == "cmd" || w == "command" || w == "super") return kCmd;
  if (w == "shift") return kShift;
  if (w == "alt" || w == "option" || w == "opt") return kOption;
  if (w == "ctrl" || w == "control") return kCtrl;
  return 0;
}

// Returns a pointer because 0 is a real code, that of the letter a, and so could not mean "not
// found".
const KeyEntry* FindKey(std::string_view w) {
  for (const auto& k : kKeys) {
    if (k.word == w) return &k;
  }
  return nullptr;
}

base::Error Unparseable(std::string text) { return base::Error(std::move(text)).Mark(kErrUnparseable); }

}  // namespace

base::Result<Accelerator> ParseAccelerator(std::string_view text) {
  const std::string quoted = base::Quote(text);
  // Parts are pluses plus one: 15 pluses make 16 parts and pass, 16 make 17 and are refused before
  // any word is looked up.
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '+')) + 1 > kMaxParts) {
    return base::Fail(Unparseable(fmt::format("{}: {}", kErrUnparseable.Text(), quoted)));
  }
  Accelerator out;
  int keys = 0;
  size_t pos = 0;
  for (;;) {
    size_t plus = text.find('+', pos);
    std::string_view raw =
        text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    std::string word = Lower(Trim(raw));
    // Catches an empty text and a leading, doubled or trailing plus. For "cmd+" pos equals the
    // text's length, where substr is still valid and yields an empty view.
    if (word.empty()) return base::Fail(Unparseable(fmt::format("{}: {}", kErrUnparseable.Text(), quoted)));
    // For "cmd+shift+space" the mask goes from 256 to 256 | 512 = 768, then space sets the key to
    // 49. A repeated modifier changes nothing, but a repeated key raises keys to 2 and is refused
    // below.
    if (std::uint32_t bit = ModifierBit(word)) {
      out.modifiers |= bit;
    } else if (const KeyEntry* k = FindKey(word)) {
      ++keys;
      out.key = k->code;
    } else {
      return base::Fail(Unparseable(
          fmt::format("{}: unknown key {} in {}", kErrUnparseable.Text(), base::Quote(word), quoted)));
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  // The keys are counted because out.key is 0 both when no key was read and for the letter a.
  if (keys != 1 || out.modifiers == 0) {
    return base::Fail(
        Unparseable(fmt::format("{}: need one key and a modifier: {}", kErrUnparseable.Text(), quoted)));
  }
  return out;
}

std::string Normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsBlank(c)) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string_view KeyWord(std::uint32_t key) {
  for (const auto& k : kKeys) {
    if (k.code == key) return k.word;
  }
  return {};
}

// ---- Core ----

struct Core::State {
  struct Edge {
    std::int64_t id;
    bool pressed;
  };
  std::shared_ptr<clock::Executor> executor;
  std::mutex mu;  // the maps
  std::int64_t next_id = kFirstID;
  std::map<std::int64_t, std::shared_ptr<Handler>> by_id;
  std::map<std::string, std::int64_t> accels;
  std::mutex queue_mu;  // the queue and `draining`
  std::deque<Edge> queue;
  bool draining = false;

  // Never waits: a full queue drops the edge.
  static bool Offer(const std::shared_ptr<State>& s, std::int64_t id, bool pressed) {
    bool start = false;
    {
      // Takes queue_mu only, never mu. Register and Close hold mu while they call the native side,
      // and the X11 event loop offers edges under its own lock, so waiting for mu here could
      // deadlock.
      std::lock_guard<std::mutex> l(s->queue_mu);
      if (s->queue.size() >= kQueueSlots) return false;
      s->queue.push_back(Edge{id, pressed});
      if (!s->draining) start = s->draining = true;
    }
    if (start) {
      // Posted after queue_mu is released, since both callbacks lock it. The second one resets
      // draining; left set, it would keep every later Offer from posting a task.
      clock::PostOrElse(
          *s->executor, [s] { Drain(s); },
          [s] {
            std::lock_guard<std::mutex> l(s->queue_mu);
            s->queue.clear();
            s->draining = false;
          });
    }
    return true;
  }

  // One drain task at a time takes the edges in order, so handlers run one at a time, in the order
  // the display server reported the keys.
  static void Drain(const std::shared_ptr<State>& s) {
    for (;;) {
      Edge e;
      {
        std::lock_guard<std::mutex> l(s->queue_mu);
        if (s->queue.empty()) {
          // Cleared under the same lock as the empty check, so a new edge is either seen by this
          // loop or finds draining false and posts a task.
          s->draining = false;
          return;
        }
        e = s->queue.front();
        s->queue.pop_front();
      }
      std::shared_ptr<Handler> h;
      {
        std::lock_guard<std::mutex> l(s->mu);
        auto it = s->by_id.find(e.id);
        // The copied shared_ptr keeps the handler alive once mu is released, even if Close empties
        // the maps before or during the call.
        if (it != s->by_id.end()) h = it->second;
      }
      if (!h) continue;  // unregistered by Close since
      if (e.pressed) {
        h->OnPress();
      } else {
        h->OnRelease();
      }
    }
  }
};

Core::Core(std::unique_ptr<Native> native, std::shared_ptr<clock::Executor> executor)
    : state_(std::make_shared<State>()), native_(std::move(native)) {
  state_->executor = executor ? std::move(executor) : clock::DefaultExecutor();
  // The callback holds the state weakly, so the native side does not keep it alive; once it is
  // gone, an offer returns false.
  std::weak_ptr<State> weak = state_;
  native_->Attach([weak](std::int64_t id, bool pressed) {
    auto s = weak.lock();
    return s && State::Offer(s, id, pressed);
  });
}

Core::~Core() {
  (void)Close();
  // The native side goes first, so no edge is offered to a registrar being destroyed.
  native_.reset();
}

bool Core::Offer(std::int64_t id, bool pressed) { return State::Offer(state_, id, pressed); }

base::Status Core::Register(std::string_view accelerator, std::shared_ptr<Handler> handler) {
  auto parsed = ParseAccelerator(accelerator);
  if (!parsed) return base::Fail(parsed.error());
  std::string norm = Normalise(accelerator);
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->accels.count(norm)) return base::Fail(kErrAlreadyRegistered);
  if (!installed_) {
    if (auto st = native_->Install(); !st) return st;
    installed_ = true;
  }
  // An id is spent even when the grab is refused.
  std::int64_t id = state_->next_id++;
  // The maps are filled only after the grab succeeds, so a refused text can be tried again. An
  // edge arriving in between is not lost: Drain needs mu, held here until the handler is stored.
  if (auto st = native_->Grab(accelerator, *parsed, id); !st) return st;
  state_->by_id[id] = std::move(handler);
  state_->accels[norm] = id;
  return {};
}

base::Status Core::Close() {
  std::lock_guard<std::mutex> l(state_->mu);
  // next_id and installed_ are left alone, so edges still queued under old ids can never reach a
  // handler registered later.
  for (const auto& [id, h] : state_->by_id) native_->Ungrab(id);
  state_->by_id.clear();
  state_->accels.clear();
  return {};
}

bool Core::SupportsRelease() { return native_->SupportsRelease(); }

// ---- the registrar of a session without global grabs ----

namespace {
class Unsupported final : public Registrar {
 public:
  base::Status Close() override { return {}; }
  base::Status Register(std::string_view, std::shared_ptr<Handler>) override {
    return base::Fail(kErrNotSupported);
  }
  bool SupportsRelease() override { return false; }
};
}  // namespace

std::unique_ptr<Registrar> NewUnsupported() { return std::make_unique<Unsupported>(); }

bool X11Session(const std::function<std::optional<std::string>(const char*)>& env) {
  auto set = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty();
  };
  auto backend = env("GDK_BACKEND");
  // Tests for a prefix: "x11" and "x11,wayland" ask for X11, "wayland,x11" does not.
  const bool asks_x11 = backend && backend->rfind("x11", 0) == 0;
  if (!set("DISPLAY")) return false;
  return asks_x11 || !set("WAYLAND_DISPLAY");
}

// ---- Talk ----

Talk::Talk(std::string_view mode, Registrar* registrar, std::function<void()> start,
           std::function<void()> stop)
    : hold_(mode == "hold" && registrar != nullptr && registrar->SupportsRelease()),
      start_(std::move(start)),
      stop_(std::move(stop)) {}

std::string Talk::Mode() const { return hold_ ? "hold" : "toggle"; }

bool Talk::Active() const {
  std::lock_guard<std::mutex> l(mu_);
  return active_;
}

// The lock covers only the decision, because a callback may call Ended or Cancel, which take the
// same non-recursive mutex. active_ is set before start_ runs, so an Ended from inside it is not
// overwritten. In hold mode a second press does nothing.
void Talk::OnPress() {
  bool start = false, stop = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!active_) {
      active_ = true;
      start = true;
    } else if (!hold_) {
      active_ = false;
      stop = true;
    }
  }
  if (start && start_) start_();
  if (stop && stop_) stop_();
}

void Talk::OnRelease() {
  bool stop = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (hold_ && active_) {
      active_ = false;
      stop = true;
    }
  }
  if (stop && stop_) stop_();
}

void Talk::Cancel() {
  bool stop = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop = active_;
    active_ = false;
  }
  if (stop && stop_) stop_();
}

void Talk::Ended() {
  std::lock_guard<std::mutex> l(mu_);
  active_ = false;
}

}  // namespace quiv::hotkey
