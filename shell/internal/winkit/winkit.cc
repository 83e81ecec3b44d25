/*
 * Gives each window event a fixed lower-case name. The switch has no default case, so a compiler
 * that warns about unhandled enumerators can point out an event added without a name.
 */
#include "internal/winkit/winkit.h"

namespace quiv::winkit {

std::string_view WindowEventName(WindowEvent e) {
  switch (e) {
    case WindowEvent::kShown:
      return "shown";
    case WindowEvent::kHidden:
      return "hidden";
    case WindowEvent::kFocus:
      return "focus";
    case WindowEvent::kLostFocus:
      return "lost_focus";
    case WindowEvent::kMoved:
      return "moved";
    case WindowEvent::kResized:
      return "resized";
    case WindowEvent::kMinimised:
      return "minimised";
    case WindowEvent::kUnminimised:
      return "unminimised";
    case WindowEvent::kRuntimeReady:
      return "runtime_ready";
    case WindowEvent::kNavigationStart:
      return "navigation_start";
    case WindowEvent::kContentProcessEnd:
      return "content_process_end";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to WindowEvent.
  return "unknown";
}

}  // namespace quiv::winkit
