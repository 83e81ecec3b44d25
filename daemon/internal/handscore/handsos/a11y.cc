/*
 * Reads and sets the accessibility switch over the session bus, each call on its own connection,
 * which Bus opens and closes.
 */
#include "internal/handscore/handsos/a11y.h"

#include <systemd/sd-bus.h>

namespace quiv::handsos {

namespace {

struct Bus {
  sd_bus* bus = nullptr;
  Bus() {
    // A null bus marks the failure, and both callers test for it.
    if (sd_bus_open_user(&bus) < 0) bus = nullptr;
  }
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

constexpr const char* kService = "org.a11y.Bus";
constexpr const char* kPath = "/org/a11y/bus";
constexpr const char* kInterface = "org.a11y.Status";

}  // namespace

bool AccessibilityEnabled() {
  Bus b;
  if (!b.bus) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // An int and not a bool, because sd-bus stores a D-Bus boolean as an int.
  int value = 0;
  int r = sd_bus_get_property_trivial(b.bus, kService, kPath, kInterface, "IsEnabled", &err, 'b', &value);
  sd_bus_error_free(&err);
  return r >= 0 && value != 0;
}

bool EnableAccessibility() {
  Bus b;
  if (!b.bus) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_set_property(b.bus, kService, kPath, kInterface, "IsEnabled", &err, "b", 1);
  sd_bus_error_free(&err);
  return r >= 0;
}

}  // namespace quiv::handsos
