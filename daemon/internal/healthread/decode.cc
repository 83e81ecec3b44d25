/*
 * Turns an opened health record into a Map of plain values. Decode picks the form by key version:
 * JSON text up to 1, and above that a base64 MessagePack envelope whose "p" holds a base64 zlib
 * stream with the record as MessagePack again. mpRead calls itself through mpArr and mpMap, and
 * each hands back a value with the bytes it used, or nothing on a fault. If the envelope's "d" is
 * true, restore then turns column blocks into lists of rows. Map keeps its items sorted with each
 * key once, and its lookups depend on that.
 */
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/jsontree.h"
#include "internal/healthread/healthread.h"

namespace quiv::healthread {
namespace {

constexpr std::string_view kNotMsgpack = "healthread: not a MessagePack value";

// The most significant byte comes first: 01 2C gives 1 * 256 + 44 = 300. It checks no bounds, so a
// caller must first make sure that at + n bytes are there; n is at most 8.
std::uint64_t BigEndian(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

using Read = std::optional<std::pair<Value, std::size_t>>;

// A length-prefixed body (text or bytes) after a header of 1 + n bytes.
std::optional<std::pair<std::string_view, std::size_t>> Body(std::string_view b, std::size_t n) {
  // With n = 0 the length sits in the low five bits of the header itself: 0xa3 "abc" gives a body
  // of 3 bytes and 4 bytes used.
  if (b.size() < 1 + n) return std::nullopt;
  const std::uint64_t len = n == 0 ? (static_cast<unsigned char>(b[0]) & 0x1f) : BigEndian(b, 1, n);
  if (n == 4 && len >= (1ull << 31)) return std::nullopt;
  // Written as a subtraction so that a huge length cannot overflow a sum; the first test has made
  // sure the right side does not go below zero.
  if (len > b.size() - 1 - n) return std::nullopt;
  return std::pair<std::string_view, std::size_t>{b.substr(1 + n, len), 1 + n + len};
}

// Trim JSON trees into plain values: numbers as floats, depth already capped by the reader.
Value FromJson(const base::jsontree::Value& j) {
  if (j.IsNull()) return Value{nullptr};
  if (const bool* b = j.AsBool()) return Value{*b};
  // Every number becomes a double, as in the MessagePack reader, so whole numbers beyond 2^53 are
  // rounded.
  if (const auto* n = j.AsNumber()) return Value{std::strtod(n->text.c_str(), nullptr)};
  if (const std::string* s = j.AsString()) return Value{*s};
  if (const auto* a = j.AsArray()) {
    List out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(FromJson(item));
    return Value{std::move(out)};
  }
  Map out;
  // Each other kind has returned by now, so this is an object.
  for (const auto& [k, item] : *j.AsObject()) out.emplace(k, FromJson(item));
  return Value{std::move(out)};
}

// The result points into the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Inflates a zlib stream into at most kMaxInflated bytes. A fault in the two header bytes is the
// stream's own error; anything after them, or more than the cap, is "does not inflate".
base::Result<std::string> Inflate(std::string_view in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return base::Fail("healthread: zlib: cannot start");
  // Set up only after inflateInit has succeeded; from here each return releases the zlib state
  // through it.
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&z};
  if (in.size() < 2) return base::Fail("healthread: zlib: unexpected end of stream");
  // The first byte holds the method in its low half and the window size in its high half, and both
  // bytes as one number must divide by 31. For 78 9C that is method 8, window 7 and 30876 = 31 *
  // 996.
  const unsigned head = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
  if (((head >> 8) & 0x0f) != Z_DEFLATED || (head >> 12) > 7 || head % 31 != 0) {
    return base::Fail("healthread: zlib: invalid header");
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::string out;
  // Room for one byte past the cap tells a record of exactly kMaxInflated bytes, which ends
  // normally, from a longer one, which fills the extra byte and is refused after the loop.
  const std::size_t limit = kMaxInflated + 1;
  for (;;) {
    std::size_t have = out.size();
    if (have >= limit) break;
    // Starts with 64 KiB and then doubles: 64, 128, 256 KiB, but never past the limit.
    std::size_t grow = std::min<std::size_t>(std::max<std::size_t>(have, 64 * 1024), limit - have);
    out.resize(have + grow);
    // Set anew on each pass, since resize may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(grow);
    int rc = inflate(&z, Z_NO_FLUSH);
    // Cuts off what zlib did not fill, so out.size() is always the count of real bytes.
    out.resize(have + grow - z.avail_out);
    if (rc == Z_NEED_DICT) {
      // Only the empty dictionary is ours to give; its check value is Adler-32 of nothing, 1.
      if (z.adler != 1) return base::Fail("healthread: zlib: invalid dictionary");
      if (inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(""), 0) != Z_OK) {
        return base::Fail("healthread: zlib: invalid dictionary");
      }
      continue;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // A full output buffer only means that more room is needed. With room left, the same code
    // means the input ran out before the stream ended, which falls through to the failure.
    if (rc == Z_BUF_ERROR && z.avail_out == 0) continue;
    return base::Fail("healthread: record does not inflate");
  }
  if (out.size() > kMaxInflated) return base::Fail("healthread: record does not inflate");
  return out;
}

// Gives a column as a list of values. One with "_d" holds a start "b" and steps "d", and is summed
// up: b = 10 with d = [1, 0, -2] gives 10, 11, 11, 9. A column that is absent or of another shape
// is empty.
std::vector<Value> ColumnOf(const Value* col) {
  std::vector<Value> values;
  if (col == nullptr) return values;
  if (const List* l = col->AsList()) return *l;
  const Map* m = col->AsMap();
  if (m == nullptr || Member(*m, "_d") == nullptr) return values;
  double acc = 0;
  if (const Value* b = Member(*m, "b"); b != nullptr && b->AsNumber()) acc = *b->AsNumber();
  values.push_back(Value{acc});
  if (const Value* d = Member(*m, "d"); d != nullptr && d->AsList()) {
    values.reserve(1 + d->AsList()->size());
    for (const Value& step : *d->AsList()) {
      // A step that is no number counts as 0, which repeats the value before it and keeps later
      // values in their rows.
      acc += step.AsNumber() ? *step.AsNumber() : 0.0;
      values.push_back(Value{acc});
    }
  }
  return values;
}

}  // namespace

Map::Map(std::initializer_list<value_type> items) {
  // Goes through insert_or_assign, so the items may come in any order and the last of equal keys
  // wins.
  for (const auto& item : items) insert_or_assign(item.first, item.second);
}

// Builds the sorted vector in one go instead of inserting key by key, where each insertion out of
// order would shift the items behind it.
Map Map::FromPairs(std::vector<value_type> pairs) {
  Map m;
  auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  bool plain = true;  // sorted, each key once: the common case, kept as it came
  for (std::size_t i = 1; i < pairs.size() && plain; ++i) plain = pairs[i - 1].first < pairs[i].first;
  if (!plain) {
    if (pairs.size() <= 32) {
      // A record's row maps are small: an insertion sort in place, stable, with no buffer to take.
      for (std::size_t i = 1; i < pairs.size(); ++i) {
        // The search stops at an equal key instead of passing it, so equal keys stay in the order
        // given, which the step that drops duplicates relies on.
        std::size_t j = i;
        while (j > 0 && pairs[i].first < pairs[j - 1].first) --j;
        if (j != i)
          std::rotate(pairs.begin() + static_cast<std::ptrdiff_t>(j),
                      pairs.begin() + static_cast<std::ptrdiff_t>(i),
                      pairs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
    } else {
      // It must be the stable sort: otherwise the last given of two equal keys might not be the
      // last in its run.
      std::stable_sort(pairs.begin(), pairs.end(), less);
    }
    // Of equal keys the last given wins, as with insert_or_assign.
    std::size_t out = 0;
    // Keeps the last of each run and closes the gaps: a=1, a=2, b=3 becomes a=2, b=3.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
      if (out != i) pairs[out] = std::move(pairs[i]);
      ++out;
    }
    pairs.resize(out);
  }
  m.items_ = std::move(pairs);
  return m;
}

Map::const_iterator Map::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key, [](const value_type& a, std::string_view k) {
    return std::string_view(a.first) < k;
  });
  // lower_bound stops at the first key that is not smaller, which may be a different one, so
  // equality has to be tested.
  if (it == items_.end() || it->first != key) return items_.end();
  return it;
}

// Keeps the value already there and returns false if the key exists. Keys that arrive in rising
// order are simply appended, without a search.
bool Map::emplace(std::string key, Value value) {
  if (items_.empty() || items_.back().first < key) {
    items_.emplace_back(std::move(key), std::move(value));
    return true;
  }
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& a, const std::string& k) { return a.first < k; });
  if (it != items_.end() && it->first == key) return false;
  // Shifts the items behind it and may move the whole vector, so pointers from Member do not
  // survive an insertion.
  items_.emplace(it, std::move(key), std::move(value));
  return true;
}

// Differs from emplace only for a key that exists: here the new value replaces the old.
void Map::insert_or_assign(std::string key, Value value) {
  if (items_.empty() || items_.back().first < key) {
    items_.emplace_back(std::move(key), std::move(value));
    return;
  }
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const value_type& a, const std::string& k) { return a.first < k; });
  if (it != items_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  items_.emplace(it, std::move(key), std::move(value));
}

// A nil value counts as absent, so callers need one test for both. The pointer leads into the map
// and is good only while the map is unchanged.
const Value* Member(const Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.IsNil()) return nullptr;
  return &it->second;
}

// header is the number of bytes before the first item. For 92 01 02 it is 1 and count is 2, and
// the position returned is 3, the bytes used in all.
Read mpArr(std::string_view b, std::size_t header, std::uint64_t count, int depth) {
  // Every item takes at least one byte: a count past the bytes left is refused before sizing.
  if (count > b.size()) return std::nullopt;
  List items;
  items.reserve(count);
  std::size_t at = header;
  for (std::uint64_t i = 0; i < count; ++i) {
    Read r = mpRead(b.substr(at), depth + 1);
    if (!r) return std::nullopt;
    items.push_back(std::move(r->first));
    at += r->second;
  }
  return std::pair<Value, std::size_t>{Value{std::move(items)}, at};
}

Read mpMap(std::string_view b, std::size_t header, std::uint64_t count, int depth) {
  // A pair takes at least two bytes, one for the key and one for the value. Halving the size
  // avoids doubling a count that comes from the input.
  if (count > b.size() / 2) return std::nullopt;
  std::vector<Map::value_type> pairs;
  pairs.reserve(count);
  std::size_t at = header;
  for (std::uint64_t i = 0; i < count; ++i) {
    // A key is text, read straight into its place: any other value, or a key past the depth
    // limit, refuses the map.
    std::string_view rest = b.substr(at);
    // The key counts as one level deeper than the map, just like the value beside it.
    if (rest.empty() || depth + 1 > kMaxDepth) return std::nullopt;
    const unsigned char c = static_cast<unsigned char>(rest[0]);
    // n is the number of length bytes after the header, 0 for short text; 8 merely marks a header
    // that is not text.
    const std::size_t n = c >= 0xa0 && c <= 0xbf ? 0 : c == 0xd9 ? 1 : c == 0xda ? 2 : c == 0xdb ? 4 : 8;
    if (n == 8) return std::nullopt;
    auto key = Body(rest, n);
    if (!key) return std::nullopt;
    at += key->second;
    Read v = mpRead(b.substr(at), depth + 1);
    if (!v) return std::nullopt;
    at += v->second;
    pairs.emplace_back(std::string(key->first), std::move(v->first));
  }
  return std::pair<Value, std::size_t>{Value{Map::FromPairs(std::move(pairs))}, at};
}

Read mpRead(std::string_view b, int depth) {
  // The outermost value has depth 0. The limit bounds the recursion, so deeply nested input is
  // refused before it can use up the stack.
  if (b.empty() || depth > kMaxDepth) return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(b[0]);
  auto number = [&](std::size_t n, double v) -> Read {
    if (b.size() < 1 + n) return std::nullopt;
    return std::pair<Value, std::size_t>{Value{v}, 1 + n};
  };
  // Reads the item count of an array or map that follows its header byte; a four-byte count of
  // 2^31 or more is refused.
  auto count = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (b.size() < 1 + n) return std::nullopt;
    std::uint64_t v = BigEndian(b, 1, n);
    if (n == 4 && v >= (1ull << 31)) return std::nullopt;
    return v;
  };
  if (c <= 0x7f) return std::pair<Value, std::size_t>{Value{static_cast<double>(c)}, 1};
  // The byte itself is the number as a signed value: 0xff is -1 and 0xe0 is -32.
  if (c >= 0xe0)
    return std::pair<Value, std::size_t>{Value{static_cast<double>(static_cast<std::int8_t>(c))}, 1};
  if (c >= 0x80 && c <= 0x8f) return mpMap(b, 1, c & 0x0f, depth);
  if (c >= 0x90 && c <= 0x9f) return mpArr(b, 1, c & 0x0f, depth);
  auto text = [&](std::size_t n) -> Read {
    auto body = Body(b, n);
    if (!body) return std::nullopt;
    return std::pair<Value, std::size_t>{Value{std::string(body->first)}, body->second};
  };
  if (c >= 0xa0 && c <= 0xbf) return text(0);
  switch (c) {
    case 0xc0:
      return std::pair<Value, std::size_t>{Value{nullptr}, 1};
    case 0xc2:
      return std::pair<Value, std::size_t>{Value{false}, 1};
    case 0xc3:
      return std::pair<Value, std::size_t>{Value{true}, 1};
    case 0xc4:
    case 0xc5:
    case 0xc6: {
      // Raw bytes are wrapped in Bytes so that they stay distinct from text.
      auto body = Body(b, c == 0xc4 ? 1 : c == 0xc5 ? 2 : 4);
      if (!body) return std::nullopt;
      return std::pair<Value, std::size_t>{Value{Bytes{std::string(body->first)}}, body->second};
    }
    case 0xca: {
      if (b.size() < 5) return std::nullopt;
      auto bits = static_cast<std::uint32_t>(BigEndian(b, 1, 4));
      float f;
      // The bits are copied into the float, since reading them through a cast pointer would be
      // undefined behaviour.
      std::memcpy(&f, &bits, 4);
      return number(4, static_cast<double>(f));
    }
    case 0xcb: {
      if (b.size() < 9) return std::nullopt;
      std::uint64_t bits = BigEndian(b, 1, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      return number(8, d);
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      // The four headers in a row stand for 1, 2, 4 and 8 bytes: 0xce is two past 0xcc, so 1 << 2
      // = 4.
      const std::size_t n = std::size_t{1} << (c - 0xcc);
      if (b.size() < 1 + n) return std::nullopt;
      return number(n, static_cast<double>(BigEndian(b, 1, n)));
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const std::size_t n = std::size_t{1} << (c - 0xd0);
      if (b.size() < 1 + n) return std::nullopt;
      std::uint64_t raw = BigEndian(b, 1, n);
      // Sign-extend from the width read.
      const unsigned shift = static_cast<unsigned>(64 - 8 * n);
      // For one byte 0xfe the shift is 56: moved up, its top bit becomes the sign, and moving back
      // down fills with it, giving -2 instead of 254.
      const auto v = static_cast<std::int64_t>(raw << shift) >> shift;
      return number(n, static_cast<double>(v));
    }
    case 0xd9:
      return text(1);
    case 0xda:
      return text(2);
    case 0xdb:
      return text(4);
    case 0xdc:
    case 0xdd: {
      const std::size_t n = c == 0xdc ? 2 : 4;
      auto k = count(n);
      if (!k) return std::nullopt;
      return mpArr(b, 1 + n, *k, depth);
    }
    case 0xde:
    case 0xdf: {
      const std::size_t n = c == 0xde ? 2 : 4;
      auto k = count(n);
      if (!k) return std::nullopt;
      return mpMap(b, 1 + n, *k, depth);
    }
    default:
      return std::nullopt;  // 0xc1 and the extension types
  }
}

base::Result<Value> mpDecode(std::string_view bytes) {
  Read r = mpRead(bytes, 0);
  // The value must use up all the bytes; anything left after it refuses the whole input.
  if (!r || r->second != bytes.size()) return base::Fail(std::string(kNotMsgpack));
  return std::move(r->first);
}

// Unfolds blocks marked "_cols" at the top level only. With f = ["t", "v"] and c = {t: [1, 2], v:
// [5]} the block becomes the rows {t: 1, v: 5} and {t: 2}.
Map restore(const Map& m) {
  Map out;
  for (const auto& [key, value] : m) {
    const Map* block = value.AsMap();
    if (block == nullptr || Member(*block, "_cols") == nullptr) {
      out.emplace(key, value);
      continue;
    }
    std::vector<std::string> names;
    if (const Value* f = Member(*block, "f"); f != nullptr && f->AsList()) {
      for (const Value& name : *f->AsList()) names.push_back(name.AsText() ? *name.AsText() : std::string());
    }
    const Value* c = Member(*block, "c");
    const Map* cols = c != nullptr ? c->AsMap() : nullptr;
    std::vector<std::vector<Value>> columns;
    std::size_t rows = 0;
    for (const std::string& name : names) {
      // Adds a column for each name, empty if there is none, so that columns[i] always belongs to
      // names[i].
      columns.push_back(cols != nullptr ? ColumnOf(Member(*cols, name)) : std::vector<Value>{});
      rows = std::max(rows, columns.back().size());
    }
    List list;
    list.reserve(rows);
    for (std::size_t j = 0; j < rows; ++j) {
      Map row;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // A column shorter than the longest leaves its name out of the later rows, instead of
        // putting nil there.
        if (columns[i].size() > j) row.insert_or_assign(names[i], columns[i][j]);
      }
      list.push_back(Value{std::move(row)});
    }
    out.emplace(key, Value{std::move(list)});
  }
  return out;
}

// inflated may be null. It gets the size of the text for the JSON form and the size after
// inflating for the other, and stays untouched if decoding fails before that size is known.
base::Result<Map> Decode(std::string_view opened, std::int64_t key_version, std::size_t* inflated) {
  if (key_version <= 1) {
    if (inflated != nullptr) *inflated = opened.size();
    auto tree = base::jsontree::Read(opened);
    // Having made sure of an object here, the std::get below cannot throw, since FromJson turns an
    // object into a Map.
    if (!tree || tree->AsObject() == nullptr) return base::Fail("healthread: record is not a JSON object");
    Value v = FromJson(*tree);
    return std::move(std::get<Map>(v.v));
  }
  auto envelope_bytes = base::Base64StdDecode(TrimSpace(opened));
  if (!envelope_bytes) return base::Fail("healthread: record is not base64");
  auto envelope = mpDecode(*envelope_bytes);
  if (!envelope) return base::Fail(envelope.error());
  const Map* env = envelope->AsMap();
  if (env == nullptr) return base::Fail("healthread: bad envelope");
  std::string_view p;
  // p points into the envelope's own text, so the envelope has to live until the payload has been
  // decoded.
  if (const Value* pv = Member(*env, "p"); pv != nullptr && pv->AsText()) p = *pv->AsText();
  auto compressed = base::Base64StdDecode(p);
  if (!compressed) return base::Fail("healthread: payload is not base64");
  auto raw = Inflate(*compressed);
  if (!raw) return base::Fail(raw.error());
  if (inflated != nullptr) *inflated = raw->size();
  // Values copy their text out of raw, so the buffers can be wiped right after. The result is
  // tested only after the wipe, so that a payload that does not decode is wiped too.
  auto payload = mpDecode(*raw);
  // The inflated record is the user's health data: it does not outlive its reading.
  explicit_bzero(raw->data(), raw->size());
  explicit_bzero(compressed->data(), compressed->size());
  if (!payload) return base::Fail(payload.error());
  Map* record = std::get_if<Map>(&payload->v);
  if (record == nullptr) return base::Fail("healthread: bad record");
  const Value* d = Member(*env, "d");
  // Only a boolean true asks for rows; with any other "d" the record goes back as it was read,
  // column blocks included.
  if (d != nullptr && d->AsBool() && *d->AsBool()) return restore(*record);
  return std::move(*record);
}

}  // namespace quiv::healthread
