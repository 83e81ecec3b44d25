// Holds against idle sleep while something important runs (a call with the microphone). On Linux a
// hold is a logind inhibitor: one "block" inhibitor on "idle:sleep" per hold, its descriptor kept
// until the hold's release closes it. logind has no display-only lock, and screen blanking follows
// "idle", so the display flag asks for nothing more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quiv::sleephold {

inline constexpr const char* kWhat = "idle:sleep";
inline constexpr const char* kWho = "Quivlets Node";
inline constexpr const char* kMode = "block";

// What makes and drops inhibitors: the descriptor of a new one, or nothing when it could not be had.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::optional<int> Create(std::string_view what, std::string_view why) = 0;
  virtual void Release(int fd) = 0;
};

// logind on the given bus address (empty: the system bus); a bus is opened for each hold.
std::shared_ptr<Backend> Logind(std::string bus_address = "");

// Ends a hold; the first call acts, later ones (from any thread) do nothing.
using Release = std::function<void()>;

class Holder {
 public:
  // A holder without a backend uses logind on the system bus.
  explicit Holder(std::shared_ptr<Backend> backend = nullptr);
  // An inhibitor that cannot be taken is left out silently: the release function is returned all
  // the same, and the call goes on without the machine being kept awake.
  Release Hold(std::string_view reason, bool display) const;

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace quiv::sleephold
