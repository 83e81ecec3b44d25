// A window's own text through AT-SPI2: the application whose process id is the picked window's,
// its one top-level whose name is the window's title (the bus knows no X window ids), and the text
// of its text-bearing elements in tree order, within a depth, an element count and a byte budget.
// A password text is never read, nor anything below it.
#include <atspi/atspi.h>

#include <memory>
#include <mutex>
#include <vector>

#include "internal/handscore/handsos/a11y.h"
#include "internal/handscore/handsos/walk.h"

namespace quiv::handsos {

namespace {

constexpr int kCallTimeoutMs = 2000;

// libatspi keeps one connection and is not safe from several threads at once.
std::mutex& AtspiMutex() {
  static std::mutex mu;
  return mu;
}

template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* x) : p(x) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

std::string Take(gchar* s) {
  if (!s) return "";
  std::string out(s);
  g_free(s);
  return out;
}

bool TextRole(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_TABLE_CELL:
      return true;
    default:
      return false;
  }
}

// The bus's tree as the walk sees it. Children are held until the walk is done with them.
struct BusTree {
  using Node = std::shared_ptr<Ref<AtspiAccessible>>;

  static bool Ok(GError*& err) {
    if (!err) return true;
    g_clear_error(&err);
    return false;
  }

  std::optional<A11yKind> Kind(const Node& n) {
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(n->p, &err);
    if (!Ok(err)) return std::nullopt;
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return A11yKind::kPassword;
    return TextRole(role) ? A11yKind::kText : A11yKind::kOther;
  }
  std::optional<std::string> Text(const Node& n) {
    AtspiText* t = atspi_accessible_get_text_iface(n->p);
    if (!t) return std::string();
    Ref<AtspiText> text(t);
    GError* err = nullptr;
    gint count = atspi_text_get_character_count(t, &err);
    if (!Ok(err)) return std::nullopt;
    std::string s = Take(atspi_text_get_text(t, 0, count, &err));
    if (!Ok(err)) return std::nullopt;
    return s;
  }
  std::optional<std::string> Name(const Node& n) {
    GError* err = nullptr;
    std::string s = Take(atspi_accessible_get_name(n->p, &err));
    if (!Ok(err)) return std::nullopt;
    return s;
  }
  std::optional<std::vector<Node>> Children(const Node& n) {
    GError* err = nullptr;
    gint count = atspi_accessible_get_child_count(n->p, &err);
    if (!Ok(err)) return std::nullopt;
    std::vector<Node> out;
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* kid = atspi_accessible_get_child_at_index(n->p, i, &err);
      if (!Ok(err)) return std::nullopt;
      if (kid) out.push_back(std::make_shared<Ref<AtspiAccessible>>(kid));
    }
    return out;
  }
};

}  // namespace

std::optional<WindowText> ReadWindowText(int32_t pid, const std::optional<std::string>& title,
                                         int64_t max_bytes) {
  if (!title || pid <= 0) return std::nullopt;
  std::lock_guard lock(AtspiMutex());
  static bool ready = [] {
    if (atspi_init() > 1) return false;  // 0: started, 1: already started
    atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    return true;
  }();
  if (!ready) return std::nullopt;
  AtspiAccessible* d = atspi_get_desktop(0);
  if (!d) return std::nullopt;
  Ref<AtspiAccessible> desktop(d);
  GError* err = nullptr;
  gint apps = atspi_accessible_get_child_count(d, &err);
  if (err) {
    g_clear_error(&err);
    return std::nullopt;
  }
  AtspiAccessible* window = nullptr;
  int matches = 0;
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(d, i, &err);
    if (err || !app) {
      g_clear_error(&err);
      continue;
    }
    Ref<AtspiAccessible> a(app);
    guint app_pid = atspi_accessible_get_process_id(app, &err);
    if (err || app_pid != static_cast<guint>(pid)) {
      g_clear_error(&err);
      continue;
    }
    gint tops = atspi_accessible_get_child_count(app, &err);
    if (err) {
      g_clear_error(&err);
      continue;
    }
    for (gint j = 0; j < tops; ++j) {
      AtspiAccessible* top = atspi_accessible_get_child_at_index(app, j, &err);
      if (err || !top) {
        g_clear_error(&err);
        continue;
      }
      std::string name = Take(atspi_accessible_get_name(top, &err));
      g_clear_error(&err);
      if (name == *title) {
        ++matches;
        if (!window) {
          window = top;
          continue;
        }
      }
      g_object_unref(top);
    }
  }
  if (!window) return std::nullopt;
  auto root = std::make_shared<Ref<AtspiAccessible>>(window);
  if (matches != 1) return std::nullopt;  // several windows of that title: which one was picked is unknown
  BusTree tree;
  A11yWalk<BusTree, BusTree::Node> walk{tree, max_bytes};
  walk.Visit(root, 0);
  auto r = walk.Result();
  if (!r) return std::nullopt;
  return WindowText{std::move(r->first), r->second};
}

}  // namespace quiv::handsos
