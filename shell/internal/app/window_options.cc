#include "internal/app/app.h"

namespace quiv::app {
namespace {

winkit::Colour Background(std::string_view goos) {
  // Fully clear where the window shows the system's glass; opaque black elsewhere.
  return winkit::Colour{0, 0, 0, static_cast<std::uint8_t>(goos == "darwin" ? 0 : 255)};
}

// The pages ask for no capture device through these windows.
std::vector<winkit::MediaPermission> NoCapture() {
  return {winkit::MediaPermission{"", winkit::Decision::kDeny, winkit::Decision::kDeny}};
}

// A room id goes into the route as one path segment: bytes outside the unreserved set are escaped, so
// an id cannot add a query, a fragment or another segment to the address.
std::string Segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

winkit::WindowOptions PanelOptions(std::string_view goos, int width, int height) {
  winkit::WindowOptions o;
  o.name = "panel";
  o.title = "Companion";
  o.url = "/";
  o.size = {width, height};
  o.min_size = {360, 480};
  o.frameless = true;
  o.always_on_top = true;
  o.hidden = true;
  o.background = Background(goos);
  o.media = NoCapture();
  return o;
}

winkit::WindowOptions RoomsOptions(std::string_view goos, std::string_view room) {
  winkit::WindowOptions o;
  o.name = "rooms";
  o.title = "Quivlets";
  o.url = room.empty() ? "/#/rooms" : "/#/rooms/" + Segment(room);
  o.size = {1040, 700};
  o.min_size = {720, 480};
  o.background = Background(goos);
  o.media = NoCapture();
  return o;
}

}  // namespace quiv::app
