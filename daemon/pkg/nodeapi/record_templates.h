// Definitions of the record functions declared in wire.h, shared by the generated sources, which
// instantiate them once per record. Included by the generated family sources (after their family's
// record functions are declared) and by the generated records_internal.h only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/nodeapi/wire_internal.h"

namespace quiv::nodeapi {

template <ContractRecord T>
void Encode(JsonWriter& w, const T& v) {
  internal::Write(w, v);
}

template <ContractRecord T>
std::string Encode(const T& v) {
  std::string s;
  JsonWriter w(&s);
  internal::Write(w, v);
  return s;
}

template <ContractRecord T>
std::string LogText(const T& v) {
  std::string s;
  JsonWriter w(&s, true);
  internal::Write(w, v);
  return s;
}

template <ContractRecord T>
size_t EncodedSize(const T& v) {
  JsonWriter w = JsonWriter::Counting();
  internal::Write(w, v);
  return w.counted();
}

template <ContractRecord T>
size_t EncodedSizeBound(const T& v) {
  JsonWriter w = JsonWriter::Bounding();
  internal::Write(w, v);
  return w.counted();
}

template <ContractRecord T>
base::Status DecodeValue(const nlohmann::json& j, T* out, DecodeMode mode) {
  internal::DecodeCtx c;
  c.mode = mode;
  *out = T{};
  if (!internal::Read(j, out, c)) return base::Fail(std::move(c.error));
  return {};
}

template <ContractRecord T>
base::Status Decode(std::string_view text, T* out, DecodeMode mode) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
  nlohmann::json j;
  std::string error;
  if (!internal::ParseJson(text, &j, &error)) return base::Fail("not JSON: " + error);
  return DecodeValue(j, out, mode);
}

template <ContractRecord T>
base::Status Check(const T& v) {
  internal::CheckCtx c;
  if (!internal::CheckRec(v, c)) return base::Fail(std::move(c.error));
  return {};
}

}  // namespace quiv::nodeapi
