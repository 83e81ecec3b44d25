/*
 * Streams a session's terminal output to phones and falls back to whole screens when output is
 * lost. Open files a view, subscribes it and answers with a screen; after that Feed gathers raw
 * chunks, a timer runs Flush, and Flush cleans, cuts, numbers and sends them. Ack moves the window
 * forward and, once a flooded view is fully acknowledged, sends the screen that restarts the flow.
 * Wheel and Resize fit the pane to the phone, and every way of ending a view goes through Drop,
 * which undoes that fit.
 */
#include "internal/families/workbench/wblive.h"

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/consent/sanitize.h"

namespace quiv::families {

// ch, sid and key are set before the view is filed and never change afterwards, so they are read
// without a lock.
struct PhoneLives::View {
  Phone ch;
  std::string sid;
  std::string key;
  std::mutex send_mu;  // the view's frames, one sender at a time; taken before mu
  std::mutex mu;       // every field below
  std::function<void()> cancel;
  std::string buf;
  std::shared_ptr<clock::Timer> timer;
  // Number of the last frame made. It carries on across a resync and a recovery screen, and acked
  // never passes it.
  uint64_t seq = 0;
  uint64_t acked = 0;
  bool flooded = false;
  // Set while a screen is being taken: Flush leaves the buffer alone, and Ack starts no second
  // recovery.
  bool hold = false;
  bool wheel = false;
  int prev_cols = 0;
  int prev_rows = 0;
  bool done = false;
};

namespace {

constexpr const char* kNotFound = "not_found";

// The end of the longest prefix of at most max bytes that does not split a UTF-8 sequence; a text
// that is not UTF-8 there is cut at max.
size_t CutAt(std::string_view s, size_t from, size_t max) {
  // With max 40960 and a three-byte character at 40959 to 40961, end starts at 40960 on a
  // continuation byte and steps back to 40959, so the next piece begins with the whole character.
  size_t end = std::min(s.size(), from + max);
  if (end == s.size()) return end;
  size_t back = end;
  // At most three continuation bytes lead back to the start of the sequence cut.
  for (int i = 0; i < 3 && back > from && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80; ++i) --back;
  return back > from ? back : end;
}

}  // namespace

std::string LiveScreenCut(std::string text) {
  if (text.size() <= kLiveScreenCap) return text;
  std::string_view tail(text);
  // A text of 50000 bytes loses its first 848 here, and then the rest of the line it landed in.
  tail.remove_prefix(text.size() - kLiveScreenCap);
  // Start on a whole line when one begins inside the tail.
  if (auto nl = tail.find('\n'); nl != std::string_view::npos && nl + 1 < tail.size())
    tail.remove_prefix(nl + 1);
  std::string out;
  out.reserve(tail.size());
  // Without a line feed to start from, the tail can begin inside a character; those stray bytes
  // are dropped here.
  for (size_t i = 0, len = 1; i < tail.size(); i += len) {
    int r = base::DecodeRune(tail, i, len);
    if (r >= 0) out.append(tail.substr(i, len));
  }
  return out;
}

PhoneLives::PhoneLives(LiveConfig cfg) : cfg_(std::move(cfg)) {}

std::string PhoneLives::Key(const Phone& phone, const std::string& sid) {
  return phone->DeviceID() + "/" + sid;
}

bool PhoneLives::Same(const Phone& a, const Phone& b) const {
  if (cfg_.same) return cfg_.same(a, b);
  return a == b;
}

std::string PhoneLives::Clean(std::string_view text) const {
  if (cfg_.sanitize) return cfg_.sanitize(text);
  return consent::Sanitize(text).first;
}

std::shared_ptr<PhoneLives::View> PhoneLives::Find(const Phone& phone, const std::string& sid) {
  std::lock_guard l(mu_);
  auto it = views_.find(Key(phone, sid));
  return it == views_.end() ? nullptr : it->second;
}

size_t PhoneLives::Views() {
  std::lock_guard l(mu_);
  return views_.size();
}

std::optional<PhoneLives::Figures> PhoneLives::FiguresOf(const std::string& device, const std::string& sid) {
  std::shared_ptr<View> v;
  {
    std::lock_guard l(mu_);
    // Must build the same string as Key, which needs a phone rather than a bare device id.
    auto it = views_.find(device + "/" + sid);
    if (it == views_.end()) return std::nullopt;
    v = it->second;
  }
  std::lock_guard l(v->mu);
  return Figures{v->seq, v->acked, v->buf.size(), v->flooded, v->wheel};
}

base::Result<PhoneLives::Screen> PhoneLives::Snap(const std::string& sid) {
  auto size = cfg_.pane_size(sid);
  if (!size) return base::Fail(size.error());
  auto text = cfg_.screen(sid);
  if (!text) return base::Fail(text.error());
  // Made safe first, over the whole screen, then cut: a redaction marker never leaves the cap.
  return Screen{size->first, size->second, LiveScreenCut(Clean(*text))};
}

void PhoneLives::Drop(const std::shared_ptr<View>& v) {
  {
    std::lock_guard l(mu_);
    auto it = views_.find(v->key);
    // The slot may already hold a newer view under the same key; only this very view is removed.
    if (it != views_.end() && it->second == v) views_.erase(it);
  }
  std::function<void()> cancel;
  bool wheel = false;
  int cols = 0, rows = 0;
  {
    std::lock_guard l(v->mu);
    // Makes Drop safe to repeat: a second caller neither cancels nor resizes again. Feed and Flush
    // also stop on done.
    if (v->done) return;
    v->done = true;
    if (v->timer) v->timer->Stop();
    v->timer.reset();
    v->buf.clear();
    v->buf.shrink_to_fit();
    // Moved out so that it runs after mu is released; Feed, the subscription's callback, takes mu
    // itself.
    cancel = std::move(v->cancel);
    wheel = v->wheel;
    cols = v->prev_cols;
    rows = v->prev_rows;
  }
  if (cancel) cancel();
  // The pane gets back the size it had before the phone fitted it.
  if (wheel && cols > 0 && rows > 0) (void)cfg_.resize(v->sid, cols, rows);
}

void PhoneLives::Open(const Phone& phone, const LiveReq& req, bool resync) {
  if (req.sid.empty() || !cfg_.open_ok(req.sid)) return cfg_.fail(phone, req.id, kNotFound);
  const std::string key = Key(phone, req.sid);
  std::shared_ptr<View> old, v;
  {
    std::lock_guard l(mu_);
    auto it = views_.find(key);
    if (it != views_.end()) {
      // A resync from the channel that opened the view keeps it and its subscription.
      if (resync && Same(it->second->ch, phone)) {
        v = it->second;
      } else {
        old = it->second;
      }
    }
  }
  if (old) Drop(old);
  if (!v) {
    v = std::make_shared<View>();
    v->ch = phone;
    v->sid = req.sid;
    v->key = key;
    std::shared_ptr<View> displaced;
    {
      std::lock_guard l(mu_);
      // Filed before subscribing, so an EndSession or another Open that arrives meanwhile can find
      // the view and drop it.
      auto& slot = views_[key];
      displaced = slot;
      slot = v;
    }
    // Another open of the same device and session got in between: the later one wins.
    if (displaced) Drop(displaced);
    // The callback holds weak pointers because the view keeps the subscription's cancel; it must
    // not keep a dropped view or the whole object alive.
    std::weak_ptr<PhoneLives> weak = weak_from_this();
    std::weak_ptr<View> wv = v;
    auto sub = cfg_.subscribe(req.sid, [weak, wv](std::string_view chunk) {
      auto self = weak.lock();
      auto view = wv.lock();
      if (self && view) self->Feed(view, chunk);
    });
    if (!sub) {
      Drop(v);
      return cfg_.fail(phone, req.id, kNotFound);
    }
    bool ended = false;
    {
      std::lock_guard l(v->mu);
      // Drop may have run before cancel was stored and so had nothing to call. In that case the
      // subscription is ended here instead.
      if (v->done) {
        ended = true;
      } else {
        v->cancel = std::move(*sub);
      }
    }
    if (ended) {
      (*sub)();
      return cfg_.fail(phone, req.id, kNotFound);
    }
  }
  {
    std::lock_guard l(v->mu);
    v->hold = true;
  }
  auto screen = Snap(req.sid);
  std::lock_guard s(v->send_mu);
  nlohmann::json result;
  {
    std::lock_guard l(v->mu);
    v->hold = false;
    if (screen && !v->done) {
      v->buf.clear();
      v->flooded = false;
      // Writes off the frames still unacknowledged. With seq 70 and acked 6 the window was full;
      // now both are 70, the next frame is 71 and 64 more may go.
      v->acked = v->seq;
      result = {{"cols", screen->cols},
                {"rows", screen->rows},
                {"seq", v->seq},
                {"ansi", std::move(screen->ansi)},
                {"wheel", v->wheel}};
    }
  }
  // Still null when the screen could not be taken or the view ended meanwhile.
  if (result.is_null()) {
    Drop(v);
    return cfg_.fail(phone, req.id, kNotFound);
  }
  // Under send_mu: no output frame of the view goes before its answer.
  cfg_.reply(phone, req.id, result);
}

void PhoneLives::Feed(const std::shared_ptr<View>& v, std::string_view chunk) {
  std::lock_guard l(v->mu);
  if (v->done || v->flooded) return;
  v->buf.append(chunk);
  if (v->buf.size() > kLiveBuffer) {
    // The phone cannot keep up: drop what waits rather than grow; a screen catches it up later.
    v->buf.clear();
    v->buf.shrink_to_fit();
    v->flooded = true;
    return;
  }
  // The first chunk starts the window and later ones join it, so a steady stream cannot keep
  // pushing the flush back.
  if (v->timer) return;
  std::weak_ptr<PhoneLives> weak = weak_from_this();
  std::weak_ptr<View> wv = v;
  v->timer = cfg_.clock->AfterFunc(kLiveCoalesce, [weak, wv] {
    auto self = weak.lock();
    auto view = wv.lock();
    if (self && view) self->Flush(view);
  });
}

void PhoneLives::Flush(const std::shared_ptr<View>& v) {
  // Held until the last send, so frames leave in the order they were numbered even if two flushes
  // overlap.
  std::lock_guard s(v->send_mu);
  std::string bytes;
  {
    std::lock_guard l(v->mu);
    // Cleared before any return, or Feed would see a pending timer and never start another.
    v->timer.reset();
    if (v->hold) return;  // a screen is being taken; the output waits for it
    bytes.swap(v->buf);
    if (v->done || v->flooded || bytes.empty()) return;
  }
  if (!v->ch->Ready() || !cfg_.read_gate(v->ch)) {
    // Nothing is queued for a phone that cannot take it now; it catches up with a screen.
    std::lock_guard l(v->mu);
    v->flooded = true;
    return;
  }
  // The whole window is cleaned before it is cut, so a frame boundary cannot split something the
  // cleaning would have caught within it.
  const std::string text = Clean(bytes);
  bytes.clear();
  std::vector<nlohmann::json> frames;
  {
    std::lock_guard l(v->mu);
    // mu was free during the cleaning, so the view may have ended since the first check.
    if (v->done) return;
    for (size_t at = 0; at < text.size();) {
      // With acked 10 and seq 74 there are 64 in flight: the frames already made still go out, and
      // the rest of the text is dropped.
      if (v->seq - v->acked >= kLiveInFlight) {
        v->flooded = true;
        break;
      }
      // 100000 bytes of plain ASCII become frames of 40960, 40960 and 18080 bytes.
      size_t end = CutAt(text, at, kLiveChunk);
      ++v->seq;
      frames.push_back({{"t", "wb.live.out"},
                        {"sid", v->sid},
                        {"seq", v->seq},
                        {"b64", base::Base64StdEncode(std::string_view(text).substr(at, end - at))}});
      at = end;
    }
  }
  for (const auto& f : frames) cfg_.send(v->ch, f);
}

void PhoneLives::Ack(const Phone& phone, const LiveReq& req) {
  auto v = Find(phone, req.sid);
  if (!v) return;
  {
    std::lock_guard l(v->mu);
    // Takes only numbers that move forward and were really sent: with acked 10 and seq 20, 15
    // counts while 8 and 25 are ignored. The test for a positive value comes before the cast,
    // which would turn a negative one into a huge number.
    if (req.upto > 0 && static_cast<uint64_t>(req.upto) > v->acked &&
        static_cast<uint64_t>(req.upto) <= v->seq)
      v->acked = static_cast<uint64_t>(req.upto);
    // Reached even when the number was a repeat, so a phone can retry a recovery by acknowledging
    // the last frame again.
    if (!v->flooded || v->hold || v->done || v->acked != v->seq) return;
    v->hold = true;
  }
  if (!cfg_.read_gate(v->ch)) {
    // Stays flooded; a later acknowledgement tries again.
    std::lock_guard l(v->mu);
    v->hold = false;
    return;
  }
  auto screen = Snap(v->sid);
  std::lock_guard s(v->send_mu);
  nlohmann::json frame;
  {
    std::lock_guard l(v->mu);
    v->hold = false;
    if (!screen || v->done) return;
    v->flooded = false;
    v->buf.clear();
    // The screen carries the current seq and does not use up a number, so acked still equals seq
    // and the full window is open again.
    frame = {{"t", "wb.live.snap"},  {"sid", v->sid},        {"seq", v->seq},
             {"cols", screen->cols}, {"rows", screen->rows}, {"ansi", std::move(screen->ansi)},
             {"why", "flood"}};
  }
  cfg_.send(v->ch, frame);
}

void PhoneLives::Wheel(const Phone& phone, const LiveReq& req) {
  auto v = Find(phone, req.sid);
  if (!v) return cfg_.fail(phone, req.id, kNotFound);
  bool wheel;
  int prev_cols, prev_rows;
  {
    std::lock_guard l(v->mu);
    wheel = v->wheel;
    prev_cols = v->prev_cols;
    prev_rows = v->prev_rows;
  }
  if (req.on) {
    // Only the first switch-on records the size. A 120x40 pane fitted to 50x30 and then to 60x30
    // still goes back to 120x40.
    if (!wheel) {
      if (auto size = cfg_.pane_size(v->sid)) {
        prev_cols = size->first;
        prev_rows = size->second;
      }
    }
    // Without a positive size the phone takes the wheel and the pane stays as it is.
    if (req.cols > 0 && req.rows > 0) {
      if (req.cols > 500 || req.rows > 300 ||
          !cfg_.resize(v->sid, static_cast<int>(req.cols), static_cast<int>(req.rows)))
        return cfg_.fail(phone, req.id, "bad_input");
    }
  } else if (wheel && prev_cols > 0 && prev_rows > 0) {
    (void)cfg_.resize(v->sid, prev_cols, prev_rows);
  }
  // Read back after the resize, so the answer gives the pane's actual size rather than the one
  // asked for.
  auto size = cfg_.pane_size(v->sid);
  if (!size) return cfg_.fail(phone, req.id, kNotFound);
  {
    std::lock_guard l(v->mu);
    v->wheel = req.on;
    v->prev_cols = prev_cols;
    v->prev_rows = prev_rows;
  }
  cfg_.reply(phone, req.id, {{"cols", size->first}, {"rows", size->second}, {"wheel", req.on}});
}

void PhoneLives::Resize(const Phone& phone, const LiveReq& req) {
  auto v = Find(phone, req.sid);
  if (!v) return cfg_.fail(phone, req.id, kNotFound);
  bool wheel;
  {
    std::lock_guard l(v->mu);
    wheel = v->wheel;
  }
  if (!wheel) return cfg_.fail(phone, req.id, "invalid_state");
  // The limits are tested before the narrowing casts. The size saved by Wheel is left alone, so
  // the pane can still be restored.
  if (req.cols < 2 || req.cols > 500 || req.rows < 1 || req.rows > 300 ||
      !cfg_.resize(v->sid, static_cast<int>(req.cols), static_cast<int>(req.rows)))
    return cfg_.fail(phone, req.id, "bad_input");
  auto size = cfg_.pane_size(v->sid);
  if (!size) return cfg_.fail(phone, req.id, kNotFound);
  cfg_.reply(phone, req.id, {{"cols", size->first}, {"rows", size->second}});
}

void PhoneLives::Close(const Phone& phone, const LiveReq& req) {
  if (auto v = Find(phone, req.sid)) Drop(v);
  // Success even when there was no view, so closing twice does no harm.
  cfg_.reply(phone, req.id, nlohmann::json::object());
}

void PhoneLives::EndSession(const std::string& sid, const std::string& reason) {
  // Gathered first and ended afterwards, because Drop locks mu_ itself and erases from the map
  // being walked.
  std::vector<std::shared_ptr<View>> ending;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, v] : views_)
      if (v->sid == sid) ending.push_back(v);
  }
  for (const auto& v : ending) {
    Drop(v);
    // After any frame already on its way: the end is the view's last word.
    std::lock_guard s(v->send_mu);
    if (v->ch->Ready()) cfg_.send(v->ch, {{"t", "wb.live.end"}, {"sid", sid}, {"reason", reason}});
  }
}

// Matches on the channel, not the device: a view that the same device has since reopened on
// another channel stays.
void PhoneLives::DropChannel(const Phone& phone) {
  std::vector<std::shared_ptr<View>> ending;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, v] : views_)
      if (Same(v->ch, phone)) ending.push_back(v);
  }
  for (const auto& v : ending) Drop(v);
}

void PhoneLives::EndAll() {
  std::vector<std::shared_ptr<View>> ending;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, v] : views_) ending.push_back(v);
  }
  for (const auto& v : ending) Drop(v);
}

}  // namespace quiv::families
