// Window text through AT-SPI2, and the desktop's accessibility switch: the a11y bus's
// org.a11y.Status.IsEnabled on the session bus, which toolkits read to decide whether they expose their
// trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quiv::handsos {

struct WindowText {
  std::string text;
  bool truncated = false;
};

// The text of the window `title` of process `pid` as it exposes it to assistive technology; nothing
// when the process exposes no tree, or no single window of that title is found, or it holds no text.
std::optional<WindowText> ReadWindowText(int32_t pid, const std::optional<std::string>& title,
                                         int64_t max_bytes);

// True when the a11y bus answers and IsEnabled is true.
bool AccessibilityEnabled();
// Sets IsEnabled; false when the bus does not answer.
bool EnableAccessibility();

}  // namespace quiv::handsos
