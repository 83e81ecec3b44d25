/*
 * Passes each call to one entry of a borrowed table of native functions, after checking both the
 * table and that entry for null, so a partly filled table, or none, can be used.
 */
#include "internal/immwin/immwin.h"

namespace quiv::immwin {

std::vector<Display> Screens::List() const {
  std::vector<Display> out;
  if (!n_ || !n_->screens) return out;
  int ids[kMaxScreens], xs[kMaxScreens], ys[kMaxScreens], ws[kMaxScreens], hs[kMaxScreens];
  int n = n_->screens(ids, xs, ys, ws, hs, kMaxScreens);
  // Keeps the loop inside the arrays if the native side reports more rows than fit; zero or a
  // negative count gives an empty list.
  if (n > kMaxScreens) n = kMaxScreens;
  for (int i = 0; i < n; ++i) {
    out.push_back(Display{std::to_string(ids[i]), Rect{xs[i], ys[i], ws[i], hs[i]}, i == 0});
  }
  return out;
}

std::optional<std::pair<int, int>> Screens::PointerAt() const {
  int x = 0, y = 0;
  // Only an answer of exactly 1 releases x and y to the caller.
  if (!n_ || !n_->pointer || n_->pointer(&x, &y) != 1) return std::nullopt;
  return std::make_pair(x, y);
}

bool Screens::SetFrame(NativeHandle w, const Rect& r) const {
  return n_ && n_->set_frame && n_->set_frame(w, r.x, r.y, r.w, r.h) == 1;
}

std::optional<Rect> Screens::Frame(NativeHandle w) const {
  Rect r;
  if (!n_ || !n_->frame || n_->frame(w, &r.x, &r.y, &r.w, &r.h) != 1) return std::nullopt;
  return r;
}

int Screens::SharingType(NativeHandle w) const { return n_ && n_->sharing ? n_->sharing(w) : -1; }

void Screens::Protect(NativeHandle w) const {
  if (n_ && n_->protect) n_->protect(w);
}

void Screens::Chrome(NativeHandle w, bool hidden) const {
  if (n_ && n_->chrome) n_->chrome(w, hidden ? 1 : 0);
}

int Screens::ChromeNow(NativeHandle w) const { return n_ && n_->chrome_now ? n_->chrome_now(w) : 0; }

}  // namespace quiv::immwin
