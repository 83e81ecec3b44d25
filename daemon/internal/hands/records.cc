#include "internal/hands/records.h"

#include "internal/base/text.h"
#include "internal/hands/card.h"

namespace quiv::hands {

namespace {

void PutString(std::string& out, std::string_view s) {
  out += '"';
  std::string valid = base::ToValidUtf8(s);
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes the members of one object in the order they are added, leaving out the empty ones.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Str(std::string_view key, std::string_view v, bool always = false) {
    if (v.empty() && !always) return;
    Key(key);
    PutString(out_, v);
  }
  void Bool(std::string_view key, bool v) {
    if (!v) return;
    Key(key);
    out_ += "true";
  }
  void Int(std::string_view key, int64_t v) {
    if (v == 0) return;
    Key(key);
    out_ += std::to_string(v);
  }
  template <class T, class F>
  void List(std::string_view key, const std::vector<T>& items, F each) {
    if (items.empty()) return;
    Key(key);
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      each(out_, items[i]);
    }
    out_ += ']';
  }
  void Map(std::string_view key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    Key(key);
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : m) {  // std::map is sorted by key
      if (!first) out_ += ',';
      first = false;
      PutString(out_, k);
      out_ += ':';
      PutString(out_, v);
    }
    out_ += '}';
  }
  void End() { out_ += '}'; }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    PutString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string EncodePrepared(const Prepared& p) {
  std::string out;
  ObjectWriter w(out);
  w.Str("kind", p.kind, true);
  w.List("paths", p.paths, [](std::string& o, const PathUse& u) {
    ObjectWriter x(o);
    x.Str("raw", u.raw);
    x.Bool("write", u.write);
    x.Bool("new", u.is_new);
    x.Bool("source", u.source);
    x.End();
  });
  w.List("targets", p.targets, [](std::string& o, const Target& t) {
    ObjectWriter x(o);
    x.Str("bundle_id", t.bundle_id);
    x.Str("app", t.app);
    x.Str("window", t.window);
    x.Str("url", t.url);
    x.End();
  });
  w.List("identities", p.identities, [](std::string& o, const Identity& t) {
    ObjectWriter x(o);
    x.Str("sha256", t.sha256);
    x.Str("signing_id", t.signing_id);
    x.Str("team_id", t.team_id);
    x.Str("name", t.name);
    x.End();
  });
  w.Int("bytes", p.bytes);
  w.Int("count", p.count);
  w.Str("text", p.text);
  w.Str("fingerprint", p.fingerprint);
  w.List("notes", p.notes, [](std::string& o, const std::string& n) { PutString(o, n); });
  w.List("note_items", p.note_items, [](std::string& o, const CardItem& it) {
    ObjectWriter x(o);
    x.Str("copy_key", it.copy_key, true);
    x.Map("args", it.args);
    x.End();
  });
  w.Bool("search_index", p.search_index);
  w.Int("trashes", p.trashes);
  w.Int("moves", p.moves);
  w.List("diff", p.diff, [](std::string& o, const DiffLine& d) {
    ObjectWriter x(o);
    x.Str("op", d.op, true);
    x.Str("text", d.text, true);
    x.End();
  });
  w.End();
  return out;
}

base::Error Refuse(std::string reason, std::string msg) {
  std::string text = reason + ": " + msg;
  return base::Error::WithPayload(std::move(text), Refusal{std::move(reason), std::move(msg)});
}

base::Error Fail(std::string status, std::string reason) {
  std::string text = status + ": " + reason;
  return base::Error::WithPayload(std::move(text), HandFailure{std::move(status), std::move(reason)});
}

const Refusal* AsRefusal(const base::Error& e) { return e.As<Refusal>(); }
const HandFailure* AsHandFailure(const base::Error& e) { return e.As<HandFailure>(); }

std::string ReasonOf(const base::Error& e) {
  if (const auto* r = AsRefusal(e); r && !r->reason.empty()) return r->reason;
  if (const auto* f = AsHandFailure(e); f && !f->reason.empty()) return f->reason;
  return "";
}

}  // namespace quiv::hands
