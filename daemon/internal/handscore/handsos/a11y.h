// The desktop's accessibility switch: the a11y bus's org.a11y.Status.IsEnabled on the session bus,
// which toolkits read to decide whether they expose their trees.
#pragma once

namespace quiv::handsos {

// True when the a11y bus answers and IsEnabled is true.
bool AccessibilityEnabled();
// Sets IsEnabled; false when the bus does not answer.
bool EnableAccessibility();

}  // namespace quiv::handsos
