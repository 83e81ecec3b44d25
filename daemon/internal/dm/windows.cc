/*
 * Tracks which windows show which direct threads, and turns the `before` time of a history request
 * back into a server message id. The window state sits in two maps keyed by window id, presence
 * and thread, which are filled independently and joined only when focus is asked. Page edges are
 * recorded as pages pass through and read again by PageCursor, which falls back to held messages
 * and then to the bare time. WindowSet and PageEdges each guard their state with their own mutex.
 */
#include "internal/dm/windows.h"

#include <algorithm>

#include "internal/dm/helpers.h"

namespace quiv::dm {

namespace {
// A window that never reported `minimized` counts as not minimized, so only an explicit true hides
// it.
bool OnScreen(const WindowPresence& p) { return p.visible && p.focused && !p.minimized.value_or(false); }
}  // namespace

void WindowSet::Set(const WindowPresence& p) {
  std::lock_guard l(mu_);
  w_[p.window_id] = p;
  // A hidden full-screen canvas never counts as showing a thread.
  if (p.window_id == "immersive" && !p.visible) th_.erase(p.window_id);
}

void WindowSet::Close(const std::string& window_id) {
  std::lock_guard l(mu_);
  w_.erase(window_id);
  th_.erase(window_id);
}

void WindowSet::SetThread(const std::string& window_id, const std::string& thread_id) {
  std::lock_guard l(mu_);
  if (thread_id.empty())
    th_.erase(window_id);
  else
    th_[window_id] = thread_id;
}

// A thread may be shown in several windows, so the scan goes on past one that is hidden. A window
// with a thread but no presence yet does not count.
bool WindowSet::FocusedOn(const std::string& thread_id) {
  if (thread_id.empty()) return false;
  std::lock_guard l(mu_);
  for (const auto& [win, th] : th_) {
    if (th != thread_id) continue;
    auto it = w_.find(win);
    if (it != w_.end() && OnScreen(it->second)) return true;
  }
  return false;
}

bool WindowSet::Focused(const std::string& window_id) {
  std::lock_guard l(mu_);
  auto it = w_.find(window_id);
  return it != w_.end() && OnScreen(it->second);
}

void PageEdges::Note(const std::string& thread, const std::string& at, const std::string& id) {
  if (thread.empty() || at.empty() || !IsServerMessageID(id)) return;
  std::lock_guard l(mu_);
  auto it = m_.find(thread);
  if (it == m_.end()) {
    it = m_.emplace(thread, EdgeList{}).first;
    order_.push_back(thread);
    // Threads leave in the order they were first noted, not by last use: the 65th thread pushes
    // out the first, however recently that one was read.
    while (order_.size() > kThreads) {
      std::string old = order_.front();
      order_.pop_front();
      m_.erase(old);
    }
    it = m_.find(thread);
    if (it == m_.end()) return;
  }
  EdgeList& e = it->second;
  // `ats` takes a time only on first sight, which keeps one queue entry per key of `by_at`. A
  // repeated time just gets the newer id below.
  if (!e.by_at.count(at)) {
    e.ats.push_back(at);
    while (e.ats.size() > kEdges) {
      e.by_at.erase(e.ats.front());
      e.ats.pop_front();
    }
  }
  e.by_at[at] = id;
}

// The first eight messages' times all map to the id of the page's first message, so a later
// request naming any of those times resumes from the same anchor.
void PageEdges::NotePage(const std::string& thread, const std::vector<nodeapi::ChatMessage>& page) {
  if (page.empty()) return;
  const std::string anchor = page.front().message_id;
  for (size_t i = 0; i < page.size() && i < 8; ++i) Note(thread, page[i].at, anchor);
}

std::string PageEdges::Lookup(const std::string& thread, const std::string& at) {
  std::lock_guard l(mu_);
  auto it = m_.find(thread);
  if (it == m_.end()) return "";
  auto e = it->second.by_at.find(at);
  return e == it->second.by_at.end() ? "" : e->second;
}

void PageEdges::Reset() {
  std::lock_guard l(mu_);
  m_.clear();
  order_.clear();
}

std::string CursorFromHeld(const std::vector<Held>& held, clock::Time before) {
  // If even the oldest held message is later than `before`, the held list does not reach back that
  // far and cannot give a cursor. With messages at 10, 20 and 30, `before` 15 gives the id at 20,
  // while `before` 5 gives nothing.
  if (held.empty() || held.front().at > before) return "";
  for (const auto& h : held)
    if (h.at >= before && IsServerMessageID(h.id)) return h.id;
  return "";
}

std::pair<std::string, clock::Time> PageCursor(PageEdges& edges, const std::string& thread,
                                               const std::string& before,
                                               const std::function<std::vector<Held>()>& held) {
  if (IsServerMessageID(before)) return {before, clock::Time{}};
  clock::Time t = ParseTime(before, clock::Time{});
  if (t == clock::Time{}) return {"", clock::Time{}};
  // The lookup compares the text of `before` exactly, not the parsed time, so the same instant
  // written differently misses here and goes on to the held messages.
  if (auto id = edges.Lookup(thread, before); !id.empty()) return {id, clock::Time{}};
  if (auto id = CursorFromHeld(held(), t); !id.empty()) return {id, clock::Time{}};
  return {"", t};
}

}  // namespace quiv::dm
