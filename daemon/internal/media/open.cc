// Opening received media into memory and reading it back in windows.
#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/clock/executor.h"
#include "internal/envelope/media.h"
#include "internal/envelope/ss1.h"
#include "internal/keys/primitives.h"
#include "internal/media/engine.h"
#include "internal/media/engine_internal.h"
#include "internal/media/sniff.h"
#include "internal/rpc/error.h"

namespace quiv::media {
namespace {

// Turns a media id into bytes held in memory and serves them in windows. Open answers from held_
// when it can; otherwise it joins or starts one fetch per id and waits on cv_ for a limited time.
// RunFetch works on the executor, downloads without the lock, then stores the result in held_ or
// records an error for the waiters. Read never fetches, so a successful Open or an upload has to
// come first, and Close lets go of the item. mu_ guards the maps, the byte total and the download
// count, and epoch_ tells a fetch that the key state changed under it.
constexpr auto kFetchLimit = std::chrono::seconds(300);

// Cuts the parameters off a content type and lowers its case: "Video/MP4 ; codecs=x" becomes
// "video/mp4". Without a semicolon the whole text is kept, less any blanks at its end.
std::string BareMime(std::string_view m) {
  const auto semi = m.find(';');
  std::string_view t = m.substr(0, semi);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return AsciiLower(t);
}

// Opens a sealed object as its bytes arrive, a chunk at a time, into a buffer of its declared size:
// the ciphertext is never held whole. The checks are the whole-object opener's.
class SealedIntake final : public Intake {
 public:
  explicit SealedIntake(const envelope::MediaObject& obj) : obj_(obj) {}
  base::Status Take(std::string_view piece) override {
    if (auto st = Start(); !st) return st;
    // Counted before buffering, so an object longer than csize is refused without keeping the
    // surplus. The cast is sound because Start has refused a negative csize.
    got_ += piece.size();
    if (got_ > static_cast<uint64_t>(obj_.csize))
      return envelope::Refuse(envelope::kMalformed, "the object is not csize bytes");
    pending_.append(piece);
    return Drain(false);
  }
  base::Result<keys::SecureBytes> Finish() override {
    // Repeated here for a body that brought no bytes: Take may not have run, and the key and sizes
    // must still be checked.
    if (auto st = Start(); !st) return base::Fail(st.error());
    if (got_ != static_cast<uint64_t>(obj_.csize))
      return envelope::Refuse(envelope::kMalformed, "the object is not csize bytes");
    if (auto st = Drain(true); !st) return base::Fail(st.error());
    if (auto st = reader_.Finish(); !st) return base::Fail(st.error());
    // The right number of ciphertext bytes can still open to fewer plaintext bytes than declared.
    // Refusing here keeps a buffer with an unwritten tail from being handed out.
    if (written_ != out_.size())
      return envelope::Refuse(envelope::kMalformed, "the object opened to another size than size");
    // Moves the buffer out, so Finish can succeed only once for an intake.
    return std::move(out_);
  }

 private:
  // Runs its checks on first use, since a constructor could not return the refusal. The sizes are
  // tested before the cast to size_t, where a negative one would ask for an enormous buffer.
  // started_ is set last, so a failed start fails again on the next call.
  base::Status Start() {
    if (started_) return {};
    auto key = keys::DecodeB64Secret(obj_.media_key);
    if (!key || key->size() != envelope::kSS1KeySize)
      return envelope::Refuse(envelope::kMalformed, "media_key");
    if (obj_.csize < 0 || obj_.size < 0) return envelope::Refuse(envelope::kMalformed, "the object's sizes");
    key_ = std::move(*key);
    out_ = keys::SecureBytes::Bulk(static_cast<size_t>(obj_.size));
    started_ = true;
    return {};
  }
  // Opens every whole chunk held; at the end also the short last one.
  base::Status Drain(bool end) {
    // The stream header must be complete before a chunk can be opened. With too few bytes the call
    // waits for the next piece, or refuses the object if the body has ended.
    if (!begun_) {
      if (pending_.size() - at_ < envelope::kSS1HeaderSize) {
        if (end) return envelope::Refuse(envelope::kShort);
        return {};
      }
      if (auto st =
              reader_.Begin(key_.view(), std::string_view(pending_).substr(at_, envelope::kSS1HeaderSize));
          !st)
        return st;
      at_ += envelope::kSS1HeaderSize;
      begun_ = true;
    }
    // A full chunk is opened only once a byte after it has come (or the body ended), since the last
    // chunk may itself be full.
    while (pending_.size() - at_ > envelope::kSS1MaxChunk || (end && pending_.size() > at_)) {
      // Takes a full chunk, or at the end whatever is left. A remainder smaller than the per-chunk
      // overhead cannot be a chunk at all.
      const size_t n = std::min(envelope::kSS1MaxChunk, pending_.size() - at_);
      if (n < envelope::kSS1Overhead) return envelope::Refuse(envelope::kShort);
      // Must come before Pull, which writes straight into out_. With 100 bytes of room and an
      // overhead of 17, a 118-byte chunk would open to 101 bytes and is refused.
      if (n - envelope::kSS1Overhead > out_.size() - written_)
        return envelope::Refuse(envelope::kMalformed, "the object opened to another size than size");
      auto opened = reader_.Pull(std::string_view(pending_).substr(at_, n), out_.data() + written_);
      if (!opened) return base::Fail(opened.error());
      written_ += *opened;
      at_ += n;
    }
    // Opened bytes are erased only once they fill at least half the buffer, so no erase moves more
    // bytes than it frees. With 100 bytes held, at_ 60 moves the last 40 down; at_ 40 waits.
    if (at_ > 0 && at_ * 2 >= pending_.size()) {
      pending_.erase(0, at_);
      at_ = 0;
    }
    return {};
  }

  // A reference: the object must outlive the intake. Download keeps to this by making the intake
  // on its stack from the item it was given.
  const envelope::MediaObject& obj_;
  bool started_ = false, begun_ = false;
  keys::SecureBytes key_;
  keys::SecureBytes out_;
  envelope::SS1Reader reader_;
  std::string pending_;  // ciphertext not opened yet, from at_
  size_t at_ = 0;
  uint64_t got_ = 0;
  size_t written_ = 0;
};

}  // namespace

// Decides a type mainly from the bytes. The declared type counts only where they say too little:
// for an image not recognised as one, and for audio in an MP4 or unknown container. Audio seen as
// "video/mp4" with no declared audio type becomes "audio/mp4".
std::string Sniff(std::string_view typ, std::string_view declared, std::string_view bytes) {
  const std::string detected = SniffMime(bytes);
  const std::string decl = SafeMime(BareMime(declared));
  if (typ == "image" && !HasPrefix(detected, "image/") && HasPrefix(decl, "image/")) return decl;
  if (typ == "video" && (detected == kOctet || detected == "video/mp4")) {
    std::string brand = VideoBrandMime(bytes);
    if (!brand.empty()) return brand;
  }
  if (typ == "audio" && (detected == "video/mp4" || detected == kOctet)) {
    return HasPrefix(decl, "audio/") ? decl : "audio/mp4";
  }
  return detected;
}

// Tells whether the described type is a narrower name for what sniffing can only name broadly. An
// officedocument type fits "application/zip", but "image/png" does not. A specific finding such as
// "image/png" is never overridden, and RunFetch then keeps the sniffed type.
bool DeclaredFits(std::string_view described, std::string_view sniffed) {
  if (sniffed == "text/plain") {
    return (described.size() > 4 && HasPrefix(described, "text/")) || described == "application/json" ||
           described == "application/rtf";
  }
  if (sniffed == "application/zip") {
    return described.find("officedocument") != std::string_view::npos ||
           described.find("apple.") != std::string_view::npos || described == "application/epub+zip" ||
           described == "application/zip";
  }
  if (sniffed == kOctet) return !described.empty() && described != kOctet;
  return false;
}

// Looks for held bytes first, through an alias and then by the id itself, and only then for a
// record's item. The pointers lead into the engine's maps, so they may be used only while mu_
// stays held. An alias whose target is no longer held falls through to the other lookups.
Engine::Resolved Engine::ResolveLocked(const std::string& id) {
  Resolved r;
  if (auto a = alias_.find(id); a != alias_.end()) {
    if (auto h = held_.find(a->second); h != held_.end()) {
      r.held = &h->second;
      return r;
    }
  }
  if (auto h = held_.find(id); h != held_.end()) {
    r.held = &h->second;
    return r;
  }
  const auto c1 = id.find(':');
  if (c1 == std::string::npos) return r;
  const auto c2 = id.find(':', c1 + 1);
  // A record id has exactly two colons. "dm:x:3" is item 3 of record "dm:x", and "dm:x:p3" is the
  // poster kept under index 3.
  if (c2 == std::string::npos || id.find(':', c2 + 1) != std::string::npos) return r;
  const std::string scope = id.substr(0, c1);
  if (scope != "dm" && scope != "ch") return r;
  auto rec = recs_.find(id.substr(0, c2));
  if (rec == recs_.end()) return r;
  std::string_view idx = std::string_view(id).substr(c2 + 1);
  bool poster = false;
  if (!idx.empty() && idx.front() == 'p') {
    poster = true;
    idx.remove_prefix(1);
  }
  // At most four digits, so stoul cannot throw and the index stays at 9999 or below.
  if (idx.empty() || idx.size() > 4 || idx.find_first_not_of("0123456789") != std::string_view::npos)
    return r;
  const size_t i = std::stoul(std::string(idx));
  if (poster) {
    auto p = rec->second.posters.find(i);
    if (p == rec->second.posters.end()) return r;
    r.rec = &rec->second;
    r.item = &p->second;
  } else {
    if (i >= rec->second.items.size()) return r;
    r.rec = &rec->second;
    r.item = &rec->second.items[i];
  }
  return r;
}

// Gives the caller's reservation back before asking for room, or the item would be counted twice:
// with 90 in total_, 60 of it reserved, a 60-byte item needs 90, not 150. Zeroing reserved stops
// RunFetch from subtracting it again. An item over kMaxItem returns early with the reservation
// still standing, for RunFetch to return.
bool Engine::FitsLocked(int64_t length, int64_t& reserved) {
  if (length > kMaxItem) return false;
  if (reserved > 0) {
    total_ -= reserved;
    reserved = 0;
  }
  return RoomForLocked(length);
}

// Registers the fetch at once, even if it has to queue, so later opens of the id join it. The task
// holds the engine weakly and takes the context and epoch of this moment; one that queues through
// a key change therefore ends as key_locked.
void Engine::StartFetchLocked(const std::string& id, std::shared_ptr<Fetch> f, std::shared_ptr<Item> item) {
  fetches_[id] = f;
  std::weak_ptr<Engine> weak = weak_from_this();
  auto task = [weak, id, f, item, ctx = ctx_, epoch = epoch_] {
    if (auto self = weak.lock()) self->RunFetch(id, f, item, ctx, epoch);
  };
  if (downloads_ < kMaxDownloads) {
    ++downloads_;
    cfg_.executor->Post(std::move(task));
  } else {
    waiting_.push_back(std::move(task));
  }
}

base::Result<OpenResult> Engine::Open(const base::Context& ctx, const std::string& media_id) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  std::shared_ptr<Fetch> f;
  nodeapi::MediaRef described;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(*mu_);
    epoch = epoch_;
    Resolved r = ResolveLocked(media_id);
    if (r.held) {
      r.held->at = cfg_.clock->Now();
      OpenResult out;
      out.media = r.held->ref;
      // The held ref may carry another id when an alias led here; the caller gets back the id it
      // asked with.
      out.media.media_id = media_id;
      out.media.saved = SavedMarkLocked(media_id);
      out.state = "ready";
      return out;
    }
    if (!r.item) return base::Fail(AppErr("not_found", "that media is not here"));
    if (r.rec->refused) return base::Fail(CodeErr(*r.rec->refused));
    // Copied under the lock, because r points into the records and is no longer good once the lock
    // is released.
    described = r.item->ref;
    described.media_id = media_id;
    auto it = fetches_.find(media_id);
    if (it != fetches_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Fetch>();
      // The fetch gets its own copy of the item, as the record may change while the download runs.
      StartFetchLocked(media_id, f, std::make_shared<Item>(*r.item));
    }
  }
  // Registered without the lock: a context already cancelled calls back at once on this task.
  auto timed_out = std::make_shared<bool>(false);
  // The callbacks hold the engine weakly, so they bring their own copy of the mutex pointer
  // instead of reaching it through the engine.
  auto mu = mu_;
  std::weak_ptr<Engine> weak = weak_from_this();
  auto wake = [weak, mu] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(*mu);
      self->cv_.notify_all();
    }
  };
  // The flag is set in its own block because wake locks the same mutex; calling it inside would
  // lock twice on one thread.
  auto timer = cfg_.clock->AfterFunc(cfg_.sync_wait, [timed_out, wake, mu] {
    {
      std::lock_guard lock(*mu);
      *timed_out = true;
    }
    wake();
  });
  auto reg = ctx.OnCancel(wake);
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(*mu_);
  // cv_ is shared by all opens, so a wake-up may be for another fetch and the conditions are
  // tested again. A context deadline bounds the wait itself.
  while (!f->done && !*timed_out && !ctx.Done()) {
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  timer->Stop();
  // Tested before cancellation and timeout, so a result that is already there wins over both.
  if (f->done) {
    if (f->err) return base::Fail(*f->err);
    auto h = held_.find(media_id);
    // The item is absent and the epoch moved during the wait: the key change explains it, so
    // asking again is not suggested.
    if (h == held_.end() && epoch != epoch_) return base::Fail(AppErr("key_locked", "the key is locked"));
    if (h == held_.end()) {
      // Fetched, then evicted for others before this caller saw it: asking again fetches it anew.
      OpenResult out;
      out.media = std::move(described);
      out.state = "fetching";
      return out;
    }
    OpenResult out;
    out.media = h->second.ref;
    out.media.media_id = media_id;
    out.media.saved = SavedMarkLocked(media_id);
    out.state = "ready";
    return out;
  }
  if (ctx.Done()) return base::Fail(AppErr("offline", "the media was not finished", true));
  // Running out of sync_wait is not a failure. The fetch goes on under the engine's context, and a
  // later Open joins it or finds the item held.
  OpenResult out;
  out.media = std::move(described);
  out.state = "fetching";
  return out;
}

// Runs one fetch: reserve room, download, store under the lock, emit the outcome, then wake the
// waiters. Every path must reach the last block, or the download slot would stay taken and the
// waiters would not see done. The context is the engine's, so a caller who gives up does not stop
// a fetch others may share.
void Engine::RunFetch(std::string id, std::shared_ptr<Fetch> f, std::shared_ptr<Item> item,
                      base::Context engine_ctx, uint64_t epoch) {
  const base::Context ctx = base::Context::WithTimeout(engine_ctx, kFetchLimit);
  Emit(id, "fetching", 0, 0, std::nullopt);
  std::optional<base::Error> err;
  int64_t reserved = 0;
  // A sealed object declares its size: it takes its room before the request, so that many opens
  // at once cannot hold more than the budget between their downloads and their checks.
  if (item->obj && item->obj->size <= kMaxItem) {
    std::lock_guard lock(*mu_);
    if (epoch != epoch_) {
      err = AppErr("key_locked", "the key is locked");
    } else if (!RoomForLocked(item->obj->size)) {
      err = AppErr("too_large", "that media is too large to hold");
    } else {
      reserved = item->obj->size;
      total_ += reserved;
    }
  }
  // A failed result to start from: if the reservation was refused, no download runs and the
  // storing step below is skipped.
  base::Result<Blob> got = base::Fail(AppErr("internal", "the media did not open"));
  if (!err) {
    got = Download(ctx, *item);
    if (!got) err = got.error();
  }
  bool live = false;
  int64_t length = 0;
  {
    std::lock_guard lock(*mu_);
    // Erased only if the entry is still this fetch, since a newer one may stand under the same id.
    // It happens under the same lock that fills held_, so no other open finds a stored item
    // missing from both maps.
    if (auto it = fetches_.find(id); it != fetches_.end() && it->second == f) fetches_.erase(it);
    live = epoch == epoch_;
    if (got && live) {
      length = static_cast<int64_t>(got->data.size());
      std::string poster_mime;
      // A poster has to be a picture by its bytes; anything else is reported as gone.
      if (item->poster) poster_mime = PictureMime(got->data.view());
      if (item->poster && poster_mime.empty()) {
        err = AppErr("not_found", "that media is gone");
      } else if (FitsLocked(length, reserved)) {
        Held h;
        h.ref = item->ref;
        h.ref.media_id = id;
        h.ref.size = length;
        h.ref.size_unknown = false;
        // A GIF takes the type DownloadGif found, a poster its picture type, and a legacy link the
        // sniffed or fitting described type. A sealed item keeps the type in its ref.
        if (!item->gif.empty()) {
          h.ref.mime = got->content_type;
          if (auto d = GifScreen(got->data.view()); d && d->width >= 1 && d->height >= 1) {
            h.ref.width = d->width;
            h.ref.height = d->height;
          }
        } else if (item->poster) {
          h.ref.mime = poster_mime;
        } else if (!item->legacy.empty()) {
          const std::string sniffed = Sniff(item->typ, got->content_type, got->data.view());
          h.ref.mime =
              item->typ == "file" && DeclaredFits(item->ref.mime, sniffed) ? item->ref.mime : sniffed;
        }
        h.data = std::move(got->data);
        h.at = cfg_.clock->Now();
        total_ += length;
        held_[id] = std::move(h);
      } else {
        err = AppErr("too_large", "that media is too large to hold");
      }
    }
    // Still non-zero only if FitsLocked did not hand it back. Under a newer epoch total_ is left
    // alone.
    if (reserved > 0 && live) total_ -= reserved;
  }
  // Bytes that were not stored are wiped here instead of waiting for the buffer to go out of
  // scope.
  if (got && (err || !live)) got->data.Reset();
  // Whatever ended a fetch under an older key state, what the caller learns is that the key moved.
  if (!live) err = AppErr("key_locked", "the key is locked");
  if (err) {
    Logf("debug", "a photo or voice note did not open");
    Emit(id, "failed", 0, 0, err);
  } else {
    Emit(id, "ready", length, length, std::nullopt);
  }
  // Done is set after the event is emitted, so listeners are told before a waiting Open returns.
  // The lock was free in between, which is why Open looks in held_ again.
  std::lock_guard lock(*mu_);
  f->err = err;
  f->done = true;
  // The slot goes straight to the oldest queued fetch, so downloads_ stays within kMaxDownloads.
  --downloads_;
  if (!waiting_.empty()) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    ++downloads_;
    cfg_.executor->Post(std::move(next));
  }
  cv_.notify_all();
}

base::Result<Blob> Engine::DownloadGif(const base::Context& ctx, const std::string& gif_id) {
  const base::Context gctx = base::Context::WithTimeout(ctx, cfg_.gif_timeout);
  auto got = cfg_.net->GiphyFull(gctx, gif_id, kGifCap);
  if (!got) return base::Fail(NetErr(got.error()));
  const std::string_view b = got->data.view();
  std::string mime;
  // The signature decides the type, whatever the reply declared. WebP has "RIFF", four bytes of
  // length, then "WEBP".
  if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    mime = "image/gif";
  } else if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    mime = "image/webp";
  } else {
    got->data.Reset();
    return base::Fail(AppErr("not_found", "that media is not here"));
  }
  if (mime == "image/gif") {
    const auto d = GifScreen(b);
    // Widened before multiplying: 65,535 by 65,535 is 4,294,836,225, too much for a 32-bit int.
    if (int64_t(d->width) * int64_t(d->height) > kGifMaxPixels) {
      got->data.Reset();
      return base::Fail(AppErr("too_large", "that media is too large to hold"));
    }
  }
  got->content_type = mime;
  return got;
}

base::Result<Blob> Engine::Download(const base::Context& ctx, const Item& item) {
  if (!item.gif.empty()) return DownloadGif(ctx, item.gif);
  if (item.obj) {
    if (item.obj->size > kMaxItem) return base::Fail(AppErr("too_large", "that media is too large to hold"));
    auto url = cfg_.net->Sign(ctx, item.obj->gs_uri);
    if (!url) return base::Fail(NetErr(url.error()));
    SealedIntake intake(*item.obj);
    // csize is also the read cap, so the network layer is not asked for more bytes than the intake
    // would accept.
    auto opened = cfg_.net->Get(ctx, *url, item.obj->csize, &intake);
    // Wiped before the result is looked at, so the signed URL is cleared on success and on failure
    // alike.
    keys::Wipe(*url);
    if (!opened) {
      // The opener's refusals carry envelope codes; everything else is the network's.
      if (!envelope::CodeOf(opened.error()).empty()) return base::Fail(CodeErr(opened.error()));
      return base::Fail(NetErr(opened.error()));
    }
    return Blob{std::move(opened->data), item.obj->mime_type};
  }
  const std::string& link = item.legacy;
  std::vector<std::string> candidates;
  if (HasPrefix(link, "gs://")) {
    auto url = cfg_.net->Sign(ctx, link);
    if (!url) return base::Fail(NetErr(url.error()));
    candidates.push_back(std::move(*url));
  } else if (HasPrefix(link, "https://")) {
    auto u = egress::ParseUrl(link);
    if (!u) return base::Fail(AppErr("not_found", "that media is not here"));
    // When a trusted_host hook is configured it alone decides on the host name; otherwise the link
    // must match the configured storage hosts.
    const bool allowed =
        cfg_.trusted_host ? cfg_.trusted_host(AsciiLower(u->Hostname())) : OwnStorage(cfg_.hosts, *u);
    if (!allowed) return base::Fail(AppErr("not_found", "that media is not here"));
    if (auto gs = StorageGS(cfg_.hosts, link)) {
      if (auto url = cfg_.net->Sign(ctx, *gs)) candidates.push_back(std::move(*url));
    }
    candidates.push_back(link);
  } else {
    return base::Fail(AppErr("not_found", "that media is not here"));
  }
  const int64_t cap = item.poster ? kPosterCap : kMaxItem;
  std::optional<base::Error> last;
  for (auto& c : candidates) {
    auto got = cfg_.net->Get(ctx, c, cap);
    if (got) return got;
    last = got.error();
  }
  // At least one candidate is present by now, so last is set when the loop ends without a result;
  // the final attempt's error is reported.
  return base::Fail(NetErr(*last));
}

base::Result<ReadResult> Engine::Read(const base::Context&, const std::string& media_id, int64_t offset,
                                      int64_t length) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  if (offset < 0 || length < 1) return rpc::InvalidParams("offset must be 0 or more and length 1 or more");
  std::lock_guard lock(*mu_);
  Resolved r = ResolveLocked(media_id);
  if (!r.held) {
    if (r.item) return base::Fail(AppErr("invalid_state", "open the media first"));
    return base::Fail(AppErr("not_found", "that media is not here"));
  }
  const int64_t len = static_cast<int64_t>(r.held->data.size());
  // An offset equal to the length is allowed and gives empty data with eof set.
  if (offset > len) return rpc::InvalidParams("offset is past the end");
  r.held->at = cfg_.clock->Now();
  // The length is cut to kWindow before the sum, so a huge one cannot overflow it. For 1,000,000
  // bytes, offset 524,288 and length 600,000, end is 1,000,000 and eof is true.
  const int64_t end = std::min(len, offset + std::min(length, kWindow));
  ReadResult out;
  out.data = base::Base64StdEncode(r.held->data.view().substr(offset, end - offset));
  out.eof = end == len;
  return out;
}

// Ends an upload still in progress or drops a held item. An id that names an upload is handled
// first and goes no further. The answer is success even for an id that is not known, so closing
// twice does no harm.
base::Status Engine::Close(const base::Context&, const std::string& media_id) {
  std::lock_guard lock(*mu_);
  if (auto up = ups_.find(media_id); up != ups_.end()) {
    // A put under way still reads the buffer; its finish sees the upload gone and zeroes it.
    if (!up->second->ending) up->second->buf.Reset();
    total_ -= up->second->size;
    ups_.erase(up);
    return {};
  }
  auto a = alias_.find(media_id);
  // The target id is copied out of the alias entry, so it stays valid even if the drop removes
  // that entry.
  DropLocked(a != alias_.end() ? std::string(a->second) : media_id);
  return {};
}

}  // namespace quiv::media
