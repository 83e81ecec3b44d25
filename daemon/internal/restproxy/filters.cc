/*
 * Rewrites JSON answers so that only chosen parts of them go on to the front end. ApplyFilter
 * picks the filter; apart from kNone, each one parses the whole answer first and returns an error
 * if that fails. Some filters take named keys out and let the rest through, others build a new
 * object from the members they know. The wiki filters write their text directly through WritePage,
 * while the others serialise a tree. Nothing is kept between calls.
 */
#include "internal/restproxy/filters.h"

#include <algorithm>
#include <charconv>

#include "internal/base/jsontree.h"
#include "internal/base/text.h"
#include "internal/base/unicode_space.h"
#include "internal/wikipage/wikipage.h"

namespace quiv::restproxy {

namespace jt = base::jsontree;
using jt::Array;
using jt::Object;
using jt::Value;

namespace {

// The two differ only in the first flag, the escaping of "<", ">" and "&", which PostboxEmail
// alone turns off.
constexpr jt::WriteOptions kEscaped{true, true};
constexpr jt::WriteOptions kUnescaped{false, true};

// The parser's own error is replaced by one fixed text, which all the filters that read JSON pass
// on.
base::Result<Value> ReadAny(std::string_view answer) {
  auto v = jt::Read(answer);
  if (!v) return base::Fail("restproxy: the answer is not readable JSON");
  return std::move(*v);
}

base::Result<Object> ReadObject(std::string_view answer) {
  auto v = ReadAny(answer);
  if (!v) return base::Fail(v.error());
  if (auto* o = v->AsObject()) return std::move(*o);
  return base::Fail("restproxy: the answer is not a JSON object");
}

const Value* Member(const Object& o, std::string_view key) {
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}
const Object* ObjectMember(const Object& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v ? v->AsObject() : nullptr;
}
const Array* ArrayMember(const Object& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v ? v->AsArray() : nullptr;
}
// A missing member, a value of another type and an empty string all come back as "", so callers
// can compare the result with a word directly but cannot tell these cases apart.
std::string StringMember(const Object& o, std::string_view key) {
  const Value* v = Member(o, key);
  const std::string* s = v ? v->AsString() : nullptr;
  return s ? *s : std::string();
}

// A tree number carries its literal text, so the count is stored as decimal digits.
Value Count(std::size_t n) { return Value{jt::Number{std::to_string(n)}}; }

// Works in place at every depth. A dropped key goes with its whole subtree, so only kept members
// are descended into; erase hands back the next iterator, which is why the loop steps forward only
// in the other branch.
void DropKeys(Value& v) {
  if (auto* o = v.AsObject()) {
    for (auto it = o->begin(); it != o->end();) {
      if (DroppedKey(it->first)) {
        it = o->erase(it);
      } else {
        DropKeys(it->second);
        ++it;
      }
    }
  } else if (auto* a = v.AsArray()) {
    for (auto& e : *a) DropKeys(e);
  }
}

// A page as the front end may see it, appended to out; false, with nothing written, when it may not
// see it at all. Written straight out (the keys in the sorted order a tree would give them) rather
// than built as a tree of one object per line: a page can hold tens of thousands of lines.
// The page's id when the front end may see the page, else nullptr.
const std::string* ShownID(const Object& page) {
  // Lets id be bound by reference, without a copy, when page_id is missing or not a string; such a
  // page then goes through the same check as one with an empty id.
  static const std::string kNone;
  const Value* idv = Member(page, "page_id");
  const std::string* idp = idv ? idv->AsString() : nullptr;
  const std::string& id = idp ? *idp : kNone;
  // The id must already be spelled the way ValidPageID returns it: one that would be rewritten is
  // refused, not corrected. Pages under "people/" are withheld here and archived ones just below.
  auto [canon, ok] = wikipage::ValidPageID(id);
  if (!ok || canon != id || id.rfind("people/", 0) == 0) return nullptr;
  if (StringMember(page, "status") == "archived") return nullptr;
  return &id;
}

// ShownID is asked before the first byte goes out, so a false return leaves out as it was. The
// members are written by hand in sorted order, from created_at to version, and so are those of
// each line, from closed to text; a new member has to go in at its alphabetical place.
bool WritePage(const Object& page, std::string& out) {
  const std::string* shown = ShownID(page);
  if (!shown) return false;
  const std::string& id = *shown;
  const Value* bodyv = Member(page, "body");
  const std::string* body = bodyv ? bodyv->AsString() : nullptr;
  // A missing body, or one that is not a string, is parsed as empty text, so the page still comes
  // out with its other members.
  const wikipage::PageView parsed = wikipage::ParseView(body ? std::string_view(*body) : std::string_view());
  // Writes its own leading comma, so it works only once a member is already out. The key goes in
  // unescaped, which the fixed plain names used here allow.
  auto kept = [&](const char* k) {
    if (const Value* v = Member(page, k)) {
      out += ",\"";
      out += k;
      out += "\":";
      jt::Write(*v, out, kEscaped);
    }
  };
  out += '{';
  // "created_at" sorts first; a comma goes before every later member, so "held_back" is written
  // after it with one only when it was there.
  if (const Value* v = Member(page, "created_at")) {
    out += "\"created_at\":";
    jt::Write(*v, out, kEscaped);
    out += ',';
  }
  out += "\"held_back\":";
  out += std::to_string(parsed.held_back);
  kept("kind");
  out += ",\"lines\":[";
  bool first = true;
  for (const auto& l : parsed.lines) {
    out += first ? "{" : ",{";
    first = false;
    if (l.closed) out += "\"closed\":true,";
    out += l.editable ? "\"editable\":true," : "\"editable\":false,";
    out += l.head ? "\"kind\":\"head\"," : "\"kind\":\"line\",";
    if (l.has_id) {
      out += "\"line_id\":\"";
      out.append(l.id.data(), l.id.size());
      out += "\",";
    }
    out += "\"text\":";
    jt::WriteString(l.text, out, kEscaped);
    out += '}';
  }
  out += ']';
  if (parsed.meta) {
    out += ",\"meta\":";
    jt::Write(wikipage::MetaValue(*parsed.meta), out, kEscaped);
  }
  out += ",\"page_id\":";
  jt::WriteString(id, out, kEscaped);
  for (const char* k : {"title", "updated_at", "updated_by", "version"}) kept(k);
  out += '}';
  return true;
}

// The whole literal must be consumed as an integer. With the range 0 to 1,000,000, "60" passes;
// "1.5" and "1e3" stop after the first digit and are refused, and a number too big for 64 bits
// fails through ec.
bool WholeInRange(const Value& v, std::int64_t lo, std::int64_t hi) {
  const auto* n = v.AsNumber();
  if (!n) return false;
  std::int64_t x = 0;
  auto [p, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), x);
  return ec == std::errc() && p == n->text.data() + n->text.size() && x >= lo && x <= hi;
}

// The length limits count bytes. UTF-8 validity is tested first, so that the loop steps over whole
// characters. The loop refuses control characters and white space: "a@b" passes, "a @b" does not.
// Beyond the presence of an "@", the form of the address is not checked.
bool AcceptableAddress(const std::string& a) {
  if (a.size() < 3 || a.size() > 320 || !base::IsValidUtf8(a) || a.find('@') == std::string::npos)
    return false;
  for (std::size_t i = 0; i < a.size();) {
    std::size_t n = 0;
    int r = base::DecodeRune(a, i, n);
    i += n;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || base::IsSpaceRune(r)) return false;
  }
  return true;
}

bool IsWord(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

}  // namespace

// Takes any JSON value as the root, arrays and scalars included, where most other filters insist
// on an object.
base::Result<std::string> DropSecrets(std::string_view answer) {
  auto v = ReadAny(answer);
  if (!v) return base::Fail(v.error());
  DropKeys(*v);
  return jt::Write(*v, kEscaped);
}

base::Result<std::string> WikiPages(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  // The count comes first in the answer: the pages are counted before they are written, so that
  // they are written once, in place. The room asked for ahead is only a guess (a page's lines come
  // out about four times their size); pages never written to cost nothing.
  const Array* in = ArrayMember(*o, "pages");
  std::size_t count = 0;
  if (in)
    for (const auto& p : *in)
      if (const Object* po = p.AsObject(); po && ShownID(*po)) ++count;
  std::string out = "{\"count\":" + std::to_string(count) + ",\"pages\":[";
  // The guess is capped at 64 MiB: a 1 MiB answer asks for 4 MiB, while a 20 MiB answer, which
  // would ask for 80, gets 64. The last 64 bytes allow for the frame, and a longer result simply
  // makes the string grow.
  out.reserve(std::min<std::size_t>(answer.size() * 4, std::size_t{64} << 20) + 64);
  bool first = true;
  if (in)
    for (const auto& p : *in) {
      const Object* po = p.AsObject();
      // The same test as in the counting loop above, so that count equals the number of pages
      // written; the two must change together.
      if (!po || !ShownID(*po)) continue;
      if (!first) out += ',';
      first = false;
      WritePage(*po, out);
    }
  out += "]}";
  return out;
}

base::Result<std::string> WikiPage(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  std::string out = "{\"page\":";
  const Object* p = ObjectMember(*o, "page");
  // A missing page, one that is not an object and one that is withheld all give {"page":null}.
  // This relies on WritePage adding nothing when it returns false.
  if (!p || !WritePage(*p, out)) out += "null";
  out += '}';
  return out;
}

base::Result<std::string> MindRecords(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  Array records;
  if (const Array* in = ArrayMember(*o, "records")) {
    for (const auto& r : *in) {
      const Object* ro = r.AsObject();
      if (!ro) continue;
      Object kept;
      // Only these members are copied, with their values as they stand; one that is absent stays
      // absent and does not become null. Entries that are not objects are skipped above.
      for (const char* k : {"id", "text", "source", "timestamp", "synced_at", "deleted"}) {
        if (const Value* v = Member(*ro, k)) kept[k] = *v;
      }
      records.push_back(Value{std::move(kept)});
    }
  }
  Object out;
  out["records"] = Value{std::move(records)};
  if (const Value* c = Member(*o, "nextCursor")) out["nextCursor"] = *c;
  return jt::Write(Value{std::move(out)}, kEscaped);
}

base::Result<std::string> AgentsList(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  Array agents;
  if (const Array* in = ArrayMember(*o, "agents")) {
    for (const auto& a : *in) {
      const Object* ao = a.AsObject();
      if (!ao) continue;
      Object agent = *ao;
      if (auto it = agent.find("events"); it != agent.end()) {
        if (Array* ev = it->second.AsArray()) {
          Array kept;
          // Only the last 200 events are looked at: with 250 of them, from is 50 and events 50 to
          // 249 remain. Entries that are not objects are then dropped from that window without
          // older ones taking their place.
          std::size_t from = ev->size() > 200 ? ev->size() - 200 : 0;
          for (std::size_t i = from; i < ev->size(); ++i) {
            Object* e = (*ev)[i].AsObject();
            if (!e) continue;
            // e points into the element that the next line moves away, so the erase has to come
            // first.
            e->erase("file_content");
            kept.push_back(std::move((*ev)[i]));
          }
          *ev = std::move(kept);
        }
      }
      agents.push_back(Value{std::move(agent)});
    }
  }
  Object out;
  out["count"] = Count(agents.size());
  out["agents"] = Value{std::move(agents)};
  if (const Value* m = Member(*o, "message")) out["message"] = *m;
  return jt::Write(Value{std::move(out)}, kEscaped);
}

base::Result<std::string> AppsList(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  Array apps;
  if (const Array* in = ArrayMember(*o, "apps")) {
    for (const auto& a : *in) {
      const Object* ao = a.AsObject();
      if (!ao) continue;
      // The app is copied and three keys are taken out, so any other member passes; a field newly
      // added to the answer goes through until it is erased here as well.
      Object app = *ao;
      app.erase("share_hash");
      app.erase("share_expires");
      app.erase("path");
      apps.push_back(Value{std::move(app)});
    }
  }
  Object out;
  out["count"] = Count(apps.size());
  out["apps"] = Value{std::move(apps)};
  if (const Value* m = Member(*o, "message")) out["message"] = *m;
  return jt::Write(Value{std::move(out)}, kEscaped);
}

base::Result<std::string> ProfileFull(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  const Object* user = ObjectMember(*o, "user");
  const Object* rel = ObjectMember(*o, "relationship");
  // Copies strings of up to 2000 bytes. A longer one is left out whole, not cut, and a missing
  // source object adds nothing, so "user" and "relationship" can come out as empty objects.
  auto copy = [](const Object* from, Object& to, std::string_view key) {
    if (!from) return;
    const Value* v = Member(*from, key);
    const std::string* s = v ? v->AsString() : nullptr;
    if (s && s->size() <= 2000) to[std::string(key)] = Value{*s};
  };
  Object u, r;
  copy(user, u, "first_name");
  copy(user, u, "last_name");
  copy(user, u, "username");
  // The bio goes out only when request_status, trimmed and folded, is "accepted"; without a
  // relationship object the status reads as "" and the bio stays out.
  if (rel && base::Fold(base::TrimSpace(StringMember(*rel, "request_status"))) == "accepted")
    copy(user, u, "bio");
  copy(rel, r, "type_name");
  copy(rel, r, "first_message_date");
  Object out;
  out["user"] = Value{std::move(u)};
  out["relationship"] = Value{std::move(r)};
  return jt::Write(Value{std::move(out)}, kEscaped);
}

// Builds the status up from nothing: a word, number or flag is copied only after it passes its own
// check, and one that fails is left out without failing the whole answer.
base::Result<std::string> CommsStatus(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  Object out;
  if (const Object* wa = ObjectMember(*o, "whatsapp")) {
    Object w;
    std::string line = StringMember(*wa, "line");
    if (IsWord(line, {"banned", "linked", "unknown", "outdated", "line_down", "connecting", "logged_out",
                      "not_linked", "not_offered"}))
      w["line"] = Value{line};
    // AsBool gives a pointer, so this tests the type and not the value: a false is copied as well
    // as a true.
    if (const Value* p = Member(*wa, "photos"); p && p->AsBool()) w["photos"] = *p;
    if (const Object* send = ObjectMember(*wa, "send")) {
      std::string wait = StringMember(*send, "wait");
      if (wait == "none" || wait == "human") {
        Object s;
        s["wait"] = Value{wait};
        std::vector<const char*> keys = {"per_minute", "per_hour"};
        // gap_ms goes along only when wait is "none"; the two rates go with either word. A number
        // out of range is dropped by itself and the others stay.
        if (wait == "none") keys.push_back("gap_ms");
        for (const char* k : keys) {
          if (const Value* v = Member(*send, k); v && WholeInRange(*v, 0, 1'000'000)) s[k] = *v;
        }
        w["send"] = Value{std::move(s)};
      }
    }
    if (!w.empty()) out["whatsapp"] = Value{std::move(w)};
  }
  if (const Object* mail = ObjectMember(*o, "mail")) {
    if (const Array* boxes = ArrayMember(*mail, "mailboxes")) {
      Array kept;
      for (const auto& b : *boxes) {
        // The limit counts mailboxes kept, not entries read, so those refused below do not use up
        // the ten places.
        if (kept.size() >= 10) break;
        const Object* bo = b.AsObject();
        if (!bo) continue;
        const Value* addr = Member(*bo, "address");
        const std::string* a = addr ? addr->AsString() : nullptr;
        if (!a || !AcceptableAddress(*a)) continue;
        Object box;
        box["address"] = Value{*a};
        std::string state = StringMember(*bo, "state");
        // An unknown state is left out, but the mailbox is still listed with its address.
        if (state == "connected" || state == "needs_sign_in") box["state"] = Value{state};
        kept.push_back(Value{std::move(box)});
      }
      Object m;
      m["mailboxes"] = Value{std::move(kept)};
      out["mail"] = Value{std::move(m)};
    }
  }
  if (const Object* reader = ObjectMember(*o, "reader")) {
    const Value* sorter = Member(*reader, "sorter");
    if (sorter && sorter->AsString()) {
      // Any sorter name but "claude" is reduced to "other", so the name itself does not go out.
      // zero_retention is written either way, and is true only for "claude" with a JSON true in
      // the answer; a missing or other value gives false.
      bool claude = *sorter->AsString() == "claude";
      Object r;
      r["sorter"] = Value{std::string(claude ? "claude" : "other")};
      const Value* zr = Member(*reader, "zero_retention");
      r["zero_retention"] = Value{claude && zr && zr->AsBool() && *zr->AsBool()};
      if (const Value* others = Member(*reader, "others"); others && others->AsBool()) r["others"] = *others;
      out["reader"] = Value{std::move(r)};
    }
  }
  return jt::Write(Value{std::move(out)}, kEscaped);
}

base::Result<std::string> PostboxEmail(std::string_view answer) {
  auto o = ReadObject(answer);
  if (!o) return base::Fail(o.error());
  // These keys are taken out at the top level only, whereas DropKeys below goes through every
  // depth.
  for (const char* k : {"html_state", "html_safe", "html_remote", "html_links", "html_cut"}) o->erase(k);
  Value v{std::move(*o)};
  DropKeys(v);
  return jt::Write(v, kUnescaped);
}

// kNone hands the answer back unread, so it need not be JSON at all; every other listed filter
// fails on text that does not parse.
base::Result<std::string> ApplyFilter(Filter f, std::string_view answer) {
  switch (f) {
    case Filter::kNone:
      return std::string(answer);
    case Filter::kDropSecrets:
      return DropSecrets(answer);
    case Filter::kWikiPages:
      return WikiPages(answer);
    case Filter::kWikiPage:
      return WikiPage(answer);
    case Filter::kMindRecords:
      return MindRecords(answer);
    case Filter::kAgentsList:
      return AgentsList(answer);
    case Filter::kAppsList:
      return AppsList(answer);
    case Filter::kProfileFull:
      return ProfileFull(answer);
    case Filter::kCommsStatus:
      return CommsStatus(answer);
    case Filter::kPostboxEmail:
      return PostboxEmail(answer);
  }
  return std::string(answer);
}

}  // namespace quiv::restproxy
