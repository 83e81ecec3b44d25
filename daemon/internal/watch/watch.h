// What the watch-live hub needs of a watched task: the source that captures its page and takes the
// phone's input, and the records of one captured frame. The hub itself is the phone link's.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quiv::watch {

// One rectangle to paint over a shot, in fractions of the viewport.
struct Mask {
  std::string id;    // "m" and an index for a secret field, "f" and an index for an opaque frame
  std::string kind;  // "password", "otp", "card" or "other"
  double x = 0, y = 0, w = 0, h = 0;
  std::string label;
};

struct Shot {
  std::string jpeg;
  std::vector<Mask> masks;
  std::string host;
};

// The phone's input would act on a control that deletes; the hub tells it apart by identity.
inline const base::Error kErrDeleteClass = base::Error::Sentinel("watch: delete-class control");

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Shot> Capture(const base::Context& ctx) = 0;
  virtual void HandBack() = 0;
  // A key name of the phone's keyboard, or one character.
  virtual base::Status Key(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status Scroll(const base::Context& ctx, double dx, double dy) = 0;
  virtual void TakeOver() = 0;
  // x and y in fractions of the viewport.
  virtual base::Status Tap(const base::Context& ctx, double x, double y) = 0;
  virtual base::Status Type(const base::Context& ctx, const std::string& text) = 0;
  virtual base::Status TypeMasked(const base::Context& ctx, const std::string& field_id,
                                  const std::string& text) = 0;
};

}  // namespace quiv::watch
