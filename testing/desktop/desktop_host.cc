// desktop-host: the desktop's side of a private session bus, which on a real desktop is another
// party's service: a StatusNotifierWatcher with its host, and the notification server
// (org.freedesktop.Notifications; with --reply it also offers the "inline-reply" extension). It
// prints one JSON line per thing seen on standard output:
//   {"item":{...}} and {"menu":[...]}   the tray item and its menu
//   {"notify":{"id","app","summary","body","actions":[[key,label],...],"hints":{...}}}   each Notify
//   {"closed":id}                       each CloseNotification
// and takes one JSON command per line on standard input:
//   {"menu":null}          print the first item's menu layout now
//   {"click":"<label>"}    dbusmenu Event "clicked" on the item with that label
//   {"secondary":true}     SecondaryActivate on the first item
//   {"action":[id,"key"]}  emit ActionInvoked for that notice
//   {"reply":[id,"text"]}  emit NotificationReplied for that notice
// Each command answers {"ok":true} or {"error":"..."}.
#include <gio/gio.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// GLib checks each call against this description before it runs a handler: a method missing here,
// or arguments of other types, get an error reply and never reach OnMethod. Both methods take one
// string, which is why OnMethod can unpack its parameters before it looks at the method name.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// The argument types of Notify must stay in step with the format string in OnNotify that unpacks
// them. OnNotify also treats any method it does not name as Notify, so a method added here needs a
// branch of its own there.
constexpr const char* kNotifyXml = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="NotificationReplied"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// The bus name and object path together address one tray item. The menu path stays empty until
// PrintItem has read it from the item, and Layout gives no entries while it is empty.
struct Item {
  std::string bus, path, menu;
};

// Main and the callbacks run by its loop share these variables on one thread, so they need no
// lock.
GDBusConnection* g_bus = nullptr;
bool g_reply = false;
guint32 g_next_id = 0;
// Items are appended in the order they register, and index 0 is the one the menu, click and
// secondary commands act on. A later registration can move the elements in memory, so no pointer
// to one may be kept between callbacks.
std::vector<Item> g_items;
std::vector<guint> g_subscriptions;

// The flush matters: output to a pipe is buffered, and a reader waiting for this line would
// otherwise not see it yet.
void Print(const json& j) { std::cout << j.dump() << std::endl; }

// Returns a value the caller must unref (Text does so), or null when the item gives an error or
// does not answer within 2 seconds. The wait blocks the loop, so no other callback runs meanwhile.
GVariant* Property(const Item& it, const char* iface, const char* name) {
  GVariant* r =
      g_dbus_connection_call_sync(g_bus, it.bus.c_str(), it.path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// Takes over the reference it is given, so it can wrap Property directly. Null and values that are
// neither a string nor an object path become an empty string, and a missing property therefore
// prints as "" instead of stopping the line.
std::string Text(GVariant* v) {
  if (!v) return "";
  std::string s =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(v, nullptr)
          : "";
  g_variant_unref(v);
  return s;
}

// Besides printing, this refreshes the stored menu path, so it has to run for a new item before
// Layout can ask for that item's menu.
void PrintItem(Item& it) {
  const char* iface = "org.kde.StatusNotifierItem";
  it.menu = Text(Property(it, iface, "Menu"));
  Print({{"item",
          {{"id", Text(Property(it, iface, "Id"))},
           {"title", Text(Property(it, iface, "Title"))},
           {"status", Text(Property(it, iface, "Status"))},
           {"icon", Text(Property(it, iface, "IconName"))}}}});
}

// The text is copied before the value is released. A property of another type counts as absent and
// gives the fallback.
std::string Prop(GVariant* props, const char* key, const char* fallback) {
  GVariant* v = g_variant_lookup_value(props, key, nullptr);
  if (!v) return fallback;
  std::string s =
      g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : fallback;
  g_variant_unref(v);
  return s;
}

// The lookup names the type it expects, so a value of any other type comes back null and gives the
// fallback, as a missing one does.
bool Flag(GVariant* props, const char* key, bool fallback) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN);
  if (!v) return fallback;
  bool b = g_variant_get_boolean(v);
  g_variant_unref(v);
  return b;
}

int IntProp(GVariant* props, const char* key, int fallback) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_INT32);
  if (!v) return fallback;
  int i = g_variant_get_int32(v);
  g_variant_unref(v);
  return i;
}

// The first item's top-level entries as (id, record).
std::vector<std::pair<int, json>> Layout() {
  std::vector<std::pair<int, json>> out;
  if (g_items.empty() || g_items[0].menu.empty()) return out;
  // An empty name list asks for every property, parent 0 is the menu's root, and depth -1 sets no
  // limit; entries of submenus arrive too but are not read below.
  const char* names[] = {nullptr};
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, g_items[0].bus.c_str(), g_items[0].menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, names), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The root is (id, properties, children), and each child is wrapped in a variant of its own,
  // hence the extra unwrapping in the loop. A child (3, {'label': <'Quit'>}, []) becomes id 3 with
  // label "Quit", enabled and visible true, checked and separator false.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    std::string type = Prop(props, "type", "standard");
    std::string toggle = Prop(props, "toggle-type", "");
    // Menus may leave out properties that have their default value, so the fallbacks are those
    // defaults: an entry without "enabled" is enabled. Only toggle-state 1 counts as checked; 0
    // and any other value do not.
    out.push_back({id,
                   {{"label", Prop(props, "label", "")},
                    {"enabled", Flag(props, "enabled", true)},
                    {"visible", Flag(props, "visible", true)},
                    {"toggle", toggle},
                    {"checked", IntProp(props, "toggle-state", 0) == 1},
                    {"separator", type == "separator"}}});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// The ids are left out, as commands name an entry by its label. With no item or no readable menu
// this prints an empty array.
void PrintMenu() {
  json items = json::array();
  for (auto& [id, rec] : Layout()) items.push_back(rec);
  Print({{"menu", items}});
}

void Watch(const Item& it) {
  // The callback captures nothing, as GLib takes a plain function pointer, so it finds the item
  // again by the sender of the signal.
  auto changed = +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                     GVariant*, gpointer) {
    std::string s = signal;
    for (auto& item : g_items) {
      if (item.bus != sender) continue;
      if (s == "LayoutUpdated" || s == "ItemsPropertiesUpdated") {
        // Layout reads the first item only, so a menu change in another item prints nothing.
        // Signals other than these two print the whole item afresh.
        if (&item == &g_items[0]) PrintMenu();
      } else {
        PrintItem(item);
      }
    }
  };
  g_subscriptions.push_back(g_dbus_connection_signal_subscribe(
      g_bus, it.bus.c_str(), "org.kde.StatusNotifierItem", nullptr, it.path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, changed, nullptr, nullptr));
  // The menu's path has not been read when OnMethod calls this, so the subscription takes menu
  // signals from any path of that bus name.
  g_subscriptions.push_back(
      g_dbus_connection_signal_subscribe(g_bus, it.bus.c_str(), "com.canonical.dbusmenu", nullptr, nullptr,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, changed, nullptr, nullptr));
}

void OnMethod(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    Item it;
    std::string a = arg;
    // An item may register with a path or with a bus name. "/tray/one" is a path, so the caller's
    // own bus name goes with it; "org.example.Tray" is a name, so the usual path
    // "/StatusNotifierItem" is filled in.
    if (!a.empty() && a[0] == '/') {
      it.bus = sender;
      it.path = a;
    } else {
      it.bus = a;
      it.path = "/StatusNotifierItem";
    }
    // The answer goes out before PrintItem calls back into the same program. An app that blocks on
    // its registration could not serve those calls, and each would run into its 2-second limit.
    g_dbus_method_invocation_return_value(inv, nullptr);
    g_items.push_back(it);
    std::string full = it.bus + it.path;
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()),
                                  nullptr);
    // Subscribing comes before reading, so a change made while the properties are read still
    // arrives as a signal and prints the item again. PrintMenu comes last because it needs the
    // menu path that PrintItem stores.
    Watch(g_items.back());
    PrintItem(g_items.back());
    if (g_items.size() == 1) PrintMenu();
    return;
  }
  // Registering a host is accepted but not recorded: OnGet reports a host as present in any case.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

void OnNotify(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string m = method;
  if (m == "GetCapabilities") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&b, "s", "actions");
    g_variant_builder_add(&b, "s", "body");
    // An app can see from this list whether replies are offered, so the flag lets both kinds of
    // server be played.
    if (g_reply) g_variant_builder_add(&b, "s", "inline-reply");
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    return;
  }
  if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(ssss)", "desktop-host", "quivlets", "1.0", "1.2"));
    return;
  }
  // No list of open notices is kept, so an id that was never given out is answered, printed and
  // signalled like any other.
  if (m == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    g_dbus_method_invocation_return_value(inv, nullptr);
    Print({{"closed", id}});
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    return;
  }
  // Notify
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  GVariant* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  // A notice that replaces another keeps its id, and 0 means it replaces none. Two new notices get
  // 1 and 2; one that then replaces 1 is again 1, and the next new one is 3.
  const guint32 id = replaces ? replaces : ++g_next_id;
  json acts = json::array();
  gsize n = 0;
  // Only the array is allocated here, its strings belong to the actions value; they are copied
  // into the JSON before that is released. Keys and labels alternate, so ["default", "Open"]
  // becomes one pair, and a last key without a label is dropped.
  const gchar** list = g_variant_get_strv(actions, &n);
  for (gsize i = 0; i + 1 < n; i += 2) acts.push_back({list[i], list[i + 1]});
  g_free(list);
  json hs = json::object();
  GVariantIter it;
  g_variant_iter_init(&it, hints);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      hs[key] = g_variant_get_string(value, nullptr);
    } else {
      // Hints that are not strings are printed as GVariant text with their type, so a byte of 2
      // reads "byte 0x02" and a reader can tell it from other number types.
      gchar* text = g_variant_print(value, TRUE);
      hs[key] = text;
      g_free(text);
    }
    g_variant_unref(value);
  }
  g_variant_unref(actions);
  g_variant_unref(hints);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  Print(
      {{"notify",
        {{"id", id}, {"app", app}, {"summary", summary}, {"body", body}, {"actions", acts}, {"hints", hs}}}});
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                gpointer) {
  std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  // The one other property declared in the XML is the item list, each entry being bus name and
  // path joined, the same form the registered signal carries. With no items it is an empty array
  // of strings.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (auto& it : g_items) g_variant_builder_add(&b, "s", (it.bus + it.path).c_str());
  return g_variant_builder_end(&b);
}

json Command(const std::string& line) {
  // Parsing is told not to throw, so a malformed line gets an error answer and the host goes on.
  auto cmd = json::parse(line, nullptr, false);
  if (cmd.is_discarded() || !cmd.is_object()) return {{"error", "not a command"}};
  for (const char* kind : {"action", "reply"}) {
    auto a = cmd.find(kind);
    if (a == cmd.end()) continue;
    // A negative or fractional id is refused here, before the conversion to an unsigned 32-bit
    // number.
    if (!a->is_array() || a->size() != 2 || !(*a)[0].is_number_unsigned() || !(*a)[1].is_string())
      return {{"error", "want [id, text]"}};
    const guint32 id = (*a)[0].get<guint32>();
    const std::string text = (*a)[1].get<std::string>();
    const bool reply = std::string(kind) == "reply";
    g_dbus_connection_emit_signal(
        g_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        reply ? "NotificationReplied" : "ActionInvoked", g_variant_new("(us)", id, text.c_str()), nullptr);
    // The signal is only queued by the emit; the flush writes it to the bus before the command is
    // answered.
    g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
    return {{"ok", true}};
  }
  if (cmd.contains("menu")) {
    PrintMenu();
    return {{"ok", true}};
  }
  // The commands below need an item. Those above do not, so notices can be acted on without a tray
  // item, and "menu" then prints an empty list.
  if (g_items.empty()) return {{"error", "no item"}};
  if (auto c = cmd.find("click"); c != cmd.end() && c->is_string()) {
    // The layout is fetched anew for each click, so the id is the one the label has now. When
    // labels repeat, the first entry is clicked.
    for (auto& [id, rec] : Layout()) {
      if (rec["label"] == *c) {
        GVariant* r = g_dbus_connection_call_sync(
            g_bus, g_items[0].bus.c_str(), g_items[0].menu.c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // The call waits for the app's reply, so "ok" means the app answered the event, not merely
        // that it was sent.
        if (!r) return {{"error", "the click failed"}};
        g_variant_unref(r);
        return {{"ok", true}};
      }
    }
    return {{"error", "no such label"}};
  }
  if (cmd.contains("secondary")) {
    GVariant* r = g_dbus_connection_call_sync(g_bus, g_items[0].bus.c_str(), g_items[0].path.c_str(),
                                              "org.kde.StatusNotifierItem", "SecondaryActivate",
                                              g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              2000, nullptr, nullptr);
    if (!r) return {{"error", "secondary activate failed"}};
    g_variant_unref(r);
    return {{"ok", true}};
  }
  return {{"error", "unknown command"}};
}

gboolean OnInput(GIOChannel* ch, GIOCondition cond, gpointer loop) {
  gchar* line = nullptr;
  gsize len = 0;
  // A hang-up with nothing left to read counts as the end of input. While input is still readable
  // it is read first, so commands written just before the pipe closed are carried out.
  GIOStatus st =
      (cond & G_IO_IN) ? g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) : G_IO_STATUS_EOF;
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    // Ending the loop lets main return, so closing standard input is the way to stop the host.
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  if (line) {
    std::string s(line, len);
    g_free(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // What a command prints, such as the menu, comes before its answer line. A blank line gets no
    // answer.
    if (!s.empty()) Print(Command(s));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_reply = g_reply || std::string(argv[i]) == "--reply";
  GError* err = nullptr;
  // GLib by default ends a process when this shared connection closes, so the host does not
  // outlive its bus.
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    std::cerr << "desktop-host: no session bus: " << (err ? err->message : "") << std::endl;
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {OnMethod, OnGet, nullptr, {}};
  // Both objects are registered before either name is requested, so a client that sees a name
  // appear finds the object behind it.
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GDBusNodeInfo* notify_info = g_dbus_node_info_new_for_xml(kNotifyXml, nullptr);
  static const GDBusInterfaceVTable notify_vtable = {OnNotify, nullptr, nullptr, {}};
  g_dbus_connection_register_object(g_bus, "/org/freedesktop/Notifications", notify_info->interfaces[0],
                                    &notify_vtable, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The notification name is owned before the watcher's, so "ready" means both are there.
  g_bus_own_name_on_connection(
      g_bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::cerr << "desktop-host: the notification name is taken" << std::endl;
      },
      nullptr, nullptr);
  g_bus_own_name_on_connection(
      g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        Print({{"ready", true}});
      },
      +[](GDBusConnection*, const gchar*, gpointer l) {
        std::cerr << "desktop-host: the watcher's name is taken" << std::endl;
        // Items look for the watcher under this name, so without it the host has no tray to offer
        // and the loop ends.
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), OnInput, loop);
  g_main_loop_run(loop);
  return 0;
}
