// Helpers of the generated decoders, encoders and checks. Only the package's own sources include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "pkg/nodeapi/wire.h"

namespace quiv::nodeapi::internal {

using nlohmann::json;

// One step of the path to a member, for fault texts: a member name, or a list index.
struct PathStep {
  std::string_view key;
  long index = -1;
};

std::string PathText(const std::vector<PathStep>& path);

// The state of one decoding: the mode, the path to the member being read and the first fault.
struct DecodeCtx {
  DecodeMode mode = DecodeMode::kLenient;
  std::vector<PathStep> path;
  std::string error;

  bool Fail(std::string_view what);
  // A required member is absent: "<path>.<key> is required".
  bool Missing(std::string_view key);
};

// The state of one check: the path to the member being checked and the first fault.
struct CheckCtx {
  std::vector<PathStep> path;
  std::string error;

  bool Fail(std::string_view what);
};

template <class Ctx>
class Step {
 public:
  Step(Ctx& c, std::string_view key) : c_(c) { c_.path.push_back({key, -1}); }
  Step(Ctx& c, size_t index) : c_(c) { c_.path.push_back({{}, static_cast<long>(index)}); }
  ~Step() { c_.path.pop_back(); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  Ctx& c_;
};

// Decoding of the JSON kinds into their in-memory forms.
bool Read(const json& j, std::string* out, DecodeCtx& c);
bool Read(const json& j, std::int64_t* out, DecodeCtx& c);
bool Read(const json& j, double* out, DecodeCtx& c);
bool Read(const json& j, bool* out, DecodeCtx& c);
bool Read(const json& j, RawJson* out, DecodeCtx& c);
// A map value that is a string, a number or a boolean, kept as its JSON text.
bool ReadScalar(const json& j, RawJson* out, DecodeCtx& c);

template <class D>
bool Read(const json& j, Text<D>* out, DecodeCtx& c) {
  if (!j.is_string()) return c.Fail("want a string");
  *out = Text<D>(j.get_ref<const std::string&>());
  return true;
}

template <class T>
bool Read(const json& j, std::optional<T>* out, DecodeCtx& c) {
  out->emplace();
  return Read(j, &**out, c);
}

template <class T>
bool Read(const json& j, std::vector<T>* out, DecodeCtx& c) {
  if (!j.is_array()) return c.Fail("want a list");
  out->clear();
  out->reserve(j.size());
  size_t i = 0;
  for (const auto& e : j) {
    Step<DecodeCtx> s(c, i++);
    out->emplace_back();
    if (!Read(e, &out->back(), c)) return false;
  }
  return true;
}

template <class T>
bool Read(const json& j, std::map<std::string, T>* out, DecodeCtx& c) {
  if (!j.is_object()) return c.Fail("want an object");
  out->clear();
  for (const auto& [k, v] : j.items()) {
    Step<DecodeCtx> s(c, k);
    if (!Read(v, &(*out)[k], c)) return false;
  }
  return true;
}

// Parses text for a decoder: nesting deeper than kMaxDepth is refused before parsing, so that no
// recursive walk of a hostile value can exhaust the stack. Returns false and sets error on a fault.
inline constexpr int kMaxDepth = 256;
bool ParseJson(std::string_view text, json* out, std::string* error);
int NestingDepth(std::string_view text);

// Checks.
size_t CountChars(std::string_view s);
bool HasLinkText(std::string_view s);
// Cuts s to at most n characters, on a character boundary.
std::string CutChars(std::string_view s, size_t n);
bool CheckString(std::string_view s, long min_len, long max_len, const re2::RE2* re, bool no_link,
                 CheckCtx& c);
bool CheckInt(std::int64_t v, std::optional<std::int64_t> min, std::optional<std::int64_t> max, CheckCtx& c);
bool CheckNumber(double v, std::optional<double> min, std::optional<double> max, CheckCtx& c);
bool CheckScalarJson(const RawJson& v, CheckCtx& c);
// An "any JSON object" member: absent (empty) or an object.
bool CheckObjectJson(const RawJson& v, CheckCtx& c);
bool CheckCount(size_t n, long min, long max, std::string_view unit, CheckCtx& c);
template <class D>
bool CheckWord(const Text<D>& v, CheckCtx& c) {
  if (v.Known()) return true;
  return c.Fail("unknown word \"" + v.str() + "\"");
}
template <class T>
bool CheckUnique(const std::vector<T>& v, CheckCtx& c) {
  if constexpr (std::totally_ordered<T>) {
    // Sorting pointers keeps a long hostile list at n log n.
    std::vector<const T*> p;
    p.reserve(v.size());
    for (const auto& e : v) p.push_back(&e);
    std::sort(p.begin(), p.end(), [](const T* a, const T* b) { return *a < *b; });
    for (size_t i = 1; i < p.size(); i++)
      if (*p[i - 1] == *p[i]) return c.Fail("holds a value twice");
  } else {
    for (size_t i = 0; i < v.size(); i++)
      for (size_t j = i + 1; j < v.size(); j++)
        if (v[i] == v[j]) return c.Fail("holds a value twice");
  }
  return true;
}

}  // namespace quiv::nodeapi::internal
