// The X11 desktop through xcb. Each pick and each clipboard read opens a connection of its own and
// waits on it with a deadline; the main thread's connection owns CLIPBOARD for paste and answers
// the conversions other clients ask of it.
#include "internal/handscore/handsos/x11.h"

#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "internal/base/text.h"
#include "internal/handscore/handsos/a11y.h"

namespace quiv::handsos {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a reply that xcb allocated with malloc and frees it at the end of the scope. A failed
// request gives a null pointer, so the bool test comes before a use of the arrow.
template <class T>
struct Freed {
  T* p;
  explicit Freed(T* x) : p(x) {}
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A connection for one operation, closed with the scope. When it tests true, screen is set as
// well.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  explicit Conn(const std::string& display) {
    if (display.empty()) return;
    int n = 0;
    c = xcb_connect(display.c_str(), &n);
    // xcb_connect returns an object even when it fails, and that object too must be released with
    // xcb_disconnect.
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
      return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The display string may name a screen, which xcb_connect stores in n; the iterator is stepped
    // that far, and running past the last screen leaves no data.
    for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
    screen = it.data;
    if (!screen) {
      xcb_disconnect(c);
      c = nullptr;
    }
  }
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  explicit operator bool() const { return c != nullptr; }
};

// Creates the atom when the server does not know it yet; NONE therefore means that the request
// failed. It costs a round trip.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Freed r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string AtomName(xcb_connection_t* c, xcb_atom_t a) {
  Freed r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
  if (!r) return "";
  // The name in the reply has no terminating zero, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(r.p), static_cast<size_t>(xcb_get_atom_name_name_length(r.p)));
}

// Waits for an event that `want` accepts, until the deadline; the others are passed to `other`.
xcb_generic_event_t* WaitFor(xcb_connection_t* c, Clock::time_point deadline,
                             const std::function<bool(xcb_generic_event_t*)>& want,
                             const std::function<void(xcb_generic_event_t*)>& other = nullptr) {
  for (;;) {
    // The queue is emptied before the poll: xcb may have read events off the socket while it
    // waited for some reply, and poll would not wake for those. It also means that an event
    // already there is returned even after the deadline. The caller frees the returned event; the
    // others are freed here.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      if (want(e)) return e;
      if (other) other(e);
      std::free(e);
    }
    if (xcb_connection_has_error(c)) return nullptr;
    // Recomputed on each turn, since unrelated events wake the poll early. A rest below one
    // millisecond is cut to 0 and counts as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

// The top bit marks an event sent by another client through SendEvent. A selection notice, type
// 31, arrives that way as 159, and without the mask it would match nothing.
uint8_t Type(xcb_generic_event_t* e) { return e->response_type & 0x7F; }

// Reads and deletes a property; follows INCR transfers, at most kMaxTransfer bytes.
std::optional<std::pair<xcb_atom_t, std::string>> TakeProperty(xcb_connection_t* c, xcb_window_t w,
                                                               xcb_atom_t prop, xcb_atom_t incr,
                                                               Clock::time_point deadline,
                                                               std::chrono::milliseconds step) {
  auto read_all = [&](xcb_atom_t* type) -> std::optional<std::string> {
    std::string out;
    uint32_t offset = 0;
    for (;;) {
      // Offset and length count units of four bytes, so 1 << 20 asks for up to 4 MiB at a time.
      Freed r(xcb_get_property_reply(
          c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 20), nullptr));
      if (!r) return std::nullopt;
      *type = r->type;
      int len = xcb_get_property_value_length(r.p);
      out.append(static_cast<const char*>(xcb_get_property_value(r.p)),
                 static_cast<size_t>(std::max(len, 0)));
      if (r->bytes_after == 0 || out.size() >= X11Desk::kMaxTransfer) break;
      // The length is in bytes and the offset in units of four: a full reply of 4194304 bytes
      // moves it on by 1048576.
      offset += static_cast<uint32_t>(len / 4);
    }
    return out;
  };
  xcb_atom_t type = XCB_ATOM_NONE;
  auto first = read_all(&type);
  // In an INCR transfer this deletion is the signal for the owner to send its first chunk, so it
  // must come after the read and be flushed before the wait.
  xcb_delete_property(c, w, prop);
  xcb_flush(c);
  if (!first) return std::nullopt;
  // Any type other than INCR means that the value came whole in this one property.
  if (type != incr) return std::make_pair(type, std::move(*first));
  std::string out;
  for (;;) {
    // Each chunk gets the conversion time of its own; an owner that stops sending ends the read.
    auto until = std::min(deadline, Clock::now() + step);
    xcb_generic_event_t* e = WaitFor(c, until, [&](xcb_generic_event_t* ev) {
      if (Type(ev) != XCB_PROPERTY_NOTIFY) return false;
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      // The state is checked because this client's own deletions raise property events too. The
      // event for the INCR announcement came before the selection notice and was dropped by the
      // wait in Convert.
      return pn->window == w && pn->atom == prop && pn->state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!e) break;
    std::free(e);
    auto chunk = read_all(&type);
    xcb_delete_property(c, w, prop);
    xcb_flush(c);
    // An empty chunk is how the owner marks the end of an INCR transfer.
    if (!chunk || chunk->empty()) break;
    out += *chunk;
    if (out.size() >= X11Desk::kMaxTransfer) {
      out.resize(X11Desk::kMaxTransfer);
      break;
    }
  }
  return std::make_pair(type, std::move(out));
}

// Reads CLIPBOARD on a connection that must outlive it. The owner puts converted data in a
// property of the window w, so a Reader does one conversion at a time. The window is not destroyed
// here; it goes when the connection closes.
struct Reader {
  xcb_connection_t* c;
  xcb_window_t w = 0;
  xcb_atom_t clipboard, prop, incr, targets;
  std::chrono::milliseconds step;

  Reader(Conn& conn, std::chrono::milliseconds timeout) : c(conn.c), step(timeout) {
    w = xcb_generate_id(c);
    // Without property events the chunks of an INCR transfer would go unnoticed.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Input-only and never mapped: the window serves as an address for the owner's answers and
    // shows nothing.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn.screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    clipboard = Atom(c, "CLIPBOARD");
    prop = Atom(c, "QUIV_HANDS_CLIP");
    incr = Atom(c, "INCR");
    targets = Atom(c, "TARGETS");
  }

  bool Owned() {
    Freed r(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    return r && r->owner != XCB_WINDOW_NONE;
  }

  // One conversion; nullopt when the owner refuses or does not answer in time.
  std::optional<std::pair<xcb_atom_t, std::string>> Convert(xcb_atom_t target) {
    xcb_convert_selection(c, w, clipboard, target, prop, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto deadline = Clock::now() + step;
    xcb_generic_event_t* e = WaitFor(c, deadline, [&](xcb_generic_event_t* ev) {
      return Type(ev) == XCB_SELECTION_NOTIFY &&
             reinterpret_cast<xcb_selection_notify_event_t*>(ev)->requestor == w;
    });
    if (!e) return std::nullopt;
    auto* sn = reinterpret_cast<xcb_selection_notify_event_t*>(e);
    // Read before the event is freed. A notice whose property is NONE is the owner's refusal.
    bool refused = sn->property == XCB_ATOM_NONE;
    std::free(e);
    if (refused) return std::nullopt;
    // The step limits the wait for each chunk, while the minute limits a whole INCR transfer whose
    // owner keeps sending slowly.
    return TakeProperty(c, w, prop, incr, Clock::now() + std::chrono::minutes(1), step);
  }

  // Atoms arrive as four-byte values: 10 bytes give 2 atoms and the rest is ignored. The result is
  // empty both when the owner refuses and when it lists nothing.
  std::vector<xcb_atom_t> Targets() {
    std::vector<xcb_atom_t> out;
    auto t = Convert(targets);
    if (!t) return out;
    size_t n = t->second.size() / 4;
    for (size_t i = 0; i < n && out.size() < X11Desk::kMaxTargets; ++i) {
      uint32_t a = 0;
      std::memcpy(&a, t->second.data() + i * 4, 4);
      if (a != XCB_ATOM_NONE) out.push_back(a);
    }
    return out;
  }

  std::vector<std::string> Names(const std::vector<xcb_atom_t>& atoms) {
    // The requests all go out before the first reply is awaited, so the whole list costs about one
    // round trip instead of one for each atom.
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    for (auto a : atoms) cookies.push_back(xcb_get_atom_name(c, a));
    std::vector<std::string> out;
    for (auto& ck : cookies) {
      Freed r(xcb_get_atom_name_reply(c, ck, nullptr));
      // A name that cannot be had becomes an empty string rather than being left out: Paste pairs
      // names and atoms by index.
      out.push_back(r ? std::string(xcb_get_atom_name_name(r.p),
                                    static_cast<size_t>(xcb_get_atom_name_name_length(r.p)))
                      : "");
    }
    return out;
  }
};

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  // A Latin-1 byte is its own code point, so 0xE9 becomes the two bytes C3 A9. The loop variable
  // is unsigned, since a negative char would turn into a wrong code point.
  for (unsigned char ch : s) base::AppendRune(out, ch);
  return out;
}

// One match among the offered types is enough, and the names are compared exactly. ReadClipboard
// calls this before it converts any content.
bool ConcealedOrTransient(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    const auto& c = handscore::ConcealedTypes();
    const auto& tr = handscore::TransientTypes();
    if (std::find(c.begin(), c.end(), t) != c.end() || std::find(tr.begin(), tr.end(), t) != tr.end())
      return true;
  }
  return false;
}

// Gives nullopt when the property is missing. When it exists with another type the server sends no
// value and the result is an empty string, so callers that need bytes must check the size. At most
// 65536 units of four bytes are read.
std::optional<std::string> Property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  Freed r(xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1 << 16), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                     static_cast<size_t>(xcb_get_property_value_length(r.p)));
}

bool HasWmState(xcb_connection_t* c, xcb_window_t w, xcb_atom_t wm_state) {
  // A length of 0 fetches no value; the type in the reply already tells whether the property
  // exists.
  Freed r(xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                                 nullptr));
  return r && r->type != XCB_ATOM_NONE;
}

// The client window inside a top-level frame: the frame itself or the first window below it that
// carries WM_STATE; the frame when none does (no window manager runs).
xcb_window_t ClientOf(xcb_connection_t* c, xcb_window_t frame) {
  xcb_atom_t wm_state = Atom(c, "WM_STATE");
  // Breadth first, so the match nearest the frame wins. The limit of 4096 windows bounds the round
  // trips, of which each window takes up to two.
  std::deque<xcb_window_t> queue{frame};
  int seen = 0;
  while (!queue.empty() && seen < 4096) {
    xcb_window_t w = queue.front();
    queue.pop_front();
    ++seen;
    if (HasWmState(c, w, wm_state)) return w;
    Freed r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    // A window may vanish during the search; its branch is then skipped.
    if (!r) continue;
    xcb_window_t* kids = xcb_query_tree_children(r.p);
    for (int i = 0; i < xcb_query_tree_children_length(r.p); ++i) queue.push_back(kids[i]);
  }
  return frame;
}

// The pixels of a drawable as RGB, in strips so that no reply grows past a few megabytes.
std::optional<Rgb> Capture(xcb_connection_t* c, xcb_drawable_t d, int w, int h) {
  Rgb out;
  out.width = w;
  out.height = h;
  out.px.resize(size_t(w) * size_t(h) * 3);
  // Rows that fit in 4 MiB at four bytes a pixel: a width of 1920 takes 7680 bytes a row and gives
  // strips of 546 rows, so a height of 1080 needs two. A very wide row still gets a strip of its
  // own.
  int rows = std::max(1, (4 << 20) / std::max(1, w * 4));
  for (int y = 0; y < h; y += rows) {
    int n = std::min(rows, h - y);
    Freed r(xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, 0, static_cast<int16_t>(y),
                                              static_cast<uint16_t>(w), static_cast<uint16_t>(n), ~0u),
                                nullptr));
    if (!r) return std::nullopt;
    if (r->depth != 24 && r->depth != 32) return std::nullopt;
    size_t len = static_cast<size_t>(xcb_get_image_data_length(r.p));
    // The copy below assumes four bytes a pixel. A server that packs depth 24 into three would
    // send less, and is refused here rather than read past the end.
    if (len < size_t(w) * size_t(n) * 4) return std::nullopt;
    const uint8_t* src = xcb_get_image_data(r.p);
    // Taken from the reply instead of w * 4, so that padding at the end of a row is stepped over.
    size_t stride = len / size_t(n);
    for (int row = 0; row < n; ++row) {
      const uint8_t* s = src + size_t(row) * stride;
      uint8_t* dst = &out.px[(size_t(y + row) * size_t(w)) * 3];
      for (int x = 0; x < w; ++x) {  // BGRx, the server's byte order being the usual little end
        dst[x * 3 + 0] = s[x * 4 + 2];
        dst[x * 3 + 1] = s[x * 4 + 1];
        dst[x * 3 + 2] = s[x * 4 + 0];
      }
    }
  }
  return out;
}

}  // namespace

X11Desk::X11Desk(X11Config cfg) : cfg_(std::move(cfg)) {}

X11Desk::~X11Desk() {
  if (main_) xcb_disconnect(main_);
}

// Connects on the first call, from whichever thread that is, and remembers a failure too: later
// calls return null without another try. The lock makes concurrent first calls share one
// connection, which the destructor closes.
xcb_connection_t* X11Desk::Main() {
  std::lock_guard lock(mu_);
  if (main_tried_) return main_;
  main_tried_ = true;
  if (cfg_.display.empty()) return nullptr;
  int n = 0;
  xcb_connection_t* c = xcb_connect(cfg_.display.c_str(), &n);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
  if (!it.data) {
    xcb_disconnect(c);
    return nullptr;
  }
  // This window stands as the owner of CLIPBOARD for as long as the connection lives.
  owner_window_ = xcb_generate_id(c);
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner_window_, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  main_ = c;
  return main_;
}

// Never returns. It is the place where conversions for the content set by Serve are answered, so
// it has to be running for a paste to deliver anything.
void X11Desk::Run() {
  xcb_connection_t* c = Main();
  if (!c) {
    // Without a display there is nothing to answer, yet returning would break the promise to the
    // caller that this call blocks.
    for (;;) ::pause();
  }
  xcb_atom_t clipboard = Atom(c, "CLIPBOARD");
  xcb_atom_t targets = Atom(c, "TARGETS");
  for (;;) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    if (!e) {
      // The display went away; the tools that need it answer as without one.
      for (;;) ::pause();
    }
    if (Type(e) == XCB_SELECTION_REQUEST) {
      auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
      xcb_selection_notify_event_t note{};
      note.response_type = XCB_SELECTION_NOTIFY;
      note.time = req->time;
      note.requestor = req->requestor;
      note.selection = req->selection;
      note.target = req->target;
      // NONE means a refusal and stays unless one of the branches below stores data. The requestor
      // gets an answer in both cases, as it would otherwise wait for its timeout.
      note.property = XCB_ATOM_NONE;
      // Older clients may leave the property out; the convention is then to use the target atom as
      // the property.
      xcb_atom_t prop = req->property == XCB_ATOM_NONE ? req->target : req->property;
      // Serve replaces served_ from other threads; the lock keeps the content whole while it is
      // copied into the request.
      std::lock_guard lock(mu_);
      if (serving_ && req->selection == clipboard) {
        if (req->target == targets) {
          // TARGETS is answered from the list rather than from stored data, so it is put in front
          // and skipped if the served list names it again.
          std::vector<xcb_atom_t> atoms{targets};
          for (const auto& t : served_.targets)
            if (t != "TARGETS") atoms.push_back(Atom(c, t.c_str()));
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32,
                              static_cast<uint32_t>(atoms.size()), atoms.data());
          note.property = prop;
        } else {
          std::string name = AtomName(c, req->target);
          auto it = served_.data.find(name);
          // What one request cannot carry is refused rather than sent: a request over the server's
          // limit would end this connection, and with it the clipboard the helper serves.
          size_t room = size_t(xcb_get_maximum_request_length(c)) * 4;
          if (it != served_.data.end() && it->second.size() + 64 <= room) {
            xcb_atom_t type = name == "STRING" || name == "TEXT" ? xcb_atom_t{XCB_ATOM_STRING} : req->target;
            // TEXT lets the owner choose the encoding, so the reply has to name the type really
            // sent; the other targets are answered with their own type.
            if (name == "TEXT") type = Atom(c, "UTF8_STRING");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, type, 8,
                                static_cast<uint32_t>(it->second.size()), it->second.data());
            note.property = prop;
          }
        }
      }
      xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
      xcb_flush(c);
    } else if (Type(e) == XCB_SELECTION_CLEAR) {
      // Another client took the clipboard: what the helper served is no longer asked for.
      std::lock_guard lock(mu_);
      // The content is dropped as well, so that replaced clipboard data does not stay in memory.
      serving_ = false;
      served_ = {};
    }
    std::free(e);
  }
}

// Makes content the clipboard. Calling it again while the helper owns the selection swaps the
// content without a clear event, because the owner window stays the same.
void X11Desk::Serve(ClipSnapshot content) {
  xcb_connection_t* c = Main();
  if (!c) return;
  {
    // The content is in place before ownership is claimed, so the first request to arrive already
    // finds it. The lock ends before the requests below, since Main takes the same mutex.
    std::lock_guard lock(mu_);
    served_ = std::move(content);
    serving_ = true;
  }
  xcb_set_selection_owner(c, owner_window_, Atom(c, "CLIPBOARD"), XCB_CURRENT_TIME);
  xcb_flush(c);
}

bool X11Desk::HasXTest(xcb_connection_t* c) {
  // The extension data is cached by the connection and belongs to it, so it is not freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  return ext && ext->present;
}

// Finds out by trying: a grab that succeeds shows that nobody held the keyboard, and it is given
// back at once. Already grabbed or frozen means that another client holds it; no reply counts as
// not held.
bool X11Desk::KeyboardHeld(xcb_connection_t* c) {
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  Freed r(xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
  if (!r) return false;
  if (r->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    return false;
  }
  return r->status == XCB_GRAB_STATUS_ALREADY_GRABBED || r->status == XCB_GRAB_STATUS_FROZEN;
}

std::optional<handscore::ClipItem> X11Desk::ReadClipboard() {
  Conn conn(cfg_.display);
  if (!conn) return std::nullopt;
  Reader r(conn, cfg_.convert_timeout);
  if (!r.Owned()) return std::nullopt;
  auto atoms = r.Targets();
  handscore::ClipItem item;
  // The types are filled in before the test for secrets, so a concealed item still returns its
  // list of types, without text.
  item.types = r.Names(atoms);
  if (ConcealedOrTransient(item.types)) return item;  // nothing of a secret is read
  xcb_atom_t utf8 = Atom(conn.c, "UTF8_STRING");
  bool has_utf8 = std::find(atoms.begin(), atoms.end(), utf8) != atoms.end();
  bool has_string = std::find(atoms.begin(), atoms.end(), XCB_ATOM_STRING) != atoms.end();
  if (atoms.empty()) has_utf8 = true;  // an owner that lists nothing may still convert
  // UTF-8 is preferred, and STRING is asked for only when UTF-8 is not offered. A refused
  // conversion leaves the text unset, but the item with its types is still returned.
  if (has_utf8) {
    if (auto got = r.Convert(utf8)) item.text = base::ToValidUtf8(got->second);
  } else if (has_string) {
    if (auto got = r.Convert(XCB_ATOM_STRING)) item.text = Latin1ToUtf8(got->second);
  }
  return item;
}

// Saves the clipboard, serves text in its place, sends Ctrl+V and puts the old content back after
// restore_after. If the helper itself owns the clipboard, Run answers the snapshot's conversions,
// so this must be called on another thread than Run's and without mu_ held.
PasteOutcome X11Desk::Paste(const std::string& text, std::chrono::milliseconds restore_after) {
  xcb_connection_t* c = Main();
  if (!c) return {false, "no_accessibility"};
  // The snapshot of what the clipboard offered before.
  ClipSnapshot before;
  {
    Conn conn(cfg_.display);
    if (conn) {
      Reader r(conn, cfg_.convert_timeout);
      if (r.Owned()) {
        auto atoms = r.Targets();
        auto names = r.Names(atoms);
        size_t total = 0;
        // One owner's answers get one conversion time in all, however many targets it offers.
        auto until = Clock::now() + cfg_.convert_timeout;
        for (size_t i = 0; i < atoms.size() && Clock::now() < until; ++i) {
          const std::string& n = names[i];
          // These targets are protocol requests, not formats of the content. DELETE and the two
          // INSERT ones have effects on the owner, so converting them for a snapshot would change
          // something.
          if (n.empty() || n == "TARGETS" || n == "MULTIPLE" || n == "TIMESTAMP" || n == "SAVE_TARGETS" ||
              n == "DELETE" || n == "INSERT_SELECTION" || n == "INSERT_PROPERTY")
            continue;
          auto got = r.Convert(atoms[i]);
          // The limit covers the sum of the formats. One that would exceed it is left out, while a
          // smaller one after it may still fit.
          if (!got || total + got->second.size() > kMaxTransfer) continue;
          total += got->second.size();
          before.targets.push_back(n);
          before.data[n] = std::move(got->second);
        }
      }
    }
  }
  ClipSnapshot mine;
  mine.targets = {"UTF8_STRING", "STRING", "TEXT"};
  // The same UTF-8 bytes are stored under the three names; Run picks the type that goes with each.
  for (const auto& t : mine.targets) mine.data[t] = text;
  Serve(std::move(mine));

  // Decided after Serve: when the key press is not sent, the text is on the clipboard already and
  // stays there.
  auto decision = handscore::DecidePaste(HasXTest(c), KeyboardHeld(c));
  if (!decision.fire) return {false, decision.reason};

  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
  xcb_keycode_t* ctrl = syms ? xcb_key_symbols_get_keycode(syms, XK_Control_L) : nullptr;
  xcb_keycode_t* v = syms ? xcb_key_symbols_get_keycode(syms, XK_v) : nullptr;
  // xcb returns lists of keycodes ended by 0, so a first entry of 0 means that the layout has no
  // such key.
  if (ctrl && v && ctrl[0] && v[0]) {
    xcb_window_t none = XCB_WINDOW_NONE;
    // Control has to be down before V and be released after it, or the target would see a plain V.
    xcb_test_fake_input(c, XCB_KEY_PRESS, ctrl[0], XCB_CURRENT_TIME, none, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_PRESS, v[0], XCB_CURRENT_TIME, none, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, v[0], XCB_CURRENT_TIME, none, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, ctrl[0], XCB_CURRENT_TIME, none, 0, 0, 0);
    xcb_flush(c);
  }
  std::free(ctrl);
  std::free(v);
  if (syms) xcb_key_symbols_free(syms);
  // With nothing saved there is nothing to restore, and the pasted text stays on the clipboard
  // without a wait.
  if (before.targets.empty()) return {true, ""};
  // The target fetches the text only after it has handled the keys; restored too soon, the
  // clipboard would give it the old content.
  std::this_thread::sleep_for(restore_after);
  Serve(std::move(before));
  return {true, ""};
}

PermissionState X11Desk::Permissions(bool request_accessibility) {
  PermissionState s;
  // Asked for before the state is read, so that the answer reflects the request.
  if (request_accessibility) EnableAccessibility();
  s.accessibility = AccessibilityEnabled();
  Conn conn(cfg_.display);
  // Without a display both X11 fields keep their defaults.
  if (conn) {
    s.post_event = HasXTest(conn.c);
    s.secure_input = KeyboardHeld(conn.c);
  }
  return s;
}

tl::expected<std::optional<Shot>, ToolError> X11Desk::Pick(int max_edge) {
  auto failed = [] { return handscore::Refuse("capture_failed", "the window could not be captured"); };
  // The exchange lets one caller in and refuses the rest at once instead of queueing them.
  if (busy_.exchange(true)) return handscore::Refuse("busy", "a look is already open");
  // Built only after the exchange has succeeded: a refused call must not clear the flag of the
  // look that is open. It resets the flag on each return below.
  struct Clear {
    std::atomic<bool>& b;
    ~Clear() { b = false; }
  } clear{busy_};
  Conn conn(cfg_.display);
  if (!conn) return failed();
  xcb_connection_t* c = conn.c;
  xcb_window_t root = conn.screen->root;

  // A crosshair from the cursor font.
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(c);
  constexpr uint16_t kCrosshair = 34;
  // In the cursor font the mask of a shape follows it, hence glyph 34 with mask 35. The colours
  // are a black shape with a white edge.
  xcb_create_glyph_cursor(c, cursor, font, font, kCrosshair, kCrosshair + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  // Another client may hold the pointer for a moment (a menu closing): two seconds to let it go.
  bool grabbed = false;
  for (int i = 0; i < 100 && !grabbed; ++i) {
    Freed pg(xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                         XCB_WINDOW_NONE, cursor, XCB_CURRENT_TIME),
        nullptr));
    if (!pg) break;
    grabbed = pg->status == XCB_GRAB_STATUS_SUCCESS;
    // Only a pointer held by another client is worth another try; the other statuses end the loop.
    // 100 tries 20 ms apart make up the two seconds.
    if (!grabbed && pg->status != XCB_GRAB_STATUS_ALREADY_GRABBED) break;
    if (!grabbed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!grabbed) {
    xcb_free_cursor(c, cursor);
    xcb_close_font(c, font);
    return failed();
  }
  // The grab brings Escape here whichever window has the focus. Its status is not looked at:
  // without it the mouse can still pick or cancel.
  Freed kg(xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
  xcb_flush(c);

  xcb_window_t picked = XCB_WINDOW_NONE;
  bool cancelled = false;
  xcb_generic_event_t* e = WaitFor(c, Clock::now() + cfg_.picker_timeout, [&](xcb_generic_event_t* ev) {
    if (Type(ev) == XCB_BUTTON_PRESS) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
      if (b->detail == 1) {
        // The event is reported relative to the root, so child is the top-level window under the
        // pointer, which is the frame where a window manager adds one.
        picked = b->child;
        if (picked == XCB_WINDOW_NONE) return false;  // the bare root: keep waiting
        return true;
      }
      if (b->detail == 3) return cancelled = true;
      return false;
    }
    if (Type(ev) == XCB_KEY_PRESS && syms) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      // Column 0 is the unshifted symbol of the key, so modifiers held down do not matter.
      if (xcb_key_symbols_get_keysym(syms, k->detail, 0) == XK_Escape) return cancelled = true;
    }
    return false;
  });
  if (syms) xcb_key_symbols_free(syms);
  // The grabs are given up on success, cancel and timeout alike, and flushed before the slower
  // capture, so that the user has the pointer and keyboard back at once.
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_free_cursor(c, cursor);
  xcb_close_font(c, font);
  xcb_flush(c);
  if (!e) {
    if (xcb_connection_has_error(c)) return failed();
    return handscore::Refuse("picker_timeout", "the window picker was left open");
  }
  std::free(e);
  // An empty optional is the user's own cancel, which callers can tell apart from the refusals
  // above.
  if (cancelled) return std::optional<Shot>();

  // Two windows are in play from here on: size and pixels come from picked, the frame, while
  // process, class and title are read from client, where programs set them.
  xcb_window_t client = ClientOf(c, picked);
  Freed geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, picked), nullptr));
  if (!geo || geo->width == 0 || geo->height == 0) return failed();
  if (geo->width > kMaxWindowSide || geo->height > kMaxWindowSide) return failed();
  int w = geo->width, h = geo->height;

  // The window's own pixmap when a compositor keeps one (obscured parts included), else the
  // window's pixels on the screen.
  std::optional<Rgb> pixels;
  const xcb_query_extension_reply_t* comp = xcb_get_extension_data(c, &xcb_composite_id);
  if (comp && comp->present) {
    xcb_pixmap_t pix = xcb_generate_id(c);
    // Fails when the window is not redirected to a pixmap. The checked form hands that error to
    // xcb_request_check instead of the event queue.
    xcb_void_cookie_t ck = xcb_composite_name_window_pixmap_checked(c, picked, pix);
    if (xcb_generic_error_t* err = xcb_request_check(c, ck)) {
      std::free(err);
    } else {
      pixels = Capture(c, pix, w, h);
      xcb_free_pixmap(c, pix);
    }
  }
  // Also reached when the pixmap was named but could not be read.
  if (!pixels) pixels = Capture(c, picked, w, h);
  if (!pixels) return failed();

  Shot shot;
  // The kept picture may be twice as large as max_edge: with max_edge 1000, a window of 4000x2000
  // is stored as 2000x1000.
  int limit = 2 * max_edge;
  if (std::max(w, h) > limit) {
    auto [sw, sh] = FitSize(w, h, limit);
    shot.picture = Resize(*pixels, sw, sh);
  } else {
    shot.picture = std::move(*pixels);
  }
  shot.window = client;
  // The property is set by the program itself, so it may be missing or too short; the pid then
  // keeps its default.
  if (auto pid = Property(c, client, Atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL); pid && pid->size() >= 4) {
    uint32_t v = 0;
    std::memcpy(&v, pid->data(), 4);
    shot.pid = static_cast<int32_t>(v);
  }
  if (auto cls = Property(c, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    // WM_CLASS holds two strings, each ended by a zero: the instance, then the class. From
    // "term\0Term\0" the part after the first zero is taken and cut at the next, which gives
    // "Term".
    size_t nul = cls->find('\0');
    if (nul != std::string::npos) {
      std::string klass = cls->substr(nul + 1);
      if (size_t end = klass.find('\0'); end != std::string::npos) klass.resize(end);
      if (!klass.empty()) shot.app = base::ToValidUtf8(klass);
    }
  }
  if (auto name = Property(c, client, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"))) {
    shot.title = base::ToValidUtf8(*name);
  } else if (auto old = Property(c, client, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) {
    shot.title = Latin1ToUtf8(*old);
  }
  return std::optional<Shot>(std::move(shot));
}

}  // namespace quiv::handsos
