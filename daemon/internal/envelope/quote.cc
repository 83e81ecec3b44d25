/*
 * Moves reply data between its local and its wire form, and finds the link of a GIF message. On
 * the way out, SealReplyWire copies a fixed set of keys, picks the quoted text from the unscrubbed
 * reply and puts it back only in sealed form. On the way in, OpenReply reverses this and writes
 * the opened text into fields that QuoteText reads. OpenGifWire tries the sealed link before the
 * plain one, and both must pass IsGifURL. No state is kept here; the caller brings the sealer.
 */
#include "internal/envelope/quote.h"

#include "internal/base/text.h"
#include "internal/keys/errors.h"

namespace quiv::envelope {

namespace {

// An allow-list: a key missing here is dropped, so a new field stays off the wire until it is
// added. The text keys that QuoteText reads must stay out of it.
constexpr std::string_view kReplyKeys[] = {"message_id", "messageId",  "sender_id", "recipient_id",
                                           "channel_id", "event_id",   "chat_id",   "message_type",
                                           "timestamp",  "created_at", "uri",       "thumbnailUri"};

// The pointer leads into `v` itself, so it lasts only as long as that value is alive and
// unchanged.
const std::string* TextOf(const Json* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool NonEmptyText(const Json* v) {
  const std::string* t = TextOf(v);
  return t != nullptr && !t->empty();
}

}  // namespace

// SealReplyWire builds the same fields by hand, so a change to the wire form has to be made in
// both places.
OrderedJson SealedQuote::ToJson() const {
  OrderedJson j = OrderedJson::object();
  j["content"] = content;
  j["iv"] = iv;
  if (encryption_version != 0) j["encryption_version"] = encryption_version;
  j["v"] = v;
  return j;
}

// The first usable text wins, transcripts before typed text, and blank ones are passed over. With
// is_encrypted true, "content" is skipped but "message" still counts: {"is_encrypted": true,
// "content": "x", "message": "hi"} gives "hi". Only a boolean true counts as encrypted.
std::string QuoteText(const Json& reply) {
  const Json* enc = Member(reply, "is_encrypted");
  const bool encrypted = enc != nullptr && enc->is_boolean() && enc->get<bool>();
  for (std::string_view key : {"audioSTT", "STTResult", "content", "message"}) {
    if (key == "content" && encrypted) continue;
    const std::string* t = TextOf(Member(reply, key));
    if (t != nullptr && !IsBlank(*t)) return *t;
  }
  return {};
}

Json ScrubReplyForWire(const Json& reply) {
  Json out = Json::object();
  for (std::string_view key : kReplyKeys) {
    const Json* v = Member(reply, key);
    if (v != nullptr && !v->is_null()) out[std::string(key)] = *v;
  }
  if (!out.contains("message_id") && out.contains("messageId")) out["message_id"] = out["messageId"];
  if (const Json* q = Member(reply, "sealed_quote"); q != nullptr && AsMap(*q)) out["sealed_quote"] = *q;
  return out;
}

Result<SealedQuote> SealQuote(Sealer& sealer, std::string_view text) {
  auto s = sealer.Seal(text);
  if (!s) return base::Fail(s.error());
  return SealedQuote{s->content, s->iv, s->ev, 1};
}

// A quote that is already sealed goes on as it is and is not sealed twice. No usable text is no
// error; a failed seal still returns the scrubbed reply, next to the error.
ReplyWire SealReplyWire(Sealer* sealer, const Json& reply) {
  ReplyWire out{ScrubReplyForWire(reply), std::nullopt};
  const Json* q = Member(out.reply, "sealed_quote");
  if (q != nullptr && !q->is_null()) return out;
  // Read from `reply`, not from out.reply, where scrubbing has already removed the text keys.
  const std::string text = QuoteText(reply);
  if (text.empty()) return out;
  if (sealer == nullptr) {
    // Quoted text with nothing to seal it: it must not leave in the clear, and the reply leaves
    // without a quote.
    out.error = base::Error("envelope: no sealer for the quoted text");
    return out;
  }
  auto sq = SealQuote(*sealer, text);
  if (!sq) {
    out.error = sq.error();
    return out;
  }
  Json quote = {{"content", sq->content}, {"iv", sq->iv}};
  if (sq->encryption_version != 0) quote["encryption_version"] = sq->encryption_version;
  quote["v"] = sq->v;
  out.reply["sealed_quote"] = std::move(quote);
  return out;
}

// Without a usable sealed_quote the reply comes back unchanged. Otherwise sealed_quote is removed
// even when there is no sealer or the quote does not open, and the other fields then stay as they
// came.
Json OpenReply(Sealer* sealer, const Json& reply) {
  const Json* q = Member(reply, "sealed_quote");
  if (q == nullptr) return reply;
  auto quote = AsMap(*q);
  if (!quote) return reply;
  Json copy = reply;
  copy.erase("sealed_quote");
  const Json* c = Member(*quote, "content");
  const Json* iv = Member(*quote, "iv");
  if (sealer != nullptr && NonEmptyText(c) && NonEmptyText(iv)) {
    const Json* evj = Member(*quote, "encryption_version");
    const int64_t ev = evj != nullptr ? NumInt(*evj).first : 0;
    auto text = sealer->Open(*TextOf(c), *TextOf(iv), ev);
    if (text) {
      copy["content"] = *text;
      copy["message"] = *text;
      copy["is_encrypted"] = false;
      const std::string* mt = TextOf(Member(copy, "message_type"));
      if (mt != nullptr && *mt == "audio") copy["audioSTT"] = *text;
    }
  }
  return copy;
}

bool IsGifURL(std::string_view text) {
  if (text.size() <= 8) return false;
  // At most 2048 characters (code points; invalid bytes count one each).
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    base::DecodeRune(text, i, len);
    i += len;
    if (++chars > kMaxGifURL) return false;
  }
  constexpr std::string_view kScheme = "https://";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  const std::string_view rest = text.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  for (size_t i = 0; i < rest.size();) {
    size_t len = 1;
    const int r = base::DecodeRune(rest, i, len);
    if (r >= 0 && JsWhitespace(static_cast<char32_t>(r))) return false;
    i += len;
  }
  return true;
}

// The sealed text must be a JSON object with the link under "uri". Parsing does not throw; bad
// JSON, a missing link and a refused link all give kErrDoesNotOpen.
Result<std::string> OpenGif(Sealer& sealer, std::string_view c, std::string_view n, int64_t ev) {
  auto text = sealer.Open(c, n, ev);
  if (!text) return base::Fail(text.error());
  const Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail(keys::kErrDoesNotOpen);
  // The key is matched without regard to letter case; an exact "uri" wins over other spellings.
  const Json* uri = Member(doc, "uri");
  if (uri == nullptr) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& k = it.key();
      // Setting bit 0x20 turns an ASCII capital into its small letter, so "URI" and "Uri" match
      // too.
      if (k.size() == 3 && (k[0] | 0x20) == 'u' && (k[1] | 0x20) == 'r' && (k[2] | 0x20) == 'i') {
        uri = &*it;
        break;
      }
    }
  }
  const std::string* t = TextOf(uri);
  if (t == nullptr || !IsGifURL(*t)) return base::Fail(keys::kErrDoesNotOpen);
  return *t;
}

// An empty result means there is no link to show. A sealed link that fails to open is not
// reported; the plain "uri" is tried instead.
std::string OpenGifWire(Sealer* sealer, const Json& message) {
  const std::string* type = TextOf(Member(message, "message_type"));
  if (type == nullptr || *type != "gif") return {};
  if (sealer != nullptr) {
    if (auto g = PulseField(message, "gif_sealed")) {
      const Json* c = Member(*g, "c");
      const Json* n = Member(*g, "n");
      if (NonEmptyText(c) && NonEmptyText(n)) {
        const Json* evj = Member(*g, "ev");
        auto link = OpenGif(*sealer, *TextOf(c), *TextOf(n), evj != nullptr ? NumInt(*evj).first : 0);
        if (link) return *link;
      }
    }
  }
  const Json* uri = Member(message, "uri");
  const std::string* t = TextOf(uri);
  // Of a list of links only the first entry is looked at.
  if (t == nullptr && uri != nullptr && uri->is_array() && !uri->empty()) t = TextOf(&(*uri)[0]);
  if (t != nullptr && IsGifURL(*t)) return *t;
  return {};
}

}  // namespace quiv::envelope
