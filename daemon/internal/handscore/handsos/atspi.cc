// A window's own text through AT-SPI2: the application whose process id is the picked window's,
// its one top-level whose name is the window's title (the bus knows no X window ids), and the text
// of its text-bearing elements in tree order, within a depth, an element count and a byte budget.
// A password text is never read, nor anything below it.
#include <atspi/atspi.h>

#include <mutex>
#include <vector>

#include "internal/handscore/handsos/a11y.h"

namespace quiv::handsos {

namespace {

constexpr int kMaxDepth = 24;  // the window is depth 0: 25 levels
constexpr int kMaxElements = 4001;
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

std::string Trim(std::string s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

struct Walk {
  int64_t max_bytes;
  bool stop = false;
  int visited = 0;
  int64_t used = 0;
  std::vector<std::string> parts;

  // A call that fails (or does not answer in time) ends the walk with what was collected.
  bool Failed(GError*& err) {
    if (!err) return false;
    g_clear_error(&err);
    stop = true;
    return true;
  }

  void Visit(AtspiAccessible* el, int depth) {
    if (stop) return;
    if (depth > kMaxDepth) {
      if (visited >= kMaxElements) stop = true;
      return;
    }
    if (visited >= kMaxElements) {
      stop = true;
      return;
    }
    ++visited;
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(el, &err);
    if (Failed(err)) return;
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return;
    if (TextRole(role)) {
      std::string piece;
      if (AtspiText* t = atspi_accessible_get_text_iface(el)) {
        Ref<AtspiText> text(t);
        gint n = atspi_text_get_character_count(t, &err);
        if (Failed(err)) return;
        piece = Take(atspi_text_get_text(t, 0, n, &err));
        if (Failed(err)) return;
      }
      if (piece.empty()) {
        piece = Take(atspi_accessible_get_name(el, &err));
        if (Failed(err)) return;
      }
      piece = Trim(std::move(piece));
      if (!piece.empty()) {
        int64_t cost = static_cast<int64_t>(piece.size()) + 1;
        if (used + cost > max_bytes) {
          stop = true;
          return;
        }
        parts.push_back(std::move(piece));
        used += cost;
      }
    }
    gint kids = atspi_accessible_get_child_count(el, &err);
    if (Failed(err)) return;
    for (gint i = 0; i < kids && !stop; ++i) {
      AtspiAccessible* kid = atspi_accessible_get_child_at_index(el, i, &err);
      if (Failed(err)) return;
      if (!kid) continue;
      Ref<AtspiAccessible> k(kid);
      Visit(kid, depth + 1);
    }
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
  Ref<AtspiAccessible> w(window);
  if (matches != 1) return std::nullopt;  // several windows of that title: which one was picked is unknown
  Walk walk{max_bytes};
  walk.Visit(window, 0);
  std::string joined;
  for (const auto& p : walk.parts) joined += (joined.empty() ? "" : "\n") + p;
  if (joined.empty()) return std::nullopt;
  return WindowText{std::move(joined), walk.stop};
}

}  // namespace quiv::handsos
