// Received media references: what a received message carries, described with fresh ids.
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/envelope/media.h"
#include "internal/media/body.h"
#include "internal/media/engine.h"
#include "internal/media/engine_internal.h"

namespace quiv::media {
namespace {

using Json = nlohmann::json;

// Counted in code points, not bytes.
constexpr size_t kMaxRefName = 255;

// typ is the item type used inside the engine and kind the word a client sees. They differ for
// audio, which is shown as voice.
struct KindOf {
  std::string typ;
  std::string kind;
  bool ok = false;
};

KindOf KindOfType(std::string_view type) {
  const std::string t = AsciiLower(type);
  if (t == "photo" || t == "image") return {"image", "image", true};
  if (t == "video") return {"video", "video", true};
  if (t == "voice" || t == "audio") return {"audio", "voice", true};
  if (t == "document" || t == "file") return {"file", "file", true};
  return {};
}

// Gives the first part of a record key, so item 0 of direct message 31 has the id dm:31:0. Any
// scope other than channel counts as dm.
std::string ScopeWord(std::string_view scope) { return scope == "channel" ? "ch" : "dm"; }

}  // namespace

// A received name as a client may show it: cleaned of direction marks, the kind word for nothing,
// and bounded to what a MediaRef carries.
std::string CleanRefName(std::string_view name, std::string_view kind) {
  std::string n = envelope::CleanMediaName(name);
  if (n.empty()) return kind.empty() || kind == "file" ? "file" : std::string(kind);
  // A name that is too long or not valid UTF-8 takes the stricter cleaner, which cuts a long ASCII
  // name to 120 bytes and keeps its extension.
  if (base::RuneCount(n) > kMaxRefName || !base::IsValidUtf8(n)) n = CleanFileName(base::ToValidUtf8(n));
  return n;
}

// Builds the record first without the lock, since parsing and opening touch no shared state, then
// takes mu_ to assign ids, merge what is already held and store it. An unknown type, a bad message
// id or a message without items gives an empty list and stores nothing.
std::vector<nodeapi::MediaRef> Engine::Describe(const Incoming& in) {
  const KindOf k = KindOfType(in.message_type);
  if (!k.ok || !IsServerID(in.message_id)) return {};
  Record rec;
  rec.key = ScopeWord(in.scope) + ":" + in.message_id;

  Json pm;
  if (!in.pulse_metadata.empty() && in.pulse_metadata != "null") {
    // Parsing with exceptions off turns broken JSON into a discarded value. It is replaced by
    // null, and the message then goes the legacy way.
    pm = Json::parse(in.pulse_metadata, nullptr, false);
    if (pm.is_discarded()) pm = Json();
  }
  const bool sealed = pm.is_object() && pm.contains("media_sealed") && !pm["media_sealed"].is_null();

  if (sealed) {
    auto d = envelope::OpenMedia(in.sealer, pm, in.body_nonce, Json(in.sender));
    if (!d) {
      // A descriptor that does not open still yields one placeholder item, so the client gets a
      // reference, and the error stays with the record. A set refused also skips the file line
      // step below.
      rec.refused = d.error();
      Item it;
      it.typ = k.typ;
      it.ref.kind = KindWord(k.kind);
      it.ref.mime = std::string(kOctet);
      rec.items.push_back(std::move(it));
    } else {
      for (size_t i = 0; i < d->items.size(); ++i) {
        auto& di = d->items[i];
        Item it;
        it.typ = di.type;
        const std::string kind = di.type == "audio"   ? "voice"
                                 : di.type == "image" ? "image"
                                 : di.type == "video" ? "video"
                                                      : "file";
        it.ref.kind = KindWord(kind);
        it.ref.mime = SafeMime(di.object.mime_type);
        it.ref.size = std::max<int64_t>(0, di.object.size);
        it.ref.sealed = nodeapi::MediaRefSealed("ss1");
        if (di.width > 0 && di.height > 0) {
          it.ref.width = di.width;
          it.ref.height = di.height;
        }
        if (di.duration_sec && *di.duration_sec >= 0) {
          // Fractions of a millisecond are dropped: 2.0006 s becomes 2000 ms here, while the
          // legacy branch rounds it to 2001.
          it.ref.duration_ms = static_cast<int64_t>(std::trunc(*di.duration_sec * 1000));
        }
        if (!di.name.empty()) it.ref.name = CleanRefName(di.name, kind);
        if (di.type == "video" && di.thumb) {
          Item poster;
          poster.typ = "image";
          poster.obj = *di.thumb;
          // The p keeps poster ids apart from item ids: dm:31:p0 belongs to the video dm:31:0.
          poster.ref.media_id = rec.key + ":p" + std::to_string(i);
          poster.ref.kind = KindWord("image");
          poster.ref.mime = SafeMime(di.thumb->mime_type);
          poster.ref.size = std::max<int64_t>(0, di.thumb->size);
          poster.ref.sealed = nodeapi::MediaRefSealed("ss1");
          it.ref.poster_id = poster.ref.media_id;
          rec.posters.emplace(i, std::move(poster));
        }
        // Moved last, because the type and size above are read from this object.
        it.obj = std::move(di.object);
        rec.items.push_back(std::move(it));
      }
      for (auto& di : d->items) keys::Wipe(di.object.media_key);
    }
  } else {
    const auto links = LegacyItems(in.uri);
    for (size_t i = 0; i < links.size(); ++i) {
      Item it;
      it.typ = k.typ;
      it.legacy = links[i].uri;
      it.ref.kind = KindWord(k.kind);
      it.ref.mime = std::string(kOctet);
      it.ref.sealed = nodeapi::MediaRefSealed("legacy");
      if (k.typ == "video") {
        // A thumb link that names the same object as the video is no separate picture, so it gets
        // no poster.
        if (!links[i].thumb.empty() && !SameObject(cfg_.hosts, links[i].thumb, links[i].uri)) {
          Item poster;
          poster.typ = "image";
          poster.legacy = links[i].thumb;
          poster.poster = true;
          poster.ref.media_id = rec.key + ":p" + std::to_string(i);
          poster.ref.kind = KindWord("image");
          poster.ref.mime = std::string(kOctet);
          poster.ref.sealed = nodeapi::MediaRefSealed("legacy");
          poster.ref.size_unknown = true;
          it.ref.poster_id = poster.ref.media_id;
          rec.posters.emplace(i, std::move(poster));
        }
        const double d = links[i].duration_sec;
        // Accepts durations above zero and below one day; NaN fails both comparisons and is left
        // out as well.
        if (d > 0 && d < 86400) it.ref.duration_ms = static_cast<int64_t>(std::round(d * 1000));
      }
      rec.items.push_back(std::move(it));
    }
  }

  // The body line describes one file, so it is used for a single item only. A name from the sealed
  // descriptor wins over it, and its size, rounded by the sender, is taken for legacy items alone.
  // A body ending in 1.5 MB gives 1572864.
  if (k.typ == "file" && rec.items.size() == 1 && !rec.refused) {
    Item& it = rec.items[0];
    const FileLine line = DecodeFileBodySize(in.body);
    if (line.ok && !it.ref.name) {
      it.ref.name = CleanRefName(line.name, "file");
      if (!it.legacy.empty() && line.size > 0) it.ref.size = line.size;
    }
    if (!it.legacy.empty() && it.ref.name) {
      const std::string mime = MimeForExt(FileExt(*it.ref.name));
      if (!mime.empty()) it.ref.mime = mime;
    }
  }
  for (auto& it : rec.items) {
    if (!it.legacy.empty() && it.ref.size == 0) it.ref.size_unknown = true;
  }
  if (rec.items.empty()) return {};

  std::vector<nodeapi::MediaRef> out;
  std::lock_guard lock(*mu_);
  // May wipe the engine if the key has changed, so it has to run before the maps below are
  // consulted.
  SyncLocked();
  for (size_t i = 0; i < rec.items.size(); ++i) {
    Item& it = rec.items[i];
    const std::string id = rec.key + ":" + std::to_string(i);
    it.ref.media_id = id;
    // What was learned by opening the item replaces the fresh guess. An alias leads to an entry
    // held under another id, so that reference is copied but keeps the id of this message.
    if (auto h = held_.find(id); h != held_.end()) {
      it.ref = h->second.ref;
    } else if (auto a = alias_.find(id); a != alias_.end()) {
      if (auto t = held_.find(a->second); t != held_.end()) {
        it.ref = t->second.ref;
        it.ref.media_id = id;
      }
    }
    out.push_back(it.ref);
    out.back().saved = saved_.count(id) > 0;
  }
  // Last, because the record is moved away; the references in out are copies.
  StoreRecordLocked(std::move(rec));
  return out;
}

base::Result<nodeapi::MediaRef> Engine::DescribeGif(std::string_view scope, std::string_view message_id,
                                                    std::string_view link) {
  auto gif = GifIDOf(cfg_.hosts, link);
  if (!gif || !IsServerID(message_id)) return base::Fail(AppErr("not_found", "that media is not here"));
  const std::string key = ScopeWord(scope) + ":" + std::string(message_id);
  nodeapi::MediaRef ref;
  ref.media_id = key + ":0";
  ref.kind = KindWord("gif");
  ref.mime = "image/gif";
  std::lock_guard lock(*mu_);
  SyncLocked();
  // Returning here leaves the stored record as it is when the GIF is already held.
  if (auto h = held_.find(ref.media_id); h != held_.end()) return h->second.ref;
  Record rec;
  rec.key = key;
  Item it;
  it.typ = "gif";
  it.gif = *gif;
  it.ref = ref;
  rec.items.push_back(std::move(it));
  StoreRecordLocked(std::move(rec));
  return ref;
}

}  // namespace quiv::media
