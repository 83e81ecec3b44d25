// A JSON tree that keeps every number as the text it was written with, for code that reads an answer
// from outside and writes it on without changing what it does not mean to change. Reading refuses
// nesting past kMaxDepth, so no text from outside can drive the reader's depth; objects keep one
// member per key (the last one written) and come out with their keys sorted.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quiv::base::jsontree {

inline constexpr std::size_t kMaxDepth = 128;

struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;
struct Number {
  std::string text;
};
struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v;

  const Object* AsObject() const { return std::get_if<Object>(&v); }
  Object* AsObject() { return std::get_if<Object>(&v); }
  const Array* AsArray() const { return std::get_if<Array>(&v); }
  Array* AsArray() { return std::get_if<Array>(&v); }
  const std::string* AsString() const { return std::get_if<std::string>(&v); }
  const Number* AsNumber() const { return std::get_if<Number>(&v); }
  const bool* AsBool() const { return std::get_if<bool>(&v); }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v); }
};

// The first JSON value of text. strict: the whole text must be that one value (white space around
// it aside); otherwise what follows the first value is ignored. nullopt for text that does not read
// or nests deeper than kMaxDepth.
std::optional<Value> Read(std::string_view text, bool strict = true);

struct WriteOptions {
  bool escape_html = false;             // "<", ">" and "&" in strings as \u003c, \u003e, \u0026
  bool escape_line_separators = false;  // U+2028 and U+2029 in strings as \u2028, \u2029
};

// Compact JSON; numbers as their kept text; invalid UTF-8 in strings as U+FFFD.
void Write(const Value& v, std::string& out, WriteOptions options = {});
// One string as Write writes it, for writers that put a tree's text out without building the tree.
void WriteString(std::string_view s, std::string& out, WriteOptions options = {});
std::string Write(const Value& v, WriteOptions options = {});

}  // namespace quiv::base::jsontree
