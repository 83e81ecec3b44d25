/*
 * Hides a message's media behind a sealed descriptor and gets it back on receipt. Going out,
 * SealMediaWire has SealMedia encode and encrypt the item list, then ApplySealedMedia put the
 * result and placeholder paths into a copy of the payload and search that copy for leaks. Coming
 * in, OpenMedia reads the record, decrypts, decodes and checks the binding, and OpenObject uses a
 * key from that descriptor on one downloaded object. No state is kept between calls, and refusals
 * come back as Result errors.
 */
#include "internal/envelope/media.h"

#include "internal/base/text.h"
#include "internal/envelope/ss1.h"
#include "internal/keys/primitives.h"

namespace quiv::envelope {

namespace {

// Every key and text value of `v` and below; false when a value stands deeper than the limit.
bool Collect(const Json& v, int level, std::vector<std::string_view>& out) {
  // Top-level values enter at level 1, so a value at level 32 is still read and one at 33 fails
  // the whole collection.
  if (level > kMaxWireDepth) return false;
  if (v.is_string()) {
    out.push_back(v.get_ref<const std::string&>());
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Key names are searched like values. The views point into the payload, which must outlive
      // `out` unchanged.
      out.push_back(it.key());
      if (!Collect(it.value(), level + 1, out)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!Collect(e, level + 1, out)) return false;
    }
  }
  return true;
}

// With `named` set, three display fields are left out, so a file name may appear there. This holds
// at the top level; the same key deeper down is still collected.
bool CollectTop(const Json& payload, bool named, std::vector<std::string_view>& out) {
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const std::string& k = it.key();
    if (named && (k == "notification_text" || k == "senderName" || k == "senderImage")) continue;
    out.push_back(k);
    if (!Collect(it.value(), 1, out)) return false;
  }
  return true;
}

// A plain byte search, case included. An empty needle is found in any text, so callers must rule
// it out first.
bool AnyContains(const std::vector<std::string_view>& texts, std::string_view needle) {
  for (auto t : texts) {
    if (t.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The shape depends on the type: audio is a bare string, the others are objects, and a type not
// named here gets the photo form.
Json PlaceholderEntry(std::string_view bucket, std::string_view type) {
  if (type == "file") return Json{{"gsURI", SealedPlaceholderURI(bucket, "file.png")}};
  if (type == "audio") return SealedPlaceholderURI(bucket, "voice.m4a");
  if (type == "video") {
    return Json{{"gsURI", SealedPlaceholderURI(bucket, "video.mp4")},
                {"thumbnailGsURI", SealedPlaceholderURI(bucket, "poster.png")},
                {"duration", 1}};
  }
  return Json{{"gsURI", SealedPlaceholderURI(bucket, "photo.png")}};
}

}  // namespace

OrderedJson SealedMedia::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["v"] = v;
  j["c"] = c;
  j["n"] = n;
  if (ev != 0) j["ev"] = ev;
  return j;
}

std::string SealedPlaceholderURI(std::string_view bucket, std::string_view file) {
  return "gs://" + std::string(bucket) + "/media/sealed/v1/" + std::string(file);
}

Result<SealedMedia> SealMedia(Sealer& sealer, const std::vector<MediaItem>& items,
                              std::string_view bind_nonce, std::string_view bind_sender) {
  auto text = EncodeMediaDescriptor(1, bind_nonce, bind_sender, items);
  if (!text) return base::Fail(text.error());
  auto s = sealer.Seal(*text);
  // An empty content or iv counts as failure, because ReadEnvelope would refuse such a record on
  // receipt.
  if (!s || s->content.empty() || s->iv.empty()) {
    return Refuse(kSealFailed, "the media could not be sealed for its recipient");
  }
  // Guards against a sealer that hands its input back: the output is searched for the whole
  // descriptor text and for each media key.
  bool leaks = s->content.find(*text) != std::string::npos;
  for (const auto& it : items) {
    if (!it.object.media_key.empty() && s->content.find(it.object.media_key) != std::string::npos)
      leaks = true;
    if (it.thumb && !it.thumb->media_key.empty() &&
        s->content.find(it.thumb->media_key) != std::string::npos) {
      leaks = true;
    }
  }
  if (leaks) return Refuse(kSealFailed, "the media seal returned readable text");
  return SealedMedia{1, s->content, s->iv, s->ev};
}

Result<Json> ApplySealedMedia(const Json& payload, const std::vector<MediaItem>& items,
                              const SealedMedia& sealed, std::string_view bucket) {
  // Built as a map directly: a round trip through JSON text would throw on bytes that are not UTF-8.
  Json record = {{"v", sealed.v}, {"c", sealed.c}, {"n", sealed.n}};
  if (sealed.ev != 0) record["ev"] = sealed.ev;
  // Other pulse_metadata members are kept, while an earlier media_sealed is replaced.
  Json out = WithPulse(payload, "media_sealed", record);
  Json uris = Json::array();
  for (const auto& it : items) uris.push_back(PlaceholderEntry(bucket, it.type));
  // Overwrites any uri the caller passed, so real paths in it are gone before the search. Entries
  // follow the order of the items.
  out["uri"] = std::move(uris);

  // The search runs on a copy without the sealed record, which is meant to travel. `outside` must
  // stay alive while `all` and `named` are used, as they hold views into it.
  Json outside = out;
  outside["pulse_metadata"].erase("media_sealed");
  std::vector<std::string_view> all, named;
  if (!CollectTop(outside, false, all) || !CollectTop(outside, true, named)) {
    return Refuse(kSealFailed, "the wire payload could not be checked");
  }
  constexpr std::string_view kLeak =
      "a media key, object path, preview or file name would travel outside the sealed envelope";
  auto guarded = [&](std::string_view g) { return !g.empty() && AnyContains(all, g); };
  // Keys and paths are searched at any length, previews from 16 characters and names from 8.
  // Shorter ones could turn up in ordinary text: "a.pdf" has 5 characters and is not looked for.
  for (const auto& it : items) {
    if (guarded(it.object.media_key) || guarded(it.object.gs_uri) ||
        (it.thumb && (guarded(it.thumb->media_key) || guarded(it.thumb->gs_uri))) ||
        (base::RuneCount(it.preview) > 15 && guarded(it.preview)) ||
        (base::RuneCount(it.name) > 7 && AnyContains(named, it.name))) {
      return Refuse(kSealFailed, kLeak);
    }
  }
  return out;
}

Result<Json> SealMediaWire(Sealer& sealer, const Json& payload, const std::vector<MediaItem>& items,
                           std::string_view bind_nonce, std::string_view bind_sender,
                           std::string_view bucket) {
  auto sm = SealMedia(sealer, items, bind_nonce, bind_sender);
  if (!sm) return base::Fail(sm.error());
  return ApplySealedMedia(payload, items, *sm, bucket);
}

// True for any value but null, even one that OpenMedia then refuses as malformed.
bool HasSealedMedia(const Json& pulse_metadata) {
  auto m = AsMap(pulse_metadata);
  if (!m) return false;
  const Json* s = Member(*m, "media_sealed");
  return s != nullptr && !s->is_null();
}

namespace {

// The sealed descriptor's fields, or none when the message carries no sealed media.
Result<std::optional<SealedMedia>> ReadEnvelope(const Json& pulse_metadata) {
  // Missing or unreadable metadata gives an empty optional, not an error, so the caller can tell
  // "no media" from "bad media".
  auto m = AsMap(pulse_metadata);
  if (!m) return std::optional<SealedMedia>{};
  const Json* s = Member(*m, "media_sealed");
  if (s == nullptr || s->is_null()) return std::optional<SealedMedia>{};
  if (!s->is_object()) return Refuse(kMalformed, "media_sealed is not an object");
  const Json* v = Member(*s, "v");
  if (v == nullptr || !v->is_number()) return Refuse(kMalformed, "media_sealed v missing");
  // Judged before c and n, so another version reports unknown_version even if its other fields
  // differ. 1.0 passes as whole; 1.5 does not.
  if (auto [n, whole] = NumInt(*v); !whole || n != 1) {
    return Refuse(kUnknownVersion, "media_sealed version is not known to this version");
  }
  const Json* c = Member(*s, "c");
  const Json* n = Member(*s, "n");
  if (c == nullptr || !c->is_string() || c->get_ref<const std::string&>().empty() || n == nullptr ||
      !n->is_string() || n->get_ref<const std::string&>().empty()) {
    return Refuse(kMalformed, "media_sealed c/n");
  }
  const Json* ev = Member(*s, "ev");
  // A missing or non-numeric ev reads as 0, and a fraction is cut: 2.9 gives 2.
  SealedMedia out{1, c->get<std::string>(), n->get<std::string>(), ev != nullptr ? NumInt(*ev).first : 0};
  return std::optional<SealedMedia>(std::move(out));
}

}  // namespace

Result<MediaDescriptor> OpenMedia(Sealer* sealer, const Json& pulse_metadata, std::string_view body_nonce,
                                  const Json& sender_id) {
  auto env = ReadEnvelope(pulse_metadata);
  if (!env) return base::Fail(env.error());
  if (!*env) return base::Fail(kErrNoSealedMedia);
  // Checked after the record is read, so a missing key does not hide an absent, malformed or
  // unknown-version record.
  if (sealer == nullptr) return Refuse(kNoKey, "no key to open the sealed media with");
  auto text = sealer->Open((*env)->c, (*env)->n, (*env)->ev);
  if (!text) return Refuse(kOpenFailed, "the sealed media did not open");
  auto d = DecodeMediaDescriptor(*text);
  keys::Wipe(*text);  // it held the media keys
  if (!d) return base::Fail(d.error());
  // A descriptor copied into another message can still decrypt under the same key; the binding is
  // what refuses it.
  if (auto st = CheckBinding(*d, body_nonce, sender_id); !st) return base::Fail(st.error());
  return d;
}

Result<keys::SecureBytes> OpenObject(const MediaObject& object, std::string_view data) {
  auto key = keys::DecodeB64Secret(object.media_key);
  if (!key || key->size() != kSS1KeySize) return Refuse(kMalformed, "media_key");
  // The sign is tested first because a negative csize would become a huge number in the cast. A
  // wrong length is refused before any decryption.
  if (object.csize < 0 || data.size() != static_cast<uint64_t>(object.csize)) {
    return Refuse(kMalformed, "the object is not csize bytes");
  }
  auto plain = SS1Open(data, key->view());
  if (!plain) return base::Fail(plain.error());
  if (object.size < 0 || plain->size() != static_cast<uint64_t>(object.size)) {
    return Refuse(kMalformed, "the object opened to another size than size");
  }
  return plain;
}

}  // namespace quiv::envelope
