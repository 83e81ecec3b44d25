// The accessibility bus through libatspi. Each look starts from an empty cache and asks the
// applications again over the bus, so a page that changed a moment ago is seen as it is now.
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "testing/desktop/look.h"

namespace quiv::testing {

namespace {

// Deep enough for a web page inside its view inside its window; a tree larger than this is not the
// app's.
constexpr int kMaxDepth = 48;
constexpr int kMaxNodes = 20000;

std::string TakeText(gchar* s) {
  if (!s) return "";
  std::string out(s);
  g_free(s);
  return out;
}

struct Held {
  AtspiAccessible* p;
  explicit Held(AtspiAccessible* a) : p(a) {}
  ~Held() {
    if (p) g_object_unref(p);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

Element Describe(AtspiAccessible* a, const std::string& window) {
  Element e;
  e.window = window;
  GError* err = nullptr;
  e.role = TakeText(atspi_accessible_get_role_name(a, &err));
  g_clear_error(&err);
  e.name = TakeText(atspi_accessible_get_name(a, &err));
  g_clear_error(&err);
  e.description = TakeText(atspi_accessible_get_description(a, &err));
  g_clear_error(&err);
  if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
    gint n = atspi_text_get_character_count(t, &err);
    g_clear_error(&err);
    if (n > 0) e.text = TakeText(atspi_text_get_text(t, 0, std::min(n, 4096), &err));
    g_clear_error(&err);
    g_object_unref(t);
  }
  if (AtspiComponent* c = atspi_accessible_get_component_iface(a)) {
    if (AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err)) {
      e.box = {r->x, r->y, r->width, r->height};
      g_free(r);
    }
    g_clear_error(&err);
    g_object_unref(c);
  }
  if (AtspiStateSet* s = atspi_accessible_get_state_set(a)) {
    e.showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING);
    e.focused = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
    e.enabled = atspi_state_set_contains(s, ATSPI_STATE_ENABLED);
    g_object_unref(s);
  }
  return e;
}

bool Matches(const Element& e, const Query& q) {
  if (!q.role.empty() && e.role != q.role) return false;
  if (q.showing && !e.showing) return false;
  if (!q.name.empty() && e.name != q.name && !(e.name.empty() && e.text == q.name)) return false;
  if (!q.contains.empty() && e.name.find(q.contains) == std::string::npos &&
      e.text.find(q.contains) == std::string::npos)
    return false;
  return true;
}

// Calls visit(element, accessible, depth) for every element under each top-level window (windows
// named `window` only, when it is given), in tree order, until visit answers false.
void Walk(const std::string& window,
          const std::function<bool(AtspiAccessible*, const std::string& top, int depth)>& visit) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return;
  Held d(desktop);
  // Everything libatspi remembers from the last look goes: the next calls ask the applications.
  atspi_accessible_clear_cache(desktop);
  GError* err = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &err);
  g_clear_error(&err);
  int nodes = 0;
  bool go = true;
  std::function<void(AtspiAccessible*, const std::string&, int)> down =
      [&](AtspiAccessible* a, const std::string& top, int depth) {
        if (!go || ++nodes > kMaxNodes) return;
        // Each element is asked afresh, also one that the walk from the desktop does not reach through
        // libatspi's remembered children (an element of a web page lives in the web process, under a
        // bus name of its own).
        atspi_accessible_clear_cache(a);
        if (!visit(a, top, depth)) {
          go = false;
          return;
        }
        if (depth >= kMaxDepth) return;
        GError* e = nullptr;
        const gint n = atspi_accessible_get_child_count(a, &e);
        g_clear_error(&e);
        for (gint i = 0; i < n && go; ++i) {
          AtspiAccessible* kid = atspi_accessible_get_child_at_index(a, i, &e);
          g_clear_error(&e);
          if (!kid) continue;
          Held k(kid);
          down(kid, top, depth + 1);
        }
      };
  for (gint i = 0; i < apps && go; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    g_clear_error(&err);
    if (!app) continue;
    Held ap(app);
    const gint tops = atspi_accessible_get_child_count(app, &err);
    g_clear_error(&err);
    for (gint j = 0; j < tops && go; ++j) {
      AtspiAccessible* top = atspi_accessible_get_child_at_index(app, j, &err);
      g_clear_error(&err);
      if (!top) continue;
      Held t(top);
      const std::string name = TakeText(atspi_accessible_get_name(top, &err));
      g_clear_error(&err);
      if (!window.empty() && name != window) continue;
      down(top, name, 0);
    }
  }
}

// For a failing check's message: calls to the bus daemon itself, and to a connection on it, each
// answered or not within a few seconds.
DBusMessage* AskBus(DBusConnection* bus, const char* method, const char* arg) {
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method);
  if (!m) return nullptr;
  if (arg) dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, 3000, nullptr);
  dbus_message_unref(m);
  return reply;
}

std::vector<std::string> BusNames(DBusConnection* bus) {
  std::vector<std::string> out;
  DBusMessage* reply = AskBus(bus, "ListNames", nullptr);
  if (!reply) return out;
  DBusMessageIter it, names;
  if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&it, &names);
    while (dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING) {
      const char* n = nullptr;
      dbus_message_iter_get_basic(&names, &n);
      out.emplace_back(n ? n : "");
      dbus_message_iter_next(&names);
    }
  }
  dbus_message_unref(reply);
  return out;
}

std::string NameOwner(DBusConnection* bus, const std::string& name) {
  DBusMessage* reply = AskBus(bus, "GetNameOwner", name.c_str());
  if (!reply) return "";
  const char* owner = nullptr;
  std::string out;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) && owner)
    out = owner;
  dbus_message_unref(reply);
  return out;
}

std::string NamePid(DBusConnection* bus, const std::string& name) {
  DBusMessage* reply = AskBus(bus, "GetConnectionUnixProcessID", name.c_str());
  if (!reply) return "?";
  dbus_uint32_t pid = 0;
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  return std::to_string(pid);
}

// The child nodes of `path` in `name`'s objects, as its introspection lists them.
std::string Nodes(DBusConnection* bus, const std::string& name, const char* path) {
  DBusMessage* m =
      dbus_message_new_method_call(name.c_str(), path, "org.freedesktop.DBus.Introspectable", "Introspect");
  if (!m) return "?";
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, 2000, nullptr);
  dbus_message_unref(m);
  if (!reply) return "(no answer)";
  const char* xml = nullptr;
  std::string out;
  if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID) && xml) {
    std::string x(xml);
    for (size_t at = x.find("<node name=\""); at != std::string::npos; at = x.find("<node name=\"", at + 1)) {
      size_t b = at + 12, e = x.find('"', b);
      out += x.substr(b, e - b) + " ";
    }
  }
  dbus_message_unref(reply);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Atspi>> Atspi::Connect(const std::string& session_bus) {
  if (session_bus.empty()) return base::Fail("desktop: no session bus for the accessibility bus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
  // The toolkits read the switch from the desktop's settings; the test's settings stay in memory.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("NO_AT_BRIDGE");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // Switch the desktop's accessibility on, which starts the bus launcher; programs that ask the
  // switch before they export their tree then do.
  const std::string cmd =
      "DBUS_SESSION_BUS_ADDRESS='" + session_bus +
      "' dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
      "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true "
      ">/dev/null 2>&1";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::system(cmd.c_str()) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return base::Fail("desktop: the accessibility bus did not start (at-spi2-core)");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  static const int started = atspi_init();  // 0: started now, 1: already
  if (started > 1) return base::Fail("desktop: libatspi did not start");
  atspi_set_timeout(3000, 10000);
  // libatspi follows the applications' change signals to keep its cache, and handles each by asking
  // the sender again from inside the connection's dispatch, which deadlocks when the signal arrives
  // while one of our own calls waits for its reply. Nothing is cached here, so none is needed.
  if (DBusConnection* a11y_bus = atspi_get_a11y_bus()) {
    for (const char* rule : {"type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
                             "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'"})
      dbus_bus_remove_match(a11y_bus, rule, nullptr);
  }
  for (;;) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop) {
      GError* err = nullptr;
      atspi_accessible_get_child_count(desktop, &err);
      const bool ok = err == nullptr;
      g_clear_error(&err);
      g_object_unref(desktop);
      if (ok) break;
    }
    if (std::chrono::steady_clock::now() > deadline)
      return base::Fail("desktop: the accessibility registry does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unique_ptr<Atspi>(new Atspi());
}

Atspi::~Atspi() = default;

std::vector<Element> Atspi::FindAll(const Query& q) {
  std::vector<Element> out;
  Walk(q.window, [&](AtspiAccessible* a, const std::string& top, int) {
    Element e = Describe(a, top);
    if (Matches(e, q)) out.push_back(std::move(e));
    return true;
  });
  return out;
}

std::optional<Element> Atspi::Find(const Query& q) {
  std::optional<Element> found;
  Walk(q.window, [&](AtspiAccessible* a, const std::string& top, int) {
    Element e = Describe(a, top);
    if (!Matches(e, q)) return true;
    found = std::move(e);
    return false;
  });
  return found;
}

std::optional<Element> Atspi::WaitFor(const Query& q, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto e = Find(q)) return e;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool Atspi::WaitGone(const Query& q, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!Find(q)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> Atspi::Windows(bool showing_only) {
  std::vector<std::string> out;
  Walk("", [&](AtspiAccessible* a, const std::string& top, int depth) {
    if (depth != 0) return true;
    if (showing_only && !Describe(a, top).showing) return true;
    out.push_back(top);
    return true;
  });
  return out;
}

std::string Atspi::Dump(const std::string& window) {
  std::ostringstream out;
  // The applications the registry knows, with their windows: an app missing here never reached the
  // accessibility bus.
  if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
    Held d(desktop);
    atspi_accessible_clear_cache(desktop);
    GError* err = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &err);
    if (err) out << "(the registry: " << err->message << ")\n";
    g_clear_error(&err);
    for (gint i = 0; i < apps; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
      g_clear_error(&err);
      if (!app) continue;
      Held a(app);
      const std::string name = TakeText(atspi_accessible_get_name(app, &err));
      g_clear_error(&err);
      const guint pid = atspi_accessible_get_process_id(app, &err);
      g_clear_error(&err);
      const gint tops = atspi_accessible_get_child_count(app, &err);
      if (err) out << "(app " << name << ": " << err->message << ")\n";
      g_clear_error(&err);
      out << "application \"" << name << "\" pid " << pid << ", " << tops << " windows\n";
    }
  }
  // Who is on the accessibility bus: a web page is reached through its web process's own name, and
  // a web process that never reached the bus (or reached another test's) is missing here.
  if (DBusConnection* bus = atspi_get_a11y_bus()) {
    const char* self = dbus_bus_get_unique_name(bus);
    for (const std::string& name : BusNames(bus)) {
      if (name.empty() || (self && name == self)) continue;
      if (name[0] != ':') {
        out << "bus name " << name << " owner " << NameOwner(bus, name) << "\n";
        continue;
      }
      out << "connection " << name << " pid " << NamePid(bus, name)
          << " web roots: " << Nodes(bus, name, "/org/a11y/webkit/accessible") << "\n";
    }
  }
  // Only the top levels, and the element subtrees below them, stop at a depth past the page.
  Walk(window, [&](AtspiAccessible* a, const std::string& top, int depth) {
    Element e = Describe(a, top);
    out << std::string(static_cast<size_t>(depth) * 2, ' ') << "[" << e.role << "]";
    if (!e.name.empty()) out << " \"" << e.name << "\"";
    if (!e.text.empty() && e.text != e.name) out << " text \"" << e.text.substr(0, 80) << "\"";
    if (!e.description.empty()) out << " described \"" << e.description.substr(0, 80) << "\"";
    out << " " << e.box.x << "," << e.box.y << " " << e.box.w << "x" << e.box.h;
    if (e.showing) out << " showing";
    if (e.focused) out << " focused";
    if (!e.enabled) out << " disabled";
    // Where the element lives, and why one that reads as nothing does.
    AtspiObject* o = ATSPI_OBJECT(a);
    out << " at " << (o->app && o->app->bus_name ? o->app->bus_name : "?") << ":"
        << (o->path ? o->path : "?");
    if (e.role == "invalid") {
      GError* err = nullptr;
      atspi_accessible_clear_cache(a);
      atspi_accessible_get_role(a, &err);
      if (err) out << " (" << err->message << ")";
      g_clear_error(&err);
    }
    out << "\n";
    return true;
  });
  return out.str();
}

}  // namespace quiv::testing
