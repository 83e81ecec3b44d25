// Capture denial, the native side and the hold. Per window, the web view's screen-capture feature is
// turned off (deny) or on (permit) and read back, and the page can be asked whether it still has
// getDisplayMedia (probe). For the whole app, the hold: the window shell's own permission handler,
// in front of every display-capture request of every page, asks one decision callback published
// here; without one every such request is refused before any picker.
//
// Result codes of Deny and Permit: 1 the feature now reads as asked, 0 it reads otherwise, -1 the
// window has no web view or this WebKit has no such feature. Probe results: 1 the page has
// getDisplayMedia, 0 it has not, -1 no usable answer.
#pragma once

#include <cstdint>
#include <functional>

namespace quiv::displaydeny {

using NativeHandle = void*;

// The page expression a probe evaluates.
inline constexpr const char* kProbeExpression =
    "typeof MediaDevices !== 'undefined' && 'getDisplayMedia' in MediaDevices.prototype";

// What the window toolkit's package offers; every function runs on the main thread. `probe` answers
// later through Probed with the token it was given (at once with -1 when there is no web view).
struct Natives {
  int (*deny)(NativeHandle window) = nullptr;
  int (*permit)(NativeHandle window) = nullptr;
  void (*probe)(NativeHandle window, std::uint64_t token) = nullptr;
};

// Set once at start, before the first window is watched.
void SetNative(const Natives* n);

int Deny(NativeHandle window);
int Permit(NativeHandle window);
// Registers the callback under a new token and asks the page; the callback runs once, later.
void Probe(NativeHandle window, std::function<void(int)> done);
// The native side's answer: the token's callback, taken out under the lock and called outside it;
// a token without one (a second answer) does nothing.
void Probed(std::uint64_t token, int result);
// A probe answer from the page's value: a truth value or a number gives 1 or 0, anything else -1.
int ProbeResult(bool is_bool, bool b, bool is_number, double n);

// Publishes `decide`, then has `install` put the shell's handler (which asks Decide) in front of
// every page's display request: 1 when it is there, 0 when the shell has no such handler.
int Hold(std::function<bool(NativeHandle)> decide,
         const std::function<bool(std::function<bool(NativeHandle)>)>& install);
// False for a null window or when no callback was published, else the callback's answer.
bool Decide(NativeHandle window);

}  // namespace quiv::displaydeny
