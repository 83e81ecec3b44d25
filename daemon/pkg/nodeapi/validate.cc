/*
 * Compiles the embedded JSON Schema text into a graph of Node objects and checks parsed JSON
 * values against it. Prepare parses the document and compiles its root once per process; a
 * definition that the root does not reach is compiled on its first lookup, under the compiler's
 * mutex, and then found in a cache by name. The public functions fetch a Node, parse their text
 * with internal::ParseJson and hand both to a Validator, which walks schema and value together and
 * keeps the first fault with its path. The one Compiler is shared by threads, while a Validator
 * serves a single walk.
 */
#include "pkg/nodeapi/validate.h"

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "pkg/nodeapi/wire_internal.h"

namespace quiv::nodeapi {
namespace internal {
extern const char kSchemaText[];
extern const unsigned long kSchemaSize;
}  // namespace internal

namespace {

using nlohmann::json;

// Fill accepts only references that start with this; the rest is the key for Definition, so
// "#/$defs/Request" looks up "Request".
constexpr std::string_view kDefsPrefix = "#/$defs/";

// Bits, so that a list of types fits one mask and the check is a single AND. The list ["string",
// "null"] gives 16 | 1 = 17, and a string value, 16, passes because 17 & 16 is not zero.
enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
};

// One compiled schema. Nodes are made once, under the compiler's lock, and never change after, so
// that validations run without a lock.
struct Node {
  bool never = false;  // the schema `false`
  unsigned types = 0;  // 0: any type
  // Adds to the other keywords of this node and does not replace them: Run checks the target
  // first, then the rest.
  const Node* ref = nullptr;
  // Optional, so that a constant of null differs from no constant.
  std::optional<json> constant;
  std::vector<json> enumeration;
  // In this and the other counts -1 means that the keyword is absent. Fill refuses negative
  // counts, so the schema cannot produce it.
  long min_length = -1, max_length = -1;
  std::unique_ptr<re2::RE2> pattern;
  std::optional<double> minimum, maximum;
  std::map<std::string, const Node*, std::less<>> properties;
  std::vector<std::string> required;
  bool no_additional = false;
  const Node* additional = nullptr;
  const Node* property_names = nullptr;
  long min_properties = -1, max_properties = -1;
  const Node* items = nullptr;
  long min_items = -1, max_items = -1;
  bool unique_items = false;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* negated = nullptr;
  const Node *if_ = nullptr, *then_ = nullptr, *else_ = nullptr;
};

// The place of a value inside the document: member names and list steps such as "[2]". Text puts a
// dot before a name but not before a list step, so items, [2], id reads "items[2].id".
struct Path {
  std::vector<std::string> steps;
  std::string Text() const {
    std::string out;
    for (const auto& s : steps) {
      if (!s.empty() && s[0] == '[') {
        out += s;
      } else {
        if (!out.empty()) out.push_back('.');
        out += s;
      }
    }
    return out;
  }
};

// Owns the schema document and the nodes made from it, so the Node pointers it hands out are good
// only while it lives. Its methods do not lock: Definition, Sub and Fill call one another, and
// taking the non-recursive mutex inside them would deadlock.
class Compiler {
 public:
  explicit Compiler(json doc) : doc_(std::move(doc)) {}

  // Compiles a definition by name (cached); the caller holds mu().
  base::Result<const Node*> Definition(std::string_view name) {
    // A hit may be a node still being filled, when a definition reaches itself through "$ref". The
    // caller only stores its address then, so that is enough, and it is what ends the recursion.
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    auto defs = doc_.find("$defs");
    if (defs == doc_.end() || !defs->is_object()) return base::Fail(std::string("the schema has no $defs"));
    auto d = defs->find(std::string(name));
    if (d == defs->end()) return base::Failf("no definition {}", base::Quote(name));
    Node* n = New();
    cache_.emplace(std::string(name), n);  // before compiling: a definition may refer to itself
    if (auto s = Fill(n, *d, std::string(kDefsPrefix) + std::string(name)); !s) {
      // A later call must not find the half-filled node and take it for a finished one. The node
      // itself stays in nodes_.
      cache_.erase(cache_.find(name));
      return tl::unexpected(s.error());
    }
    return n;
  }

  // Compiles the document itself as a schema. Fill passes over "$defs" as an annotation, so only
  // definitions reached through "$ref" are compiled along the way. The result is not cached: each
  // call makes a new node.
  base::Result<const Node*> Root() {
    Node* n = New();
    if (auto s = Fill(n, doc_, "#"); !s) return tl::unexpected(s.error());
    return n;
  }

  // Compiles every definition of the document.
  base::Status All() {
    auto defs = doc_.find("$defs");
    if (defs == doc_.end() || !defs->is_object()) return base::Fail(std::string("the schema has no $defs"));
    // Definition adds to nodes_ and cache_ but leaves doc_ alone, so this iteration stays valid.
    // Names compiled earlier are plain cache hits.
    for (const auto& [name, _] : defs->items())
      if (auto r = Definition(name); !r) return tl::unexpected(r.error());
    return Root().map([](const Node*) {});
  }

  std::mutex& mu() { return mu_; }

 private:
  Node* New() {
    nodes_.emplace_back();
    return &nodes_.back();
  }

  // Compiles a schema written in place, which has no name and so no cache entry. The text in where
  // only serves fault messages.
  base::Result<const Node*> Sub(const json& s, const std::string& where) {
    Node* n = New();
    if (auto st = Fill(n, s, where); !st) return tl::unexpected(st.error());
    return n;
  }

  // Translates schema s into n, one keyword at a time. Faults read like
  // "#/$defs/Request/properties/id/type: unknown type", built from where and the keyword. On
  // failure n is left partly filled, and callers must not use it.
  base::Status Fill(Node* n, const json& s, const std::string& where) {
    if (s.is_boolean()) {
      // The schema true leaves n without constraints, which accepts any value.
      n->never = !s.get<bool>();
      return {};
    }
    if (!s.is_object()) return base::Failf("{}: a schema must be an object or a boolean", where);
    // The order of the keywords does not matter: each fills its own field, and Validator::Run
    // decides the order of the checks.
    for (const auto& item : s.items()) {
      // Named, not a structured binding: the lambdas below capture them (clang 14 cannot capture a binding).
      const std::string& k = item.key();
      const json& v = item.value();
      auto fail = [&](std::string_view what) { return base::Failf("{}/{}: {}", where, k, what); };
      auto sub = [&](const json& x, const std::string& w) -> base::Result<const Node*> { return Sub(x, w); };
      auto count = [&](long* out) -> base::Status {
        if (!v.is_number_integer() || v.get<long>() < 0) return fail("want a count");
        *out = v.get<long>();
        return {};
      };
      // An empty list is refused because Run reads an empty vector as an absent keyword, so an
      // empty anyOf would accept everything.
      auto list = [&](std::vector<const Node*>* out) -> base::Status {
        if (!v.is_array() || v.empty()) return fail("want a list of schemas");
        for (size_t i = 0; i < v.size(); i++) {
          auto r = sub(v[i], fmt::format("{}/{}/{}", where, k, i));
          if (!r) return tl::unexpected(r.error());
          out->push_back(*r);
        }
        return {};
      };
      // Holds the outcome of the count and list helpers until the test after the chain; the other
      // branches return their faults directly.
      base::Status st;
      if (k == "$ref") {
        if (!v.is_string()) return fail("want a text");
        const std::string& ref = v.get_ref<const std::string&>();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A bare "#" is refused too.
        if (ref.rfind(kDefsPrefix, 0) != 0) return fail(fmt::format("{} points outside the document", ref));
        auto r = Definition(std::string_view(ref).substr(kDefsPrefix.size()));
        if (!r) return fail(fmt::format("{} does not resolve: {}", ref, r.error().Text()));
        n->ref = *r;
      } else if (k == "type") {
        // Gives 0 for a word it does not know. "number" sets two bits because TypeOf reports a
        // whole number as kInteger, and that must pass where any number may stand.
        auto bit = [](const json& t) -> unsigned {
          if (!t.is_string()) return 0;
          const auto& w = t.get_ref<const std::string&>();
          if (w == "null") return kNull;
          if (w == "boolean") return kBoolean;
          if (w == "integer") return kInteger;
          if (w == "number") return kNumber | kInteger;
          if (w == "string") return kString;
          if (w == "array") return kArray;
          if (w == "object") return kObject;
          return 0;
        };
        if (v.is_array()) {
          for (const auto& t : v) {
            unsigned b = bit(t);
            if (b == 0) return fail("unknown type");
            n->types |= b;
          }
        } else {
          n->types = bit(v);
          // Zero must not stay in types, where it means that any type is allowed.
          if (n->types == 0) return fail("unknown type");
        }
      } else if (k == "const") {
        n->constant = v;
      } else if (k == "enum") {
        if (!v.is_array()) return fail("want a list");
        n->enumeration.assign(v.begin(), v.end());
      } else if (k == "minLength") {
        st = count(&n->min_length);
      } else if (k == "maxLength") {
        st = count(&n->max_length);
      } else if (k == "pattern") {
        if (!v.is_string()) return fail("want a text");
        re2::RE2::Options o;
        // RE2 logs a bad pattern by default; here the fault goes into the returned status instead.
        o.set_log_errors(false);
        // Held by pointer because an RE2 can be neither copied nor moved. Once compiled it is only
        // read, and RE2 allows matching from several threads at once.
        n->pattern = std::make_unique<re2::RE2>(v.get_ref<const std::string&>(), o);
        if (!n->pattern->ok()) return fail(fmt::format("pattern does not compile: {}", n->pattern->error()));
      } else if (k == "minimum" || k == "maximum") {
        if (!v.is_number()) return fail("want a number");
        (k == "minimum" ? n->minimum : n->maximum) = v.get<double>();
      } else if (k == "properties") {
        if (!v.is_object()) return fail("want an object");
        for (const auto& [pk, pv] : v.items()) {
          auto r = sub(pv, fmt::format("{}/properties/{}", where, pk));
          if (!r) return tl::unexpected(r.error());
          n->properties.emplace(pk, *r);
        }
      } else if (k == "required") {
        if (!v.is_array()) return fail("want a list");
        for (const auto& r : v) {
          if (!r.is_string()) return fail("want a list of texts");
          n->required.push_back(r.get<std::string>());
        }
      } else if (k == "additionalProperties") {
        // The plain false gets a flag instead of a node that refuses everything, so that Object
        // can name the unknown member in its fault. Any other form, true included, becomes a node.
        if (v.is_boolean() && !v.get<bool>()) {
          n->no_additional = true;
        } else {
          auto r = sub(v, where + "/additionalProperties");
          if (!r) return tl::unexpected(r.error());
          n->additional = *r;
        }
      } else if (k == "propertyNames") {
        auto r = sub(v, where + "/propertyNames");
        if (!r) return tl::unexpected(r.error());
        n->property_names = *r;
      } else if (k == "minProperties") {
        st = count(&n->min_properties);
      } else if (k == "maxProperties") {
        st = count(&n->max_properties);
      } else if (k == "items") {
        auto r = sub(v, where + "/items");
        if (!r) return tl::unexpected(r.error());
        n->items = *r;
      } else if (k == "minItems") {
        st = count(&n->min_items);
      } else if (k == "maxItems") {
        st = count(&n->max_items);
      } else if (k == "uniqueItems") {
        n->unique_items = v.is_boolean() && v.get<bool>();
      } else if (k == "allOf") {
        st = list(&n->all_of);
      } else if (k == "anyOf") {
        st = list(&n->any_of);
      } else if (k == "oneOf") {
        st = list(&n->one_of);
      } else if (k == "not" || k == "if" || k == "then" || k == "else") {
        // A then or else without an if is still compiled, so its faults are reported, but Run
        // looks at both only when if_ is set.
        auto r = sub(v, where + "/" + k);
        if (!r) return tl::unexpected(r.error());
        (k == "not" ? n->negated : k == "if" ? n->if_ : k == "then" ? n->then_ : n->else_) = *r;
      } else if (k == "$defs" || k == "$schema" || k == "$id" || k == "$comment" || k == "title" ||
                 k == "description" || k == "default" || k.rfind("x-", 0) == 0) {
        // Annotations: they do not change validation.
      } else {
        // Ignoring an unknown keyword would make the check looser than the schema says, so the
        // whole compilation fails instead.
        return fail("keyword not supported by this validator");
      }
      if (!st) return st;
    }
    return {};
  }

  // Kept after the root is compiled, because Definition reads further definitions from it on
  // demand.
  json doc_;
  // A deque, because adding at its end never moves the elements already there. Nodes point at one
  // another and Fill holds a pointer while it makes more, which a growing vector would break.
  std::deque<Node> nodes_;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, const Node*, std::less<>> cache_;
  std::mutex mu_;
};

// Returns exactly one bit for a JSON value, or 0 for a kind that JSON text does not have, which
// then fails any type constraint.
unsigned TypeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return kNull;
    case json::value_t::boolean:
      return kBoolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return kInteger;
    case json::value_t::number_float: {
      // A float without a fraction counts as an integer, as JSON Schema has it: 2.0 gives kInteger
      // and 2.5 gives kNumber.
      double d = v.get<double>();
      return (std::isfinite(d) && d == std::floor(d)) ? kInteger : kNumber;
    }
    case json::value_t::string:
      return kString;
    case json::value_t::array:
      return kArray;
    case json::value_t::object:
      return kObject;
    default:
      return 0;
  }
}

// Expects a single bit; a mask of several falls through to "a value". Want splits a mask before
// calling this.
std::string_view TypeName(unsigned t) {
  switch (t) {
    case kNull:
      return "null";
    case kBoolean:
      return "a boolean";
    case kInteger:
      return "an integer";
    case kNumber:
      return "a number";
    case kString:
      return "a string";
    case kArray:
      return "a list";
    case kObject:
      return "an object";
  }
  return "a value";
}

// One walk over one value. Checks that must hold run on this object and leave their fault in it;
// checks that only try a branch go through Quiet, which keeps their faults apart.
class Validator {
 public:
  // Returns true when v conforms; otherwise false with the first fault in error_.
  bool Run(const Node* n, const json& v) {
    if (n->never) return Fail("no value is allowed here");
    if (n->ref != nullptr && !Run(n->ref, v)) return false;
    unsigned t = TypeOf(v);
    if (n->types != 0 && (n->types & t) == 0)
      return Fail(fmt::format("want {}, not {}", Want(n->types), TypeName(t)));
    // The comparison is by value, also between integers and floats, so the constant 1 accepts 1.0.
    if (n->constant && !(*n->constant == v)) return Fail(fmt::format("must be {}", Short(*n->constant)));
    if (!n->enumeration.empty()) {
      bool found = false;
      for (const auto& e : n->enumeration)
        if (e == v) {
          found = true;
          break;
        }
      if (!found)
        return Fail(v.is_string() ? fmt::format("{} is not an allowed value", Short(v))
                                  : "not an allowed value");
    }
    if (t == kString) {
      const auto& s = v.get_ref<const std::string&>();
      if (n->min_length >= 0 || n->max_length >= 0) {
        // Lengths are in code points, not bytes, and are counted only when a bound asks for them.
        size_t chars = internal::CountChars(s);
        if (n->min_length >= 0 && chars < static_cast<size_t>(n->min_length))
          return Fail(fmt::format("shorter than {} characters", n->min_length));
        if (n->max_length >= 0 && chars > static_cast<size_t>(n->max_length))
          return Fail(fmt::format("longer than {} characters", n->max_length));
      }
      // The pattern may match anywhere in the text; one meant for the whole text must carry its
      // own anchors.
      if (n->pattern && !re2::RE2::PartialMatch(s, *n->pattern)) return Fail("does not match its pattern");
    }
    if (t == kInteger || t == kNumber) {
      double d = v.get<double>();
      // Both bounds are inclusive: with a minimum of 1 the value 1 passes.
      if (n->minimum && d < *n->minimum) return Fail(fmt::format("less than {}", *n->minimum));
      if (n->maximum && d > *n->maximum) return Fail(fmt::format("more than {}", *n->maximum));
    }
    // Object and list keywords say nothing about other kinds of value: a node with "required" but
    // no "type" lets a string pass.
    if (t == kObject && !Object(n, v)) return false;
    if (t == kArray && !Array(n, v)) return false;
    // Every branch must hold, so they run on this Validator and their faults are kept with the
    // right path.
    for (const Node* s : n->all_of)
      if (!Run(s, v)) return false;
    if (!n->any_of.empty()) {
      bool ok = false;
      for (const Node* s : n->any_of)
        if (Quiet(s, v)) {
          ok = true;
          break;
        }
      if (!ok) return Fail("matches none of its choices");
    }
    if (!n->one_of.empty()) {
      // All branches are tried, without stopping at the first match, since a second match is a
      // fault as well.
      int matches = 0;
      const Node* last_fail = nullptr;
      for (const Node* s : n->one_of) {
        if (Quiet(s, v)) {
          matches++;
        } else {
          last_fail = s;
        }
      }
      if (matches == 0) {
        // With one real choice (the others excluded by a constant), its fault says the most.
        if (n->one_of.size() == 1 && last_fail != nullptr) return Run(last_fail, v);
        return Fail("matches none of its choices");
      }
      if (matches > 1) return Fail("matches more than one of its choices");
    }
    if (n->negated != nullptr && Quiet(n->negated, v)) return Fail("has a form that is not allowed");
    // The condition runs quietly because its failure only selects else_. The selected branch runs
    // on this Validator, so its fault is the one reported.
    if (n->if_ != nullptr) {
      if (Quiet(n->if_, v)) {
        if (n->then_ != nullptr && !Run(n->then_, v)) return false;
      } else if (n->else_ != nullptr && !Run(n->else_, v)) {
        return false;
      }
    }
    return true;
  }

  // Meaningful after Run has returned false. A fault at the top value has an empty path and gives
  // the message alone; a deeper one reads "items[2]: want a string, not an integer".
  std::string Error() const {
    std::string p = error_path_.Text();
    return p.empty() ? error_ : fmt::format("{}: {}", p, error_);
  }

 private:
  // Lists the accepted types, leaving out integer where number is accepted: "number" is stored as
  // 8 | 4 = 12 and reads "a number", not "an integer or a number".
  static std::string Want(unsigned types) {
    std::string out;
    for (unsigned b : {kNull, kBoolean, kInteger, kString, kArray, kObject, kNumber}) {
      if (b == kInteger && (types & kNumber)) continue;
      if ((types & b) == 0) continue;
      if (!out.empty()) out += " or ";
      out += TypeName(b);
    }
    return out;
  }

  static std::string Short(const json& v) {
    // Invalid UTF-8 in the value is replaced here; the default handler would throw while a fault
    // is being described.
    std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (s.size() > 64) s = s.substr(0, 60) + "...";
    return s;
  }

  // Tries n on a Validator of its own. Fail keeps only the first fault, so a failed branch run on
  // this one would hide a real fault found later.
  bool Quiet(const Node* n, const json& v) {
    Validator sub;
    return sub.Run(n, v);
  }

  // Keeps the first fault and ignores later ones. The path is copied now because callers pop their
  // steps as they return. The constant false lets a check end with return Fail(...).
  bool Fail(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_path_ = path_;
    }
    return false;
  }

  bool Object(const Node* n, const json& v) {
    for (const auto& r : n->required)
      if (!v.contains(r)) return Fail(fmt::format("{} is required", r));
    long size = static_cast<long>(v.size());
    if (n->min_properties >= 0 && size < n->min_properties)
      return Fail(fmt::format("needs at least {} members", n->min_properties));
    if (n->max_properties >= 0 && size > n->max_properties)
      return Fail(fmt::format("holds more than {} members", n->max_properties));
    // Members come in key order, not in the order of the text, so the first fault does not depend
    // on how the sender ordered them.
    for (const auto& [k, val] : v.items()) {
      // The name is wrapped as a JSON string because the schema for names judges it like any other
      // value.
      if (n->property_names != nullptr && !Quiet(n->property_names, json(k)))
        return Fail(fmt::format("member name {} is not allowed", base::Quote(k)));
      // A member listed in properties is checked by its own schema only; the rules for additional
      // members apply to the rest. A null sub means that nothing constrains the value.
      auto it = n->properties.find(k);
      const Node* sub = nullptr;
      if (it != n->properties.end()) {
        sub = it->second;
      } else if (n->no_additional) {
        return Fail(fmt::format("unknown member {}", base::Quote(k)));
      } else {
        sub = n->additional;
      }
      if (sub == nullptr) continue;
      path_.steps.push_back(k);
      bool ok = Run(sub, val);
      // Popped on failure too, so that push and pop stay paired; Fail has already taken its copy
      // of the path.
      path_.steps.pop_back();
      if (!ok) return false;
    }
    return true;
  }

  bool Array(const Node* n, const json& v) {
    long size = static_cast<long>(v.size());
    if (n->min_items >= 0 && size < n->min_items)
      return Fail(fmt::format("needs at least {} items", n->min_items));
    if (n->max_items >= 0 && size > n->max_items)
      return Fail(fmt::format("holds more than {} items", n->max_items));
    if (n->unique_items) {
      // Sorted texts keep a long list at n log n.
      std::set<std::string> seen;
      // Members are dumped in key order, so {"b":1,"a":2} and {"a":2,"b":1} give the same text and
      // count as the same value.
      for (const auto& e : v)
        if (!seen.insert(e.dump(-1, ' ', false, json::error_handler_t::replace)).second)
          return Fail("holds a value twice");
    }
    if (n->items != nullptr) {
      for (size_t i = 0; i < v.size(); i++) {
        path_.steps.push_back(fmt::format("[{}]", i));
        bool ok = Run(n->items, v[i]);
        path_.steps.pop_back();
        if (!ok) return false;
      }
    }
    return true;
  }

  Path path_;
  Path error_path_;
  // Empty means no fault yet, which Fail relies on, so a message must not be empty.
  std::string error_;
};

// The compiled document, prepared once per process on first use.
struct Prepared {
  std::unique_ptr<Compiler> compiler;
  const Node* root = nullptr;
  // Set when preparing failed. The compiler may then be null, so callers test this before they
  // touch compiler or root.
  std::optional<base::Error> error;
};

// Threads that arrive during the first call wait for it. A failure is kept like a success: the
// function returns normally, so call_once does not run it again and later callers get the same
// error.
Prepared& Prepare() {
  static Prepared p;
  static std::once_flag once;
  std::call_once(once, [] {
    json doc;
    std::string err;
    if (!internal::ParseJson(SchemaText(), &doc, &err)) {
      p.error = base::Error("nodeapi: schema: " + err);
      return;
    }
    p.compiler = std::make_unique<Compiler>(std::move(doc));
    std::lock_guard<std::mutex> lock(p.compiler->mu());
    // A fault in a definition that the root does not reach is not seen here; it shows on the first
    // use of that definition or in SchemaSelfCheck.
    auto root = p.compiler->Root();
    if (!root) {
      p.error = root.error().Wrap("nodeapi: schema");
      return;
    }
    p.root = *root;
  });
  return p;
}

// The lock covers the lookup and a possible compilation and ends on return; the node is then read
// without it.
base::Result<const Node*> DefinitionNode(const std::string& name) {
  Prepared& p = Prepare();
  if (p.error) return tl::unexpected(*p.error);
  std::lock_guard<std::mutex> lock(p.compiler->mu());
  return p.compiler->Definition(name);
}

// The definition is looked up before the text is parsed, so an unknown method is reported even
// when the text is not JSON. An empty text is a fault here, whereas Decode reads it as an empty
// object.
base::Status ValidateAgainst(std::string_view method, std::string_view what, std::string_view text) {
  auto node = DefinitionNode(fmt::format("{}.{}", method, what));
  if (!node)
    return base::Failf("no {} schema for method {}: {}", what, base::Quote(method), node.error().Text());
  json v;
  std::string err;
  if (!internal::ParseJson(text, &v, &err))
    return base::Failf("{} not JSON: {}", what == "params" ? "params are" : "result is", err);
  Validator val;
  if (!val.Run(*node, v)) return base::Failf("{}.{}: {}", method, what, val.Error());
  return {};
}

}  // namespace

std::string_view SchemaText() { return std::string_view(internal::kSchemaText, internal::kSchemaSize); }

base::Result<std::string> ValidateLine(std::string_view line) {
  Prepared& p = Prepare();
  if (p.error) return tl::unexpected(*p.error);
  json v;
  std::string err;
  if (!internal::ParseJson(line, &v, &err)) return base::Failf("not JSON: {}", err);
  if (!v.is_object()) return base::Fail(std::string("frame is not a JSON object"));
  bool has_method = v.contains("method"), has_id = v.contains("id");
  Validator val;
  // The root decides whether the line is valid; the shape below only serves to explain a refusal.
  if (!val.Run(p.root, v)) {
    // The three frames differ by their members, so the one the line is shaped as names the fault.
    const char* shape = has_method ? (has_id ? "Request" : "Event") : "Response";
    auto node = DefinitionNode(shape);
    Validator detail;
    // The root's own fault is the fallback when the shape's definition is missing or accepts the
    // line.
    if (node && !detail.Run(*node, v)) return base::Failf("frame: {}", detail.Error());
    return base::Failf("frame: {}", val.Error());
  }
  if (has_method && has_id) return std::string("request");
  if (has_method) return std::string("notification");
  if (v.contains("result")) return std::string("result");
  if (v.contains("error")) return std::string("error");
  return std::string();
}

base::Status ValidateParams(std::string_view method, std::string_view params) {
  return ValidateAgainst(method, "params", params);
}

base::Status ValidateResult(std::string_view method, std::string_view result) {
  return ValidateAgainst(method, "result", result);
}

// Compiles what lazy lookup has left undone, holding the lock throughout, so lookups from other
// threads wait. The definitions stay cached for later use.
base::Status SchemaSelfCheck() {
  Prepared& p = Prepare();
  if (p.error) return tl::unexpected(*p.error);
  std::lock_guard<std::mutex> lock(p.compiler->mu());
  if (auto s = p.compiler->All(); !s) return tl::unexpected(s.error().Wrap("nodeapi: schema"));
  return {};
}

}  // namespace quiv::nodeapi
