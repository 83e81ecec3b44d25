// The page as text from Chrome's accessibility trees, the element references it hands out, the
// facts of one element and the claim a consequential click is approved on.
#include <algorithm>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/egress/url.h"
#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/pagejs.h"
#include "internal/hands/browserhand/session.h"

namespace quiv::browserhand {

namespace {

using nlohmann::json;
using std::chrono::seconds;

// Roles whose lines can carry an element reference. NodeLine also asks for a DOM node and for the
// main frame before it hands one out.
const std::set<std::string>& RefRoles() {
  static const std::set<std::string> r = {
      "button", "link",       "textbox",  "searchbox",        "combobox",      "checkbox",
      "radio",  "switch",     "menuitem", "menuitemcheckbox", "menuitemradio", "tab",
      "option", "spinbutton", "slider",   "treeitem",         "listbox"};
  return r;
}

// Roles whose value could be something the user typed, so NodeLine settles whether the field is
// secret before printing it. All four are in RefRoles too, which is why a secret field still gets
// a reference.
const std::set<std::string>& FieldRoles() {
  static const std::set<std::string> r = {"textbox", "searchbox", "combobox", "spinbutton"};
  return r;
}

// Roles that print no line of their own although their children are still walked. The empty string
// covers a node without a role, for which AxString answers "".
const std::set<std::string>& SkipRoles() {
  static const std::set<std::string> r = {"none",      "presentation", "generic",  "InlineTextBox",
                                          "LineBreak", "Ignored",      "",         "RootWebArea",
                                          "WebArea",   "ListMarker",   "LabelText"};
  return r;
}

// The first `n` code points of `s`, and an ellipsis when there were more.
std::string CutRunes(std::string_view s, size_t n) {
  // Counts code points and not bytes, so a cut never splits a character: "abcd" with n = 3 gives
  // "abc…", while "abc" comes back unchanged. The ellipsis comes on top of n.
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    size_t len = 1;
    (void)base::DecodeRune(s, i, len);
    // A decoder length of zero still moves one byte on, otherwise the loop would never end.
    i += len == 0 ? 1 : len;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Zero stands for "no DOM node"; NodeLine then gives no reference and treats a field as secret.
int64_t BackendOf(const json& node) {
  auto it = node.find("backendDOMNodeId");
  return it != node.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

json ToJson(const PageInfo& p) { return json{{"url", p.url}, {"title", p.title}}; }

json ToJson(const Snapshot& s) {
  json j{{"url", s.url}, {"title", s.title}, {"text", s.text}};
  if (s.truncated) j["truncated"] = true;
  return j;
}

int Rank(std::string_view kind) {
  if (kind == "delete") return 2;
  if (kind == "pay" || kind == "send" || kind == "order" || kind == "submit" || kind == "download") return 1;
  return 0;
}

// Takes the wrapping object, not the bare value: {"type":"integer","value":2} gives "2". A missing
// or null value gives "", so callers can pass a null default for an absent key.
std::string AxString(const json& value) {
  if (!value.is_object()) return "";
  auto it = value.find("value");
  if (it == value.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  std::string raw = it->dump();
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  return raw;
}

namespace {
// The result points into `node` and is valid only as long as that JSON lives. An entry of the
// right name but without a usable value is passed over and the search goes on.
const json* Property(const json& node, std::string_view name) {
  auto props = node.find("properties");
  if (props == node.end() || !props->is_array()) return nullptr;
  for (const auto& p : *props) {
    if (!p.is_object() || p.value("name", std::string()) != name) continue;
    auto v = p.find("value");
    if (v == p.end() || !v->is_object()) continue;
    auto inner = v->find("value");
    if (inner == v->end()) continue;
    return &*inner;
  }
  return nullptr;
}
}  // namespace

std::pair<bool, bool> AxBool(const json& node, std::string_view name) {
  const json* v = Property(node, name);
  if (!v) return {false, false};
  if (v->is_boolean()) return {v->get<bool>(), true};
  std::string raw = v->is_string() ? v->get<std::string>() : v->dump();
  // A tri-state box that is "mixed" counts as true, so a half-ticked checkbox is printed as
  // [checked].
  return {raw == "true" || raw == "mixed", true};
}

std::pair<int64_t, bool> AxInt(const json& node, std::string_view name) {
  const json* v = Property(node, name);
  if (!v || !v->is_number()) return {0, false};
  // Read through double, so 2.0 is accepted as 2; a fraction is cut towards zero. A number sent as
  // a string counts as absent.
  return {static_cast<int64_t>(v->get<double>()), true};
}

// The label falls back from the accessible name to the facts' label to a fixed text, so the claim
// always names something. With the name "Pay now" and amounts "€5" and "€7" it begins: Press “Pay
// now”. Amounts on the page: €5, €7. The page title comes last, so the final cut at 500 code
// points takes from it first.
std::string Claim(const Facts& f) {
  std::string label = TrimSpace(f.name);
  if (label.empty()) label = TrimSpace(f.label);
  if (label.empty()) label = "(no label)";
  std::vector<std::string> parts;
  parts.push_back("Press “" + CutRunes(label, 120) + "”.");
  if (!f.amounts.empty()) {
    std::string a = "Amounts on the page: ";
    for (size_t i = 0; i < f.amounts.size(); ++i) a += (i ? ", " : "") + f.amounts[i];
    parts.push_back(a + ".");
  }
  // An address that does not parse, or has no host, adds no sentence; otherwise only its host and
  // path are shown.
  if (auto u = egress::ParseUrl(f.form_action); u && !u->Hostname().empty()) {
    parts.push_back("Sends to " + u->host + u->path + ".");
  }
  if (!f.page_title.empty()) parts.push_back("Page: " + CutRunes(f.page_title, 80) + ".");
  std::string all;
  for (size_t i = 0; i < parts.size(); ++i) all += (i ? " " : "") + parts[i];
  return CutRunes(all, 500);
}

// Only text that is not a JSON object is an error. A key that is missing or of the wrong type
// becomes empty or false, so "disabled":"true" as a string reads as false.
base::Result<Facts> FactsFromJson(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("browserhand: facts: not a JSON object");
  Facts f;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  f.tag = str("tag");
  f.type = str("type");
  f.role = str("role");
  f.label = str("label");
  f.href = str("href");
  f.download = flag("download");
  f.in_form = flag("inForm");
  f.form_action = str("formAction");
  f.disabled = flag("disabled");
  f.autocomplete = str("autocomplete");
  f.field_name = str("fieldName");
  f.editable = flag("editable");
  f.visible = flag("visible");
  if (auto it = j.find("amounts"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      // Keeps the first four strings, which bounds the amounts sentence in Claim.
      if (a.is_string() && f.amounts.size() < 4) f.amounts.push_back(a.get<std::string>());
    }
  }
  f.page_title = str("pageTitle");
  f.marked = flag("marked");
  return f;
}

// One of these serves a whole snapshot across its frames, so the line, text and field-read limits
// and the reference numbers run on from frame to frame.
struct Session::BuildState {
  std::string b;
  int nodes = 0;
  int fields = 0;
  bool truncate = false;
  std::map<std::string, int64_t> refs;
  int next = 0;
  bool allow_ref = true;
  bool secret = false;  // the last line was a secret field
};

// An error before the swap at the end leaves the earlier references in place. A main frame whose
// accessibility tree cannot be read is no error: the snapshot succeeds, without references.
base::Result<browserhand::Snapshot> Session::Snapshot(const base::Context& ctx) {
  auto tree = Tab(ctx, "Page.getFrameTree");
  if (!tree) return base::Fail(tree.error().Wrap("browserhand: frame tree"));
  auto root = tree->find("frameTree");
  if (root == tree->end() || !root->is_object() || !root->contains("frame")) {
    return base::Fail("browserhand: frame tree: no main frame");
  }
  BuildState st;
  browserhand::Snapshot out;
  if (auto t = Eval(ctx, "document.title"); t && t->is_string()) out.title = Clean(t->get<std::string>());
  const json& main = (*root)["frame"];
  // Chrome reports the fragment apart from the address, so it is joined on again here.
  out.url = CleanURL(main.value("url", std::string()) + main.value("urlFragment", std::string()));

  // Breadth first from the main frame. The pointers lead into `tree`, which must outlive the loop,
  // and the loop goes by index because push_back may move the vector.
  std::vector<const json*> frames = {&*root};
  int taken = 0;
  for (size_t i = 0; i < frames.size() && taken < kMaxFrames; ++i) {
    const json& f = *frames[i];
    // Counted before the read, so frames that fail use up the limit too.
    ++taken;
    if (auto kids = f.find("childFrames"); kids != f.end() && kids->is_array()) {
      for (const auto& k : *kids) frames.push_back(&k);
    }
    std::string id = f.value("/frame/id"_json_pointer, std::string());
    auto ax = Tab(ctx, "Accessibility.getFullAXTree", {{"frameId", id}});
    // A frame that cannot be read (or whose tree passes the message cap) is left out.
    if (!ax) continue;
    if (i > 0) {
      // Never set back: index 0 is the main frame, so references come from it alone.
      st.allow_ref = false;
      st.b += "- iframe (read only):\n";
    }
    RenderTree(ctx, st, ax->value("nodes", json::array()));
    if (st.truncate) break;
  }
  {
    // Held only for the swap. Rendering must stay outside this lock, because NodeLine calls
    // AtomTouched, which takes the same non-recursive mutex. Numbering restarts at e1 in each
    // snapshot, so an old "e1" may now mean another element; the generation lets a caller notice
    // the change.
    std::lock_guard<std::mutex> l(mu_);
    refs_ = std::move(st.refs);
    ++ref_gen_;
  }
  out.text = std::move(st.b);
  out.truncated = st.truncate;
  return out;
}

// Walks each root depth first and appends one line for each shown node. Nodes without a line hand
// their depth and parent name down, so wrappers add no indentation.
void Session::RenderTree(const base::Context& ctx, BuildState& st, const json& nodes) {
  if (!nodes.is_array()) return;
  std::unordered_map<std::string, size_t> index;
  index.reserve(nodes.size());
  auto id_of = [](const json& v) -> std::string {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return "";
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    // With duplicate ids the first node wins, since emplace does not overwrite.
    if (nodes[i].is_object()) index.emplace(id_of(nodes[i].value("nodeId", json())), i);
  }
  struct Item {
    size_t node;
    int depth;
    // Cleaned name of the nearest shown ancestor, shared between siblings instead of copied.
    std::shared_ptr<const std::string> parent;
  };
  // A page can nest without limit, so the walk keeps its own stack; `seen` stops a tree that points
  // back into itself.
  std::vector<bool> seen(nodes.size(), false);
  std::vector<Item> stack;
  auto empty = std::make_shared<const std::string>();
  for (size_t r = 0; r < nodes.size(); ++r) {
    const json& n = nodes[r];
    if (!n.is_object()) continue;
    auto pid = n.find("parentId");
    // A walk starts only at nodes whose parent is absent from the list; the others are reached
    // through childIds.
    if (pid != n.end() && index.count(id_of(*pid))) continue;
    stack.push_back(Item{r, 0, empty});
    while (!stack.empty()) {
      if (st.truncate) return;
      Item it = std::move(stack.back());
      stack.pop_back();
      if (seen[it.node]) continue;
      seen[it.node] = true;
      const json& node = nodes[it.node];
      std::string role = AxString(node.value("role", json()));
      std::string name = AxString(node.value("name", json()));
      bool shown = !node.value("ignored", false) && !SkipRoles().count(role);
      std::string cleaned;
      if (shown) {
        cleaned = Clean(name);
        // Text its parent's name already contains is dropped: a button "Sign in" with a text child
        // "Sign in" gives just the button line.
        if (role == "StaticText" && (cleaned.empty() || it.parent->find(cleaned) != std::string::npos)) {
          shown = false;
        }
      }
      int child_depth = it.depth;
      auto child_parent = it.parent;
      if (shown) {
        // Tested before the line is added, so the text can pass kMaxText by the last line. Only a
        // further shown node sets the flag; a page that ends exactly at the limit is not marked
        // truncated.
        if (st.nodes >= kMaxLines || st.b.size() > kMaxText) {
          st.truncate = true;
          return;
        }
        ++st.nodes;
        std::string line = NodeLine(ctx, st, node, role, name);
        st.b.append(static_cast<size_t>(it.depth) * 2, ' ');
        st.b += line;
        st.b += '\n';
        // What lies under a secret field is its content: never walked.
        if (st.secret) {
          // Must be cleared here, or the next shown node would lose its children as well.
          st.secret = false;
          continue;
        }
        child_depth = it.depth + 1;
        child_parent = std::make_shared<const std::string>(std::move(cleaned));
      }
      auto kids = node.find("childIds");
      if (kids == node.end() || !kids->is_array()) continue;
      // Pushed in reverse because the stack pops the last one first: children a, b, c go in as c,
      // b, a and are printed as a, b, c.
      for (auto k = kids->rbegin(); k != kids->rend(); ++k) {
        auto at = index.find(id_of(*k));
        if (at == index.end() || seen[at->second]) continue;
        stack.push_back(Item{at->second, child_depth, child_parent});
      }
    }
  }
}

// Builds a line such as: - button "Pay" [disabled] [ref=e3]. For fields it makes calls to Chrome
// and leaves its verdict in st.secret, which RenderTree reads straight afterwards.
std::string Session::NodeLine(const base::Context& ctx, BuildState& st, const json& node,
                              const std::string& role, const std::string& name) {
  std::string cname = Clean(name);
  if (role == "StaticText") return "- text \"" + cname + "\"";
  std::string line = "- " + role;
  if (!cname.empty()) line += " \"" + cname + "\"";
  if (role == "heading") {
    if (auto [lvl, ok] = AxInt(node, "level"); ok) line += " [level=" + std::to_string(lvl) + "]";
  }
  for (const char* p : {"checked", "disabled", "expanded", "selected", "required", "readonly"}) {
    // Printed only when true, so a missing flag means either false or not reported.
    if (auto [v, ok] = AxBool(node, p); ok && v) line += std::string(" [") + p + "]";
  }
  int64_t backend = BackendOf(node);
  if (FieldRoles().count(role)) {
    // Secret until a facts read shows otherwise. A field without a DOM node, a failed read, or any
    // field after the first 80 reads is therefore printed as secret, even if it is an ordinary
    // one.
    bool secret = true;
    if (backend != 0 && st.fields < kMaxFieldReads) {
      ++st.fields;
      auto f = FactsIn(ctx, backend, name, kGroup);
      secret = !f || IsSecret(f->second) || AtomTouched(backend);
    }
    st.secret = secret;
    if (secret) {
      line += " [secret: the atom types this]";
    } else if (std::string v = Clean(AxString(node.value("value", json()))); !v.empty()) {
      line += " value=\"" + v + "\"";
    }
  }
  if (RefRoles().count(role) && st.allow_ref && backend != 0) {
    std::string ref = "e" + std::to_string(++st.next);
    st.refs[ref] = backend;
    line += " [ref=" + ref + "]";
  }
  return line;
}

// Resolves the node to a page object, then runs the facts script on it. Once resolved, the object
// stays in `group` even when a later step fails, so the caller has to release the group in either
// case.
base::Result<std::pair<std::string, Facts>> Session::FactsIn(const base::Context& ctx, int64_t backend,
                                                             const std::string& name,
                                                             const std::string& group) {
  auto r = Tab(ctx, "DOM.resolveNode", {{"backendNodeId", backend}, {"objectGroup", group}});
  if (!r) return base::Fail(r.error().Wrap("browserhand: resolve"));
  std::string object = r->value("/object/objectId"_json_pointer, std::string());
  if (object.empty()) return base::Fail("browserhand: resolve: no object");
  auto c = Tab(ctx, "Runtime.callFunctionOn",
               {{"functionDeclaration", pagejs::kFacts}, {"objectId", object}, {"returnByValue", true}});
  if (!c) return base::Fail(c.error().Wrap("browserhand: facts"));
  // A script that throws still gives a successful reply, with the exception inside it, so this
  // needs its own check.
  if (c->contains("exceptionDetails") || !c->contains("result"))
    return base::Fail("browserhand: facts: script failed");
  json v = c->value("/result/value"_json_pointer, json());
  if (!v.is_string() || v.get<std::string>().empty()) return base::Fail("browserhand: facts: empty");
  auto f = FactsFromJson(v.get<std::string>());
  if (!f) return base::Fail(f.error());
  // The script's JSON brings no accessible name; the caller supplies it.
  f->name = name;
  return std::make_pair(object, *f);
}

// An empty answer can mean a failed call, no matching node or an element without a name; callers
// cannot tell these apart.
std::string Session::AxNameOf(const base::Context& ctx, int64_t backend) {
  auto r =
      Tab(ctx, "Accessibility.getPartialAXTree", {{"backendNodeId", backend}, {"fetchRelatives", false}});
  if (!r) return "";
  for (const auto& n : r->value("nodes", json::array())) {
    if (BackendOf(n) == backend) return AxString(n.value("name", json()));
  }
  return "";
}

// Surrounding white space is ignored, so " e3 " finds e3. Success says only that the last
// installed snapshot listed the element, not that it is still on the page.
std::pair<int64_t, bool> Session::RefNode(std::string_view ref) const {
  std::string key = TrimSpace(ref);
  std::lock_guard<std::mutex> l(mu_);
  auto it = refs_.find(key);
  if (key.empty() || it == refs_.end()) return {0, false};
  return {it->second, true};
}

// Leaves the generation alone, so RefGen counts installed snapshots and does not show that
// references were dropped.
void Session::ForgetRefs() {
  std::lock_guard<std::mutex> l(mu_);
  refs_.clear();
}

uint64_t Session::RefGen() const {
  std::lock_guard<std::mutex> l(mu_);
  return ref_gen_;
}

void Session::ReleaseGroup(const std::string& group) {
  if (Closed()) return;
  // Runs under a fresh context instead of a caller's, so a cancelled step can still clean up, and
  // for two seconds at most. The outcome is ignored.
  auto [ctx, cancel] = StepCtx(base::Context(), seconds(2));
  (void)Tab(ctx, "Runtime.releaseObjectGroup", {{"objectGroup", group}});
  cancel();
}

void Session::MarkAtomTouched(int64_t backend) {
  std::lock_guard<std::mutex> l(mu_);
  // Kept by DOM node and not by reference, because reference numbers are dealt out anew with each
  // snapshot while the mark has to last.
  atom_fields_.insert(backend);
}

bool Session::AtomTouched(int64_t backend) const {
  std::lock_guard<std::mutex> l(mu_);
  return atom_fields_.count(backend) > 0;
}

}  // namespace quiv::browserhand
