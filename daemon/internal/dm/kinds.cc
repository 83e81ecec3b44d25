/*
 * Sorts a message's type word into a small set of kinds and builds what a kind carries: a call
 * outcome, a share card, a GIF reference, a quote view or a short preview. KindOf picks the kind.
 * ApplyKind expects m.kind to be set already, decodes the body or metadata of calls and shares,
 * and falls back to "unknown" with the content stripped when that fails. The decoders check size,
 * JSON depth, types and ranges, and answer nullopt for what does not fit. No call leaves state
 * behind for the next.
 */
#include "internal/dm/kinds.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/dm/helpers.h"
#include "internal/dm/media.h"
#include "internal/dm/poll.h"
#include "internal/envelope/quote.h"

namespace quiv::dm {

namespace {

using Json = nlohmann::json;

// Depth is checked on the raw text before a tree is built, so 65 levels are refused unparsed. With
// exceptions off, bad JSON comes back as a discarded value and becomes nullopt.
std::optional<Json> ParseBounded(std::string_view text) {
  if (base::JsonDepth(text) > 64) return std::nullopt;
  auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Accepts 3 and 3.0 but not 3.5 or "3". The range check comes before the cast because converting
// an out-of-range double to an integer is undefined.
std::optional<int64_t> Whole(const Json& v, int64_t lo, int64_t hi) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) return std::nullopt;
  return static_cast<int64_t>(d);
}

// A missing member and one that is not a string both give "", so callers need only one check.
std::string StrMember(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Matching ignores case, and an unrecognised word becomes "unknown". The input is a type, not a
// kind: "call_event" gives "call", but "call" itself gives "unknown".
std::string KindOf(std::string_view type) {
  // Nearly every row: no lower-case copy to compare.
  if (type.empty() || Word(type) == "text") return "text";
  const std::string lower = Lower(type);
  const std::string_view t = lower;
  if (t.empty() || t == "ai" || t == "text") return "text";
  if (t == "gif") return "gif";
  if (t == "file" || t == "document") return "file";
  if (t == "poll") return "poll";
  if (t == "photo" || t == "image") return "image";
  if (t == "video") return "video";
  if (t == "voice" || t == "audio") return "voice";
  if (t == "system") return "system";
  if (t == "call_event") return "call";
  if (t == "news_share" || t == "entertainment_share") return "share";
  if (t == "thought_share" || t == "shared_thought") return "shared_thought";
  return "unknown";
}

// Only result is required. A kind member may be absent, but if present it must be "call". For
// example, result "Ended", callType "VIDEO" and durationSec 59.5 give ended, video and 60 seconds.
std::optional<nodeapi::ChatMessageCall> DecodeCall(std::string_view body) {
  if (body.empty() || body.size() > 16384) return std::nullopt;
  auto j = ParseBounded(body);
  if (!j || !j->is_object()) return std::nullopt;
  if (auto k = j->find("kind"); k != j->end())
    if (!k->is_string() || k->get<std::string>() != "call") return std::nullopt;
  auto r = j->find("result");
  if (r == j->end() || !r->is_string()) return std::nullopt;
  std::string res = Lower(r->get<std::string>());
  // Both spellings are accepted, and one is passed on.
  if (res == "cancelled") res = "canceled";
  if (res != "busy" && res != "ended" && res != "missed" && res != "timeout" && res != "declined" &&
      res != "canceled")
    return std::nullopt;
  nodeapi::ChatMessageCall c;
  c.result = res;
  auto ct = j->find("callType");
  // Anything other than "video", including a missing callType, counts as audio.
  c.media = ct != j->end() && ct->is_string() && Lower(ct->get<std::string>()) == "video" ? "video" : "audio";
  if (res == "ended") {
    auto d = j->find("durationSec");
    if (d != j->end() && d->is_number()) {
      double v = d->get<double>();
      if (!std::isnan(v)) {
        double rounded = std::round(v);  // half away from zero
        // The range is tested on the double, so the cast cannot overflow. A call of 0.4 seconds
        // rounds to 0 and carries no duration.
        if (rounded >= 1 && rounded <= 172800) c.duration_s = static_cast<int64_t>(rounded);
      }
    }
  }
  return c;
}

std::optional<Json> MetaObject(std::string_view metadata, std::string_view name) {
  if (metadata.empty() || metadata.size() > 262144) return std::nullopt;
  auto j = ParseBounded(metadata);
  if (!j) return std::nullopt;
  // Metadata may be JSON encoded once more as a string. One such layer is unwrapped, with the
  // depth limit applied again to the inner text; a second layer fails the object check below.
  if (j->is_string()) {
    j = ParseBounded(j->get<std::string>());
    if (!j) return std::nullopt;
  }
  if (!j->is_object()) return std::nullopt;
  auto it = j->find(std::string(name));
  if (it == j->end() || !it->is_object()) return std::nullopt;
  return *it;
}

// Tells whether a line is the stock sentence for this share rather than the sender's words. The
// match is exact: three news items match "Shared 3 stories" but not "shared 3 stories". For one
// title both the movie and show wordings are tried, as the caller does not pass which it was.
bool IsGeneratedShareLine(std::string_view line, std::string_view title, size_t n, bool news) {
  if (line.empty()) return false;
  std::string t(title), ns = std::to_string(n);
  std::vector<std::string> c;
  if (news && n == 1) {
    c = {"Shared a story: " + t, "Shared a story with you: " + t};
  } else if (news) {
    c = {"Shared " + ns + " stories", "Shared " + ns + " stories with you"};
  } else if (n != 1) {
    c = {"Shared " + ns + " titles", "Shared " + ns + " titles with you"};
  } else {
    c = {"Shared a movie: " + t, "Shared a show: " + t, "Shared a movie with you: " + t,
         "Shared a show with you: " + t};
  }
  for (const auto& x : c)
    if (line == x) return true;
  return false;
}

// Recovers the note from the sentence a share is sent with. Title Dune, year 2021 and body Check
// out Dune (2021) - "so good" give: so good. With several titles the label is the titles joined by
// commas, without years.
std::string EntertainmentNote(const std::vector<std::string>& titles, const std::vector<int64_t>& years,
                              std::string_view body) {
  if (titles.empty() || body.empty()) return "";
  std::string label, lead;
  if (titles.size() == 1) {
    label = titles[0];
    if (!years.empty() && years[0] > 0) label += " (" + std::to_string(years[0]) + ")";
    lead = "Check out " + label;
  } else {
    for (size_t i = 0; i < titles.size(); ++i) label += (i ? ", " : "") + titles[i];
    lead = "Check out these titles: " + label;
  }
  const std::string sep = " - \"";
  std::string prefix = lead + sep;
  // The body must be longer than the prefix because the prefix itself ends in a quote, which would
  // otherwise also pass as the closing one and make the length wrap.
  if (body.size() > prefix.size() && body.substr(0, prefix.size()) == prefix && body.back() == '"')
    return Trim(body.substr(prefix.size(), body.size() - prefix.size() - 1));
  std::string probe = label + sep;
  // Other lead words are accepted as long as the label and separator appear. The check on from
  // keeps the length from wrapping when the only quote is the opening one.
  size_t at = body.find(probe);
  if (at != std::string_view::npos && body.back() == '"') {
    size_t from = at + probe.size();
    if (from < body.size() - 1) return Trim(body.substr(from, body.size() - 1 - from));
  }
  return "";
}

// Any type but news_share is read as an entertainment share. Items without a usable title, or with
// a type other than tv or movie, are skipped, and a share left with none is refused. When opened
// is false the card has no note, even if the metadata holds one.
std::optional<nodeapi::ChatMessageShare> DecodeShare(std::string_view type, std::string_view metadata,
                                                     std::string_view body, bool opened) {
  bool news = Lower(type) == "news_share";
  auto meta = MetaObject(metadata, news ? "news_share" : "entertainment_share");
  if (!meta) return std::nullopt;
  auto items = meta->find("items");
  if (items == meta->end() || !items->is_array() || items->empty()) return std::nullopt;
  nodeapi::ChatMessageShare card;
  card.kind = "news";
  int shows = 0, films = 0;
  std::vector<std::string> titles;
  std::vector<int64_t> years;
  for (const auto& el : *items) {
    // A non-object entry becomes an empty object, so it has no title and is skipped like any other
    // untitled item.
    Json o = el.is_object() ? el : Json::object();
    std::string title = Clean(Trim(StrMember(o, "title")), 300);
    if (title.empty()) continue;
    nodeapi::ChatMessageShareItemsItem item;
    item.title = title;
    int64_t year = 0;
    if (news) {
      std::string src = Clean(Trim(StrMember(o, "source")), 120);
      if (!src.empty()) item.source = src;
      if (auto it = o.find("distinctSources"); it != o.end())
        if (auto v = Whole(*it, 1, 1000)) item.sources = *v;
    } else {
      std::string k = Lower(StrMember(o, "type"));
      if (k == "tv") {
        item.kind = "tv";
        shows++;
      } else if (k == "movie") {
        item.kind = "movie";
        films++;
      } else {
        continue;
      }
      if (auto it = o.find("releaseYear"); it != o.end())
        if (auto v = Whole(*it, 1800, 2200)) {
          item.year = *v;
          year = *v;
        }
    }
    titles.push_back(title);
    // Pushed even when it is 0, so years[i] belongs to titles[i]. EntertainmentNote reads 0 as no
    // year.
    years.push_back(year);
    // The card stops at 10 items while titles keeps counting. With 12 titles, the line "Shared 12
    // titles" is therefore still recognised.
    if (card.items.size() < 10) card.items.push_back(std::move(item));
  }
  if (card.items.empty()) return std::nullopt;
  // Two shows and no films give "tv", two shows and one film "mixed", films alone "movie". Items
  // past the tenth count here too.
  if (!news) card.kind = shows > 0 && films == 0 ? "tv" : (shows > 0 && films > 0 ? "mixed" : "movie");
  if (!opened) return card;
  std::string note;
  if (news) {
    auto hn = meta->find("hasNote");
    if (hn != meta->end() && hn->is_boolean() && hn->get<bool>()) note = Trim(base::ToValidUtf8(body));
  } else {
    note = Trim(StrMember(*meta, "note"));
    if (note.empty()) note = EntertainmentNote(titles, years, base::ToValidUtf8(body));
  }
  // titles has a first element because the card has an item. A stock sentence is dropped so that
  // it does not show as a personal note.
  if (IsGeneratedShareLine(note, titles[0], titles.size(), news)) note.clear();
  if (!note.empty()) card.note = Clean(note, 20000);
  return card;
}

void ApplyKind(nodeapi::ChatMessage& m, std::string_view type, std::string_view metadata,
               std::string_view body, bool opened) {
  // Words compared as views (a length check first); nearly every message is of none of these kinds.
  const Word kind(m.kind.str());
  // The branches below test m.kind again rather than this view, because they may rewrite it to
  // "unknown".
  if (kind != "call" && kind != "share" && kind != "unknown") return;
  if (m.kind == "call") {
    std::optional<nodeapi::ChatMessageCall> c;
    if (opened) c = DecodeCall(body);
    if (c) {
      m.call = *c;
      m.text.reset();
      m.reply_to.reset();
      m.media.clear();
      m.poll.reset();
      return;
    }
    m.kind = "unknown";
  } else if (m.kind == "share") {
    if (auto s = DecodeShare(type, metadata, body, opened)) {
      m.share = std::move(*s);
      m.text.reset();
      m.media.clear();
      m.poll.reset();
      return;
    }
    m.kind = "unknown";
  }
  // Not an else: it also catches a call or share that has just been downgraded, so its raw body
  // does not show as text.
  if (m.kind == "unknown") {
    m.text.reset();
    m.media.clear();
    m.poll.reset();
    m.call.reset();
    m.share.reset();
  }
}

bool LooksLikeLink(std::string_view text) {
  std::string l = Lower(text);
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0;
}

// A body that repeats the GIF or begins with a link is not a caption. Trimming comes first because
// LooksLikeLink tests only the very start.
std::string GifCaption(std::string_view body, std::string_view gif) {
  std::string c = Trim(body);
  if (c.empty() || c == gif || LooksLikeLink(c)) return "";
  return c;
}

// Gives exactly one reference either way. With no media store, no GIF or no usable description,
// the message id stands in as the media id.
std::vector<nodeapi::MediaRef> GifRef(Media* media, const std::string& scope, const std::string& message_id,
                                      const std::string& gif) {
  if (media && !gif.empty()) {
    auto r = media->DescribeGif(scope, message_id, gif);
    if (r && !r->media_id.empty()) return {*r};
  }
  nodeapi::MediaRef ref;
  ref.media_id = message_id;
  ref.kind = "gif";
  ref.mime = "image/gif";
  return {ref};
}

// The held message decides the kind when there is one; otherwise the quote's message_type does,
// and a missing type counts as text. For text and system quotes out.kind is left unset.
QuoteViewOut QuoteView(const Json& quote, const nodeapi::ChatMessage* held) {
  QuoteViewOut out;
  std::string kind;
  if (held) {
    kind = held->kind.str();
  } else {
    auto mt = quote.is_object() ? quote.find("message_type") : quote.end();
    kind = KindOf(quote.is_object() && mt != quote.end() && mt->is_string() ? mt->get<std::string>() : "");
  }
  std::string text = quote.is_object() ? envelope::QuoteText(quote) : std::string();
  if (kind == "poll") {
    out.kind = "poll";
    if (auto p = DecodePollBody(text)) out.preview = "📊 " + p->question;
    return out;
  }
  if (kind == "text" || kind == "system") {
    out.preview = text;
    return out;
  }
  if (kind == "call" || kind == "unknown") {
    out.kind = kind;
    return out;
  }
  if (kind == "share") {
    out.kind = "share";
    if (held && held->share && !held->share->items.empty()) {
      out.share = nodeapi::ChatMessageReplyToShare{held->share->kind.str(),
                                                   static_cast<int64_t>(held->share->items.size())};
      out.preview = held->share->items[0].title;
    } else {
      // The raw type is read again because KindOf folds both share types into "share", while the
      // title's wording depends on which it was.
      std::string mt = quote.is_object() ? StrMember(quote, "message_type") : "";
      out.preview = TitleFromShareBody(mt, text);
    }
    return out;
  }
  out.kind = kind;
  // Links and text that looks like JSON are payload rather than caption, so only the kind is shown
  // for them.
  if (!(LooksLikeLink(text) || (!text.empty() && (text[0] == '{' || text[0] == '[')))) out.preview = text;
  return out;
}

// Returns "" when the body does not open with the expected words or names several titles.
std::string TitleFromShareBody(std::string_view type, std::string_view body) {
  std::string b = Trim(body);
  std::string t = Lower(type);
  std::string out;
  if (t == "news_share" && b.size() > 15 && b.rfind("Shared a story: ", 0) == 0) {
    out = b.substr(16);
  } else if (t == "entertainment_share" && b.size() >= 10 && b.rfind("Check out ", 0) == 0 &&
             b.rfind("Check out these titles", 0) != 0) {
    out = b.substr(10);
    // The note is cut before the year because the pattern matches only at the end: Dune (2021) -
    // "so good" becomes Dune (2021), then Dune.
    if (size_t at = out.find(" - \""); at != std::string::npos) out = out.substr(0, at);
    static const RE2 year("\\s*\\(\\d{4}\\)\\s*$");
    RE2::Replace(&out, year, "");
  }
  return Clean(Trim(out), 200);
}

// Each title ends with a newline, so neighbouring titles and the note do not run together.
std::string ShareWords(const std::optional<nodeapi::ChatMessageShare>& card) {
  if (!card) return "";
  std::string out;
  for (const auto& i : card->items) out += i.title + "\n";
  if (card->note) out += *card->note;
  return out;
}

std::optional<std::pair<std::string, nodeapi::ChatThreadPreviewShare>> SharePreview(
    const std::optional<nodeapi::ChatMessageShare>& card) {
  if (!card || card->items.empty()) return std::nullopt;
  return std::make_pair(
      OneLine(card->items[0].title, 80),
      nodeapi::ChatThreadPreviewShare{card->kind.str(), static_cast<int64_t>(card->items.size())});
}

// Of the kinds KindOf returns, only "text" and "system" are not listed.
bool PreviewKind(std::string_view k) {
  static const char* const kKinds[] = {"gif",   "call",  "file",  "poll",    "image",
                                       "video", "voice", "share", "unknown", "shared_thought"};
  return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const char* x) { return k == x; });
}

// Expects lower case, since the direct comparison with "text" is exact. "ai" and "system" give
// false, while an unrecognised word gives true because "unknown" is a preview kind.
bool NameableType(const std::string& lower_type) {
  if (lower_type.empty() || lower_type == "text") return true;
  return PreviewKind(KindOf(lower_type));
}

}  // namespace quiv::dm
