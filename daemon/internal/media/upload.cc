// Uploads: chunks in, sealed or plain out to storage, then held for a message to take.
#include <cstring>

#include "internal/base/base64_into.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/egress/egress.h"
#include "internal/envelope/ss1.h"
#include "internal/media/body.h"
#include "internal/media/engine.h"
#include "internal/media/engine_internal.h"
#include "internal/media/sniff.h"
#include "internal/rpc/error.h"

namespace quiv::media {
namespace {

// The ranges are spelled out, so the answer does not change with the locale. Punctuation is
// allowed after the first character alone.
bool IsMimeChar(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (first) return alnum;
  return alnum || c == '!' || c == '#' || c == '$' || c == '&' || c == '^' || c == '_' || c == '.' ||
         c == '+' || c == '-';
}

// A slash, space or semicolon is not in the set, so a second slash or a parameter makes the part
// fail.
bool IsMimePart(std::string_view s) {
  if (s.empty() || s.size() > 127) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsMimeChar(s[i], i == 0)) return false;
  }
  return true;
}

// A declared upload type: "type/subtype", each 1 to 127 characters, and within what a MediaRef
// carries.
bool IsUploadMime(std::string_view m) {
  // Splits at the first slash. "image/svg+xml" passes; "text/html; charset=utf-8" fails on the
  // semicolon and "a/b/c" on the slash left in the subtype.
  const auto slash = m.find('/');
  if (slash == std::string_view::npos || m.size() > kMaxMime) return false;
  return IsMimePart(m.substr(0, slash)) && IsMimePart(m.substr(slash + 1));
}

std::string WireType(std::string_view kind) {
  if (kind == "voice") return "audio";
  return std::string(kind);
}

}  // namespace

// Gives the sealed size up front and a factory that makes a new reader on each call, starting
// again at the header. `plain` and `key` are views, so the caller must keep both alive until the
// last reader is done; the header is copied.
egress::BodySource SealedSource(std::string_view plain, std::string_view key, std::string header) {
  // Every read is filled to what it asks (the request's writes stay whole: a read that stopped at each
  // chunk's end would send a 17-byte write after every 64 KiB one). A chunk that fits whole is sealed
  // straight into the request's buffer; only one that straddles two reads goes through `sealed`.
  struct Reader {
    std::string_view plain, key;
    std::string header;
    envelope::SS1Writer w;
    bool begun = false;
    size_t off = 0;           // plain bytes sealed so far
    std::string sealed;       // a chunk given out in parts
    size_t given = 0;         // of `sealed`
    bool sealed_all = false;  // the last chunk is made
    base::Result<size_t> Read(char* out, size_t n) {
      // The writer starts at the first read. The header is placed in `sealed` as if it were a
      // chunk given out in parts, so it leaves ahead of the first chunk by the same copy below.
      if (!begun) {
        if (auto st = w.BeginWithHeader(key, header); !st) return base::Fail(st.error());
        begun = true;
        sealed = header;
        given = 0;
      }
      size_t put = 0;
      while (put < n) {
        // Leftover bytes go out before another chunk is made. This keeps the stream in order and
        // means `sealed` is used up by the time it is overwritten below.
        if (given < sealed.size()) {
          const size_t take = std::min(n - put, sealed.size() - given);
          std::memcpy(out + put, sealed.data() + given, take);
          given += take;
          put += take;
          continue;
        }
        if (sealed_all) break;
        // With 64 KiB chunks, 150000 plain bytes become pieces of 65536, 65536 and 18928, and the
        // third is marked last. A length that is an exact multiple ends with a full last chunk,
        // not an empty one; empty input still makes one empty last chunk.
        const size_t piece = std::min(envelope::kSS1Chunk, plain.size() - off);
        const bool last = off + piece == plain.size();
        const size_t csize = piece + envelope::kSS1Overhead;
        // Tests the room left in this read, not the size of the read, because leftovers may
        // already have filled part of `out`.
        const bool direct = n - put >= csize;
        if (!direct) sealed.resize(csize);
        uint8_t* to = reinterpret_cast<uint8_t*>(direct ? out + put : sealed.data());
        if (auto st = w.Push(plain.substr(off, piece), last, to); !st) return base::Fail(st.error());
        off += piece;
        sealed_all = last;
        if (direct) {
          put += csize;
        } else {
          // Nothing is copied yet: the next turn of the loop hands out as much of `sealed` as
          // still fits, and the following read takes the rest.
          given = 0;
        }
      }
      // Less than `n` comes back just when the last chunk has been handed out, and 0 on reads
      // after that.
      return put;
    }
  };
  return egress::BodySource{envelope::SS1CipherSize(plain.size()),
                            [plain, key, header]() -> egress::BodyReader {
                              // Copies of the returned function share this reader, and so continue
                              // one stream instead of each starting their own.
                              auto r = std::make_shared<Reader>();
                              r->plain = plain;
                              r->key = key;
                              r->header = header;
                              return [r](char* out, size_t n) { return r->Read(out, n); };
                            }};
}

// Checks the request in full before taking the lock, then reserves a slot and a buffer of the
// declared size. Returns the new id with `kWindow`, the largest chunk UploadChunk accepts.
base::Result<std::pair<std::string, int64_t>> Engine::UploadBegin(const base::Context&,
                                                                  const UploadBeginParams& p) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  if (p.kind != "image" && p.kind != "video" && p.kind != "voice" && p.kind != "file") {
    return rpc::InvalidParams("a photo, a voice note, a video or a file");
  }
  if (!IsUploadMime(p.mime)) return rpc::InvalidParams("mime is not a media type");
  // Lower case from here on, so the prefix tests below also accept "Image/PNG".
  const std::string mime = AsciiLower(p.mime);
  // A voice note may also be declared as video/mp4 or video/webm, but as no other video type. A
  // plain file may have any well-formed type.
  const bool agrees =
      (p.kind == "image" && HasPrefix(mime, "image/")) || (p.kind == "video" && HasPrefix(mime, "video/")) ||
      (p.kind == "voice" && (HasPrefix(mime, "audio/") || mime == "video/mp4" || mime == "video/webm")) ||
      p.kind == "file";
  if (!agrees) return rpc::InvalidParams("the type does not match what it is sent as");
  if (p.kind == "file" && p.name && IsBlockedExt(FileExt(*p.name))) {
    return rpc::InvalidParams("that kind of file is only shared, never sent from here");
  }
  // Both bounds are checked before the signed size is cast for the buffer allocation.
  if (p.size <= 0) return rpc::InvalidParams("size must be more than 0");
  if (p.size > kMaxItem) return base::Fail(AppErr("too_large", "that is too large to send from here"));
  std::string name;
  if (p.name && !p.name->empty()) {
    // A name that cleaning reduces to nothing becomes the kind, such as "image". A name that was
    // missing or empty stays empty, and PutUp makes one up where it needs it.
    name = envelope::CleanMediaName(*p.name);
    if (name.empty()) name = p.kind;
    if (!envelope::IsSafeMediaFileName(name)) return rpc::InvalidParams("that name cannot be a file name");
  }
  std::lock_guard lock(*mu_);
  // The limits are tested under the same lock that adds the upload, so two calls at once cannot
  // both take the last slot.
  if (ups_.size() >= kMaxUploads) return base::Fail(AppErr("busy", "finish or close an upload first", true));
  if (!RoomForLocked(p.size)) return base::Fail(AppErr("busy", "too much is waiting to be sent", true));
  auto up = std::make_shared<Upload>();
  up->kind = p.kind;
  up->mime = mime;
  up->size = p.size;
  up->name = std::move(name);
  up->buf = keys::SecureBytes::Bulk(static_cast<size_t>(p.size));
  std::string id = "u:" + base::RandomHex(9);
  ups_[id] = std::move(up);
  // The declared size counts in full before a chunk has come in, as the buffer already has that
  // size.
  total_ += p.size;
  return std::make_pair(std::move(id), kWindow);
}

// Takes chunks strictly in order and returns the count received, which is the next offset to send.
// For 700000 bytes, a first chunk of 524288 returns 524288 and the remaining 175712 must come at
// that offset; the first chunk sent again at 0 is refused.
base::Result<int64_t> Engine::UploadChunk(const base::Context&, const std::string& upload_id, int64_t offset,
                                          std::string_view data_b64) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  const auto size = base::Base64StdDecodedSize(data_b64);
  if (!size) return rpc::InvalidParams("data is not base64");
  if (*size == 0 || *size > static_cast<size_t>(kWindow)) {
    return rpc::InvalidParams("a chunk is 1 byte to 512 KiB");
  }
  std::lock_guard lock(*mu_);
  auto it = ups_.find(upload_id);
  if (it == ups_.end()) return base::Fail(AppErr("not_found", "that upload is not here"));
  Upload& up = *it->second;
  // PutUp reads the buffer without the lock, so nothing may write to it once the upload is ending.
  if (up.ending) return base::Fail(AppErr("invalid_state", "that upload is being finished"));
  const int64_t n = static_cast<int64_t>(*size);
  // The second test also keeps the decode below inside the buffer, which is exactly `up.size`
  // long.
  if (offset != up.received || up.received + n > up.size) {
    return base::Fail(AppErr("invalid_state", "chunks go in order and add up to the size"));
  }
  // Decoded where the bytes are kept, under the lock (a full chunk takes well under a millisecond):
  // no second copy of the plain bytes is made, so none is left to clear. A text that turns out not to
  // be base64 part way leaves its bytes past what was received, cleared here.
  uint8_t* at = up.buf.data() + up.received;
  if (!base::Base64StdDecodeInto(data_b64, reinterpret_cast<char*>(at))) {
    keys::Wipe(at, *size);
    return rpc::InvalidParams("data is not base64");
  }
  // Moves on after a good decode alone, so a chunk that failed can be sent again at the same
  // offset.
  up.received += n;
  return up.received;
}

// Sends one complete upload and describes where it went. Runs without the lock and relies on
// `up.ending`, set by UploadEnd, to keep the buffer unchanged while it is read.
base::Result<OutItem> Engine::PutUp(const base::Context& ctx, const Upload& up, bool sealed) {
  OutItem out;
  out.typ = WireType(up.kind);
  out.name = up.name;
  out.size = up.size;
  const std::string_view plain = up.buf.view();
  if (sealed) {
    out.mode = "ss1";
    // Key and header are drawn anew on each call, so a second try after a failure does not seal
    // under the earlier pair. The key must outlive the Put below, since the source holds a view of
    // it.
    keys::SecureBytes key(envelope::kSS1KeySize);
    base::RandomFill(key.data(), key.size());
    std::string header(envelope::kSS1HeaderSize, '\0');
    base::RandomFill(header.data(), header.size());
    const egress::BodySource object = SealedSource(plain, key.view(), header);
    const int64_t csize = static_cast<int64_t>(object.size);
    // The object goes up under a random name and a generic type; the real type, and a file's name,
    // travel in the item instead.
    const std::string name = base::RandomHex(16) + ".bin";
    auto target = cfg_.net->UploadURL(ctx, "media", name, std::string(kOctet));
    if (!target) return base::Fail(NetErr(target.error()));
    if (auto st = cfg_.net->Put(ctx, target->upload_url, std::string(kOctet), object); !st) {
      return base::Fail(NetErr(st.error()));
    }
    keys::Wipe(target->upload_url);
    envelope::MediaItem& item = out.item;
    item.type = out.typ;
    item.object.gs_uri = target->gs_uri;
    item.object.enc = "ss1";
    item.object.media_key = base::Base64StdEncode(key.view());
    item.object.chunk = static_cast<int64_t>(envelope::kSS1Chunk);
    item.object.size = up.size;
    item.object.csize = csize;
    item.object.mime_type = up.mime;
    if (up.kind == "image") {
      // Sides are read from the plain bytes. If they cannot be read or one is over 100000, the
      // item goes out without them and the upload still succeeds.
      if (auto d = PictureSize(plain); d && d->width <= 100000 && d->height <= 100000) {
        item.width = d->width;
        item.height = d->height;
      }
    }
    if (up.kind == "file" && !up.name.empty()) item.name = up.name;
    return out;
  }
  out.mode = "legacy";
  std::string name;
  if (up.kind == "file") {
    // A file's own name is left out of the object name and its extension kept: "report.pdf"
    // becomes random hex followed by "_media.pdf". Without an extension, one is chosen from the
    // type.
    const std::string ext = FileExt(up.name);
    name = base::RandomHex(8) + (ext.empty() ? "_media" + ExtForMime(up.mime) : "_media." + ext);
  } else {
    name = up.name.empty() ? base::RandomHex(8) + ExtForMime(up.mime) : up.name;
  }
  auto target = cfg_.net->UploadURL(ctx, out.typ, name, up.mime);
  if (!target) return base::Fail(NetErr(target.error()));
  if (auto st = cfg_.net->Put(ctx, target->upload_url, up.mime, egress::SourceOver(plain)); !st) {
    return base::Fail(NetErr(st.error()));
  }
  keys::Wipe(target->upload_url);
  out.gs = target->gs_uri;
  return out;
}

// Works in three steps: claims the upload under the lock, sends it with the lock released, then
// takes the lock again to move it into `held_`. After a failed put the upload stays in place and
// can be ended again.
base::Result<nodeapi::MediaRef> Engine::UploadEnd(const base::Context& ctx, const std::string& upload_id) {
  if (auto e = KeyErr(); !e) return base::Fail(e.error());
  std::shared_ptr<Upload> up;
  base::Context engine_ctx;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(*mu_);
    auto it = ups_.find(upload_id);
    if (it == ups_.end()) return base::Fail(AppErr("not_found", "that upload is not here"));
    up = it->second;
    if (up->ending) return base::Fail(AppErr("invalid_state", "that upload is already being finished"));
    if (up->received != up->size)
      return base::Fail(AppErr("invalid_state", "the chunks do not add up to the size"));
    up->ending = true;
    // The epoch is noted together with the context, so a key change during the put shows up
    // afterwards as a different `epoch_`.
    engine_ctx = ctx_;
    epoch = epoch_;
  }
  const base::Context upctx = base::Context::WithCancel(ctx);
  // A key lock, key change or reset cancels the put under way.
  auto watch = engine_ctx.OnCancel([upctx] { upctx.Cancel(); });
  // Cancels `upctx` on each way out, so work still tied to it does not outlast this call.
  struct CancelOnExit {
    base::Context c;
    ~CancelOnExit() { c.Cancel(); }
  } on_exit{upctx};

  auto policy = cfg_.net->Policy(upctx);
  const bool sealed = policy && *policy;
  Emit(upload_id, "uploading", 0, up->size, std::nullopt);
  auto put = PutUp(upctx, *up, sealed);
  if (!put) {
    base::Error err = put.error();
    {
      std::lock_guard lock(*mu_);
      up->ending = false;
      auto it = ups_.find(upload_id);
      // If the upload left the map during the put, no later call can reach it by id, so its plain
      // bytes are cleared here.
      if (it == ups_.end() || it->second != up) up->buf.Reset();
      // A changed epoch explains the failure better than the network error that the cancel brought
      // about.
      if (epoch != epoch_) err = AppErr("key_locked", "the key is locked");
    }
    Emit(upload_id, "failed", 0, 0, err);
    return base::Fail(err);
  }
  auto out = std::make_shared<OutItem>(std::move(*put));
  nodeapi::MediaRef ref;
  ref.media_id = upload_id;
  ref.kind = KindWord(up->kind);
  ref.mime = up->mime;
  ref.size = up->size;
  ref.sealed = nodeapi::MediaRefSealed(out->mode);
  // Set just for a sealed image whose header gave its sides; zero means unknown, and the ref then
  // carries neither side.
  if (out->item.width > 0) {
    ref.width = out->item.width;
    ref.height = out->item.height;
  }
  if (!up->name.empty()) ref.name = up->name;
  {
    std::unique_lock lock(*mu_);
    SyncLocked();
    auto it = ups_.find(upload_id);
    // The put succeeded but the key changed or the upload was removed meanwhile. The result is
    // dropped, with its keys and plain bytes cleared, and the caller gets no ref.
    if (epoch != epoch_ || it == ups_.end() || it->second != up) {
      lock.unlock();
      up->buf.Reset();
      ClearKeys(*out);
      return base::Fail(AppErr("key_locked", "the key is locked"));
    }
    // The move from `ups_` to `held_` happens under one lock, so no other thread finds the id in
    // neither map. `up` keeps the upload alive after the erase, which lets the buffer be moved out
    // below.
    ups_.erase(it);
    Held h;
    h.ref = ref;
    h.data = std::move(up->buf);
    h.at = cfg_.clock->Now();
    h.out = out;
    held_[upload_id] = std::move(h);
  }
  Emit(upload_id, "uploaded", ref.size, ref.size, std::nullopt);
  return ref;
}

}  // namespace quiv::media
