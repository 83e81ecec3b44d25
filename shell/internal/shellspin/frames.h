// The turning tray mark's frames: a ring with two crossed ellipses that turn 5 degrees a frame while
// the ring stays, 36 frames of 44 by 44 pixels for half a turn (then the ellipses look as at the
// start), drawn at run time as alpha-only pictures. A second set carries the unread dot at the top
// right. Frame 0 is the resting icon itself, so the turning starts and ends on the picture shown at
// rest. Drawing is arithmetic only: a pixel far inside or outside a stroke takes one distance, only
// pixels near an edge are sampled 8 by 8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiv::shellspin {

inline constexpr int kSide = 44;
inline constexpr int kFrames = 36;
inline constexpr double kCentre = 22;

// 44 x 44 pixels row by row from the top, RGBA, not premultiplied, colour always black.
using Frame = std::vector<std::uint8_t>;

// One shape of a frame: points within `reach` of it are ink.
struct Shape {
  enum Kind { kRing, kEllipse, kDisc } kind = kRing;
  double cx = kCentre, cy = kCentre;
  double radius = 0;            // ring and disc
  double a = 0, b = 0;          // the ellipse's semi-axes along its own x and y
  double theta = 0;             // the ellipse's turn, radians
  double cos_t = 1, sin_t = 0;  // of theta, worked out once
  double reach = 0;
  // The distance from (x, y); an ellipse starts its search from *cache when it holds a number and
  // leaves its answer there.
  double Distance(double x, double y, double* cache) const;
};

// The distance from (px, py) to the axis-aligned ellipse with semi-axes a (x) and b (y), by Newton's
// method on the squared distance (3 steps from a cached angle, else 6 from atan2).
double EllipseDist(double px, double py, double a, double b, double* cache);

// The shapes of frame i: the ring, then the two ellipses.
std::vector<Shape> Strokes(int i);

// The ink of `s` over pixel (x, y), 0 to 1.
double Coverage(const Shape& s, int x, int y);

// Frame i drawn (never the resting icon).
Frame TurnDraw(int i, bool dot);

// The resting icon as a frame: an RGBA PNG of exactly 44 x 44 pixels, its alpha kept, colour black;
// none when it does not decode or has another size.
std::optional<Frame> RestingPicture(std::string_view png);

// Frame i: the resting picture for a multiple of 36 when there is one, else drawn.
Frame TurnFrame(int i, bool dot, const std::optional<Frame>& rest);

// The 36 frames of a set.
std::vector<Frame> TurnFrames(bool dot, const std::optional<Frame>& rest);

// A frame as a PNG file's bytes (empty on failure).
std::string EncodePNG(const Frame& f);

}  // namespace quiv::shellspin
