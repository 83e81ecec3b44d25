/*
 * Chooses a screen area for a window frame, tracks whether the panel is pinned or detached, and
 * keeps that state in a small JSON file. Pick and Fit hold no state. Machine guards its changing
 * fields with one mutex and hands its callback a copy of the state once the lock is released.
 * Machine calls neither Fit nor Store, so its caller has to bring loading, fitting and saving
 * together.
 */
#include "internal/panelframe/panelframe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"

namespace quiv::panelframe {

namespace {

constexpr size_t kMaxFile = 64 * 1024;

// Shared area in square points, or 0 when the rectangles are apart or only touch. The sides are
// tested before they are multiplied: gaps of -5 and -4 would otherwise give an overlap of 20.
std::int64_t Overlap(const Rect& a, const Rect& r) {
  std::int64_t w = std::min(a.x + a.w, r.x + r.w) - std::max(a.x, r.x);
  std::int64_t h = std::min(a.y + a.h, r.y + r.h) - std::max(a.y, r.y);
  if (w < 1 || h < 1) return 0;
  return w * h;
}

// Reads at most `limit` + 1 bytes; false on any failure or when the file is larger.
bool ReadSmall(const std::string& path, std::string& out, size_t limit) {
  // A symbolic link as the last part of the path fails to open, so it loads as the default state.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string State::FaceJSON() const {
  return std::string("{\"pinned\":") + (pinned ? "true" : "false") +
         ",\"detached\":" + (detached ? "true" : "false") + "}";
}

Rect Pick(const Rect& r, const std::vector<Rect>& areas) {
  if (areas.empty()) return {0, 0, 1440, 900};
  // Below any overlap, so the first area is taken even at 0; the strict comparison then keeps the
  // earlier one on a tie.
  std::int64_t best = -1;
  Rect out;
  for (const auto& a : areas) {
    std::int64_t o = Overlap(a, r);
    if (o > best) {
      best = o;
      out = a;
    }
  }
  return out;
}

Rect Fit(const Rect& r, const std::vector<Rect>& areas) {
  Rect a = Pick(r, areas);
  // The area counts as at least the minimum wide, so a 200-wide area still yields 360, while a
  // frame of 2000 on an area of 1512 is cut to 1512.
  std::int64_t w = std::max(kMinWidth, std::min(r.w, std::max(a.w, kMinWidth)));
  std::int64_t h = std::max(kMinHeight, std::min(r.h, std::max(a.h, kMinHeight)));
  auto place = [](std::int64_t start, std::int64_t span, std::int64_t pos, std::int64_t len) {
    // A panel longer than the area starts at the area's edge, since std::clamp is undefined when
    // its upper bound is below its lower. Otherwise, with start 25, span 857 and length 560, a
    // position of 800 becomes 322.
    if (start > start + span - len) return start;
    return std::clamp(pos, start, start + span - len);
  };
  return {place(a.x, a.w, r.x, w), place(a.y, a.h, r.y, h), w, h};
}

State Machine::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return s_;
}

void Machine::Anchor(std::int64_t x, std::int64_t y, std::int64_t w) {
  std::lock_guard<std::mutex> l(mu_);
  ax_ = x;
  ay_ = y;
  cx_ = x + w / 2;
  anchored_ = true;
}

// Moves only the point drags are measured from; the icon's centre stays, and without an earlier
// Anchor the panel still cannot detach.
void Machine::Reanchor(std::int64_t x, std::int64_t y) {
  std::lock_guard<std::mutex> l(mu_);
  ax_ = x;
  ay_ = y;
}

Machine::Point Machine::IconCenter() const {
  std::lock_guard<std::mutex> l(mu_);
  return {cx_, 0, anchored_};
}

Machine::Point Machine::AnchorPoint() const {
  std::lock_guard<std::mutex> l(mu_);
  return {ax_, ay_, anchored_};
}

bool Machine::Moved(const Rect& frame, bool resized) {
  bool changed = false;
  bool detached_now = false;
  State copy;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (frame.w != s_.w || frame.h != s_.h) {
      s_.w = frame.w;
      s_.h = frame.h;
      changed = true;
    }
    // Only a detached panel records its moves; while attached, x and y stay as they were.
    if (s_.detached) {
      if (frame.x != s_.x || frame.y != s_.y) {
        s_.x = frame.x;
        s_.y = frame.y;
        changed = true;
      }
    } else if (anchored_ && !resized &&
               (std::abs(frame.x - ax_) > kDetachDistance || std::abs(frame.y - ay_) > kDetachDistance)) {
      s_.detached = true;
      s_.x = frame.x;
      s_.y = frame.y;
      changed = true;
      detached_now = true;
    }
    // Copied under the lock and reported after it, so the callback can call back into Machine:
    // std::mutex cannot be taken twice by one thread. A call reports once even if size and
    // position both changed.
    copy = s_;
  }
  if (changed && on_change_) on_change_(copy);
  return detached_now;
}

void Machine::Snap() {
  State copy;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!s_.detached) return;
    s_.detached = false;
    copy = s_;
  }
  if (on_change_) on_change_(copy);
}

bool Machine::SetPinned(bool p) {
  State copy;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (s_.pinned == p) return false;
    s_.pinned = p;
    copy = s_;
  }
  if (on_change_) on_change_(copy);
  return true;
}

bool Machine::HideOnBlur() const {
  std::lock_guard<std::mutex> l(mu_);
  return !s_.pinned && !s_.detached;
}

bool Machine::Floating() const {
  std::lock_guard<std::mutex> l(mu_);
  return s_.pinned || !s_.detached;
}

State Store::Load() const {
  std::string text;
  if (path.empty()) return kDefaultState;
  // The store's open: a copy a kill cut off mid-save goes first.
  base::RemoveAtomicLeftovers(path);
  if (!ReadSmall(path, text, kMaxFile)) return kDefaultState;
  // With exceptions off, bad JSON comes back as a discarded value instead of a throw.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return kDefaultState;
  State s;
  // A missing key leaves the field at State's own zero or false, not at kDefaultState's value, so
  // a file without w or h fails the size check below. A key of the wrong type discards the whole
  // file.
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_number_integer()) return false;
    // An unsigned number past the signed range is no whole number of points.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return false;
    out = it->get<std::int64_t>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!integer("x", s.x) || !integer("y", s.y) || !integer("w", s.w) || !integer("h", s.h) ||
      !flag("pinned", s.pinned) || !flag("detached", s.detached)) {
    return kDefaultState;
  }
  if (s.w <= 0 || s.h <= 0) return kDefaultState;
  s.w = std::max(s.w, kMinWidth);
  s.h = std::max(s.h, kMinHeight);
  return s;
}

base::Status Store::Save(const State& s) const {
  if (path.empty()) return base::Fail("panelframe: no path");
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::Fail("panelframe: " + parent.string() + ": " + ec.message());
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ec);
  }
  std::string text = "{\"x\":" + std::to_string(s.x) + ",\"y\":" + std::to_string(s.y) +
                     ",\"w\":" + std::to_string(s.w) + ",\"h\":" + std::to_string(s.h) +
                     ",\"pinned\":" + (s.pinned ? "true" : "false") +
                     ",\"detached\":" + (s.detached ? "true" : "false") + "}";
  if (auto st = base::WriteFileAtomic(path, text, 0600); !st)
    return base::Fail(st.error().Wrap("panelframe"));
  return {};
}

}  // namespace quiv::panelframe
