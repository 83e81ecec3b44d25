// Black-box: every method of the catalogue, on the signed-in test build with every family bound, sent
// params that are valid but for one member one step past the contract's bound (a character too
// many, an item too many, a value outside its pattern or its range), answers invalid params (-32602)
// before any handler runs, whichever way its family bound it. The params are made from the contract's
// own schema, never listed by hand.
#include "blackbox_rig.h"
#include "pkg/nodeapi/validate.h"

namespace quiv::radertest::bounds_e2e {

// A value that matches each pattern a required member of some method's params carries; a pattern
// missing here leaves its methods unsampled, which the test tells by name.
const std::map<std::string, std::string>& PatternSamples() {
  static const std::map<std::string, std::string> samples = {
      {R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)",
       "0a1b2c3d-0000-4000-8000-00000000000a"},
      {R"(^[1-9][0-9]*$)", "77"},
      {R"(^[a-z][a-z0-9_]{1,39}$)", "word"},
      {R"(^[a-z][a-z0-9_]{1,31}$)", "people"},
      {R"(^[a-z][a-z_]{1,31}$)", "screen"},
      {R"(^[0-9a-f]{64}$)", std::string(64, 'a')},
      {R"(^[0-9a-f-]{16,64}$)", "0123456789abcdef"},
      {R"(^[0-9a-f]{16,64}$)", "0123456789abcdef"},
      {R"(^[0-9a-f]{16}$)", "0123456789abcdef"},
      {R"(^[0-9a-f]{8,64}$)", "0123abcd"},
      {R"(^[A-Za-z0-9_-]{43}$)", std::string(43, 'A')},
      {R"(^[A-Za-z0-9_-]+$)", "abc"},
      {R"(^[A-Za-z0-9_.-]{1,64}$)", "c1"},
      {R"(^[A-Za-z0-9_.-]{1,32}$)", "c1"},
      {R"(^[A-Za-z0-9_-]{1,64}$)", "c1"},
      {R"(^[A-Za-z0-9_.:-]{1,64}$)", "c1"},
      {R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$)",
       "2026-01-02T03:04:05Z"},
      {R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)", "2026-01-02"},
      {R"(^p[a-z]_[0-9a-f]{20}$)", "pa_0123456789abcdef0123"},
      {R"(^quivlets://[A-Za-z0-9/_.?=&%-]{1,500}$)", "quivlets://people"},
      {R"(^[0-9]+\.[0-9]+\.[0-9]+$)", "0.2.3"},
      {R"(^[0-9]{4,8}$)", "123456"},
      {R"(^\+[1-9][0-9]{6,14}$)", "+15550100"},
      {R"(^\+?[0-9 ()-]{8,24}$)", "+44 7700 900123"},
      {R"(^[A-Za-z' ]+$)", "Hey"},
      {R"(^[A-Za-z0-9+/]*={0,2}$)", "AAAA"},
      {R"(^[a-z][a-z0-9_.-]{1,63}$)", "ab"},
      {R"(^[a-z][A-Za-z0-9_.-]{1,63}$)", "ab"},
      {R"(^node\.[a-z0-9_.]+$)", "node.x"},
      {R"(^node-[a-z0-9-]{1,48}$)", "node-aa"},
      {R"(^laptop_[a-z0-9_]{1,48}$)", "laptop_files_read"},
      {R"(^[a-z][a-z0-9_-]{0,39}$)", "a"},
      {R"(^[a-z][a-z0-9_]{0,31}$)", "a"},
      {R"(^[a-z][a-z0-9_]{0,23}$)", "a"},
      {R"(^[a-z_]{1,32}$)", "a"},
      {R"(^[0-9]{2}$)", "01"},
      {R"(^[A-Z0-9]{4}-[A-Z0-9]{4}$)", "ABCD-1234"},
  };
  return samples;
}

class Sampler {
 public:
  explicit Sampler(const json& defs) : defs_(defs) {}

  json Resolve(json s) const {
    for (int i = 0; i < 8 && s.is_object() && s.contains("$ref"); ++i) {
      std::string ref = s["$ref"];
      s = defs_[ref.substr(ref.rfind('/') + 1)];
    }
    return s;
  }

  // The smallest value the schema takes: required members only (and the first of any choice).
  json Sample(const json& schema, int depth = 0) {
    json s = Resolve(schema);
    if (depth > 12 || !s.is_object()) return nullptr;
    if (s.contains("const")) return s["const"];
    if (s.contains("enum")) return s["enum"][0];
    for (const char* choice : {"oneOf", "anyOf"})
      if (s.contains(choice) && !s.contains("properties")) return Sample(s[choice][0], depth + 1);
    if (s.contains("allOf") && !s.contains("type")) return Sample(s["allOf"][0], depth + 1);
    json type = s.value("type", json());
    if (type.is_array()) type = type[0];
    const std::string t =
        type.is_string() ? type.get<std::string>() : (s.contains("properties") ? "object" : "");
    if (t == "string") {
      if (s.contains("pattern")) {
        auto it = PatternSamples().find(s["pattern"].get<std::string>());
        if (it == PatternSamples().end()) missing.insert(s["pattern"].get<std::string>());
        return it == PatternSamples().end() ? json("a") : json(it->second);
      }
      return std::string(std::max<std::size_t>(1, s.value("minLength", 1)), 'a');
    }
    if (t == "integer" || t == "number")
      return s.contains("minimum") ? std::max(s["minimum"].get<double>(), 1.0) : 1;
    if (t == "boolean") return false;
    if (t == "array") {
      json a = json::array();
      for (std::size_t i = 0; i < s.value("minItems", 0u); ++i)
        a.push_back(Sample(s.value("items", json::object()), depth + 1));
      return a;
    }
    if (t == "object") {
      json o = json::object();
      for (const auto& r : s.value("required", json::array()))
        o[r.get<std::string>()] = Sample(s["properties"][r.get<std::string>()], depth + 1);
      // A choice of members: the first choice's.
      for (const char* choice : {"anyOf", "oneOf"})
        if (s.contains(choice))
          for (const auto& r : Resolve(s[choice][0]).value("required", json::array()))
            if (!o.contains(r.get<std::string>()))
              o[r.get<std::string>()] = Sample(s["properties"][r.get<std::string>()], depth + 1);
      if (o.size() < s.value("minProperties", 0u) && s.contains("properties"))
        for (const auto& [k, v] : s["properties"].items())
          if (o.size() < s.value("minProperties", 0u) && !o.contains(k)) o[k] = Sample(v, depth + 1);
      // The proof the server's gate asks first of a gesture's method.
      if (s.contains("properties") && s["properties"].contains("gesture"))
        o["gesture"] = json{{"kind", "hold"}, {"held_ms", 900}};
      return o;
    }
    return nullptr;
  }

  // Values one step past one bound of a member's schema; wrong types are not bounds.
  std::vector<json> PastBounds(const json& member) const {
    json s = Resolve(member);
    std::vector<json> out;
    if (!s.is_object()) return out;
    if (s.contains("maxLength")) out.push_back(std::string(s["maxLength"].get<std::size_t>() + 1, 'a'));
    if (s.contains("minLength") && s["minLength"].get<std::size_t>() > 0)
      out.push_back(std::string(s["minLength"].get<std::size_t>() - 1, 'a'));
    if (s.contains("pattern")) out.push_back("Not A Valid Value!");
    if (s.contains("maxItems"))
      out.push_back(json(std::vector<json>(s["maxItems"].get<std::size_t>() + 1, "a")));
    if (s.contains("maximum")) out.push_back(s["maximum"].get<double>() + 1);
    if (s.contains("minimum")) out.push_back(s["minimum"].get<double>() - 1);
    return out;
  }

  std::set<std::string> missing;

 private:
  const json& defs_;
};

class BoundsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = TestRoot("rader-bounds-"); }
  void TearDown() override { RemoveTree(root_); }
  fs::path root_;
};

TEST_F(BoundsTest, EveryMethodRefusesParamsPastTheContractsBoundsBeforeItsHandler) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  AddAccount(*cloud, root_);
  Daemon d(root_);
  json ready = StartDaemon(d, SignedInArgs(root_, cloud->Url("api", true)));
  ASSERT_TRUE(ready.is_object());
  auto c = AttachFace(ready, "test");
  ASSERT_TRUE(c);

  const json schema = json::parse(nodeapi::SchemaText());
  const json& defs = schema["$defs"];
  Sampler sampler(defs);
  std::vector<std::string> unsampled, took;
  std::set<std::string> tried_methods;
  int tried = 0;
  for (const auto& info : nodeapi::Methods()) {
    const std::string method(info.name);
    if (method == "hello" || (info.kinds & nodeapi::KindBitOf("test")) == 0 ||
        info.Has(nodeapi::kMarkPeerVerified) || nodeapi::IsShellOrigin(method))
      continue;
    const json params_schema = sampler.Resolve(defs[method + ".params"]);
    if (!params_schema.contains("properties")) continue;
    const json base = sampler.Sample(params_schema);
    if (!nodeapi::ValidateParams(method, base.dump())) {
      unsampled.push_back(method);
      continue;
    }
    for (const auto& [member, sub] : params_schema["properties"].items()) {
      if (member == "gesture" || member == "witness" || member == "click")
        continue;  // the proofs' own checks
      for (const json& past : sampler.PastBounds(sub)) {
        json p = base;
        p[member] = past;
        if (nodeapi::ValidateParams(method, p.dump())) continue;  // not past a bound after all
        json r = c->Call(method, p);
        ASSERT_TRUE(r.is_object()) << method << " gave no answer to " << p.dump() << "\n" << d.Stderr();
        ++tried;
        tried_methods.insert(method);
        const bool refused = r.contains("error") && r["error"].value("code", 0) == -32602;
        const bool not_built = r.contains("error") && r["error"].value("message", "") == "not_available_yet";
        if (!refused && !not_built)
          took.push_back(method + " " + p.dump().substr(0, 160) + " -> " + r.dump().substr(0, 200));
      }
    }
  }
  EXPECT_TRUE(took.empty()) << took.size() << " calls past a bound were not refused:\n"
                            << ::testing::PrintToString(took);
  // The methods named in the faults this guards against are among those tried.
  for (const char* m : {"notify.action", "hands.audit.tail", "devices.rename"})
    EXPECT_TRUE(tried_methods.count(m)) << m;
  EXPECT_GT(tried, 300);
  // Nearly every method is sampled from the schema; the rest are named, with the patterns not sampled.
  EXPECT_LE(unsampled.size(), 12u) << ::testing::PrintToString(unsampled) << " patterns without a sample: "
                                   << ::testing::PrintToString(sampler.missing);
  RecordProperty("tried", tried);
  RecordProperty("unsampled", ::testing::PrintToString(unsampled));
  c.reset();
  EXPECT_EQ(d.Stop(), 0) << d.Stderr();
}

}  // namespace quiv::radertest::bounds_e2e
