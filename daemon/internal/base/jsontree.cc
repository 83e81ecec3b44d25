/*
 * Reads JSON text into a tree of Value and writes such a tree back as compact JSON. Read lets
 * nlohmann's SAX parser drive Reader, which keeps open containers on a stack and hands each
 * finished one to its parent until the outermost lands in root. Write walks the tree recursively
 * and appends to the caller's string, sending string values and object keys through WriteString.
 * That takes a one-pass escaper for valid UTF-8 and falls back to nlohmann's dump for the rest.
 */
#include "internal/base/jsontree.h"

#include <array>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quiv::base::jsontree {

namespace {

// Builds the tree, numbers as their written text, refusing nesting past the cap.
class Reader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value{nullptr}); }
  bool boolean(bool b) override { return Put(Value{b}); }
  bool number_integer(number_integer_t n) override { return Put(Value{Number{std::to_string(n)}}); }
  bool number_unsigned(number_unsigned_t n) override { return Put(Value{Number{std::to_string(n)}}); }
  // Takes the parser's own text and not the double, so 1.50 stays 1.50. Integers too large for 64
  // bits arrive here too and keep their digits.
  bool number_float(number_float_t, const string_t& s) override { return Put(Value{Number{s}}); }
  bool string(string_t& s) override { return Put(Value{std::move(s)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The check comes before the push, so 128 containers may be open at once and the 129th is
    // refused; returning false makes sax_parse stop.
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Frame{Value{Object{}}, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(Frame{Value{Array{}}, {}});
    return true;
  }
  bool end_array() override { return Pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<Value> root;

 private:
  struct Frame {
    Value v;
    std::string key;
  };
  // Gives a finished value its place: root when no container is open, otherwise the innermost open
  // one. In an object it goes under the key that key() stored just before, and assignment lets a
  // repeated key replace the earlier value.
  bool Put(Value v) {
    if (stack_.empty()) {
      if (!root) root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* o = std::get_if<Object>(&top.v.v)) {
      (*o)[top.key] = std::move(v);
    } else {
      std::get<Array>(top.v.v).push_back(std::move(v));
    }
    return true;
  }
  bool Pop() {
    // The value must leave the frame before pop_back destroys it, and the frame must be gone
    // before Put, so that Put finds the parent on top. For [[1]] the inner array is thus appended
    // to the outer one.
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return Put(std::move(v));
  }
  std::vector<Frame> stack_;
};

// The JSON string of valid UTF-8 text, escaped exactly as nlohmann's dump escapes it (the named
// escapes, \u00xx for the other control characters, nothing else), without its per-call allocations;
// with the options, "<", ">", "&" and U+2028, U+2029 escaped as well in the same pass (none of them
// can stand inside an escape the first rule writes, so one pass gives what two would).
template <bool kHtml, bool kSeparators>
constexpr std::array<bool, 256> kLookAt = [] {
  // Marks bytes that may need more than a copy. 0xE2 is only a candidate: it leads U+2028 and
  // U+2029 (E2 80 A8 and E2 80 A9) but other characters as well, so AppendEscaped looks at the two
  // bytes after it.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c == '"' || c == '\\' || (kHtml && (c == '<' || c == '>' || c == '&')) ||
           (kSeparators && c == 0xE2);
  return t;
}();

template <bool kHtml, bool kSeparators>
void AppendEscaped(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Most bytes are copied as they are: one look in a table tells them.
    if (!kLookAt<kHtml, kSeparators>[c]) continue;
    if (c >= 0x20 && c != '"' && c != '\\') {
      if constexpr (kHtml) {
        if (c == '<' || c == '>' || c == '&') {
          out.append(s.data() + run, i - run);
          run = i + 1;
          out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
          continue;
        }
      }
      if constexpr (kSeparators) {
        if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
            (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out.append(s.data() + run, i - run);
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Stops on the character's last byte, as the loop's own ++i steps past it.
          i += 2;
          run = i + 1;
        }
      }
      // run stays where it was, so an 0xE2 that begins some other character is copied with its
      // neighbours.
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

// The fast path copies bytes above 0x7F unchanged, so it may only be given valid UTF-8. The
// options are turned into template arguments here, once per string, to keep them out of the byte
// loop.
void WriteString(std::string_view s, std::string& out, WriteOptions o) {
  if (IsValidUtf8(s)) {
    if (o.escape_html && o.escape_line_separators)
      AppendEscaped<true, true>(s, out);
    else if (o.escape_html)
      AppendEscaped<true, false>(s, out);
    else if (o.escape_line_separators)
      AppendEscaped<false, true>(s, out);
    else
      AppendEscaped<false, false>(s, out);
    return;
  }
  // The replace handler puts U+FFFD where dump would otherwise throw on invalid bytes. The result
  // already has its quotes and the standard escapes, so the loop below adds only the optional
  // ones.
  const std::string enc =
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!o.escape_html && !o.escape_line_separators) {
    out += enc;
    return;
  }
  out.reserve(out.size() + enc.size());
  for (std::size_t i = 0; i < enc.size(); ++i) {
    char c = enc[i];
    if (o.escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (o.escape_line_separators && c == '\xE2' && i + 2 < enc.size() && enc[i + 1] == '\x80' &&
               (enc[i + 2] == '\xA8' || enc[i + 2] == '\xA9')) {
      out += enc[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

std::optional<Value> Read(std::string_view text, bool strict) {
  Reader reader;
  bool ok = false;
  // An exception, such as a failed allocation while the tree grows, counts as text that does not
  // read and does not leave Read.
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   strict);
  } catch (...) {
    ok = false;
  }
  // root alone does not prove success: for "1 x" it is already set when the parser meets the x.
  // Without strict, root decides, and it stays empty unless an outermost value was completed.
  if (strict && !ok) return std::nullopt;
  return std::move(reader.root);
}

// Appends to out without clearing it. Recursion goes as deep as the tree: at most kMaxDepth
// containers for one from Read, whatever the caller built for any other.
void Write(const Value& v, std::string& out, WriteOptions options) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Number>) {
          // Goes out unquoted and unchecked, so whoever makes a Number must give it valid JSON
          // number text.
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(x, out, options);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            Write(x[i], out, options);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          // The map's order makes the output the same for equal trees, whatever order the members
          // were read in.
          for (const auto& [k, e] : x) {
            if (!first) out += ',';
            first = false;
            WriteString(k, out, options);
            out += ':';
            Write(e, out, options);
          }
          out += '}';
        }
      },
      v.v);
}

std::string Write(const Value& v, WriteOptions options) {
  std::string out;
  Write(v, out, options);
  return out;
}

}  // namespace quiv::base::jsontree
