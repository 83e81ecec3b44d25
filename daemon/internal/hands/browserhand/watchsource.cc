/*
 * Turns a viewer's taps, scrolls, keys and text into DevTools protocol calls on the task's tab,
 * and pairs each screenshot with the rectangles to be masked. An operation checks that the session
 * is live, opens a step with a deadline, and leaves it to StepEnd to close that step. Before a tap
 * or an Enter is sent, the element it would act on is read into Facts and refused if it is of the
 * delete class. Plain text is refused when a secret field has the focus; such a field is reached
 * through its masked id instead.
 */
#include "internal/hands/browserhand/watchsource.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/pagejs.h"

namespace quiv::browserhand {

namespace {

using json = nlohmann::json;
using std::chrono::seconds;

// Type refuses a focused element that matches this selector, and TypeMasked counts a field's index
// among its matches in document order, so changing it can shift which field an id names. It is
// spliced into single-quoted script strings and must hold no single quote itself.
constexpr const char* kSecretSelector =
    "input[data-quivlets-secret],textarea[data-quivlets-secret],input[type=password],"
    "input[autocomplete~=\"one-time-code\"],input[autocomplete^=\"cc-\"],input[autocomplete$=\"-password\"]";

const base::Error kErrNotRunning = base::Error::Sentinel("browserhand: the task is not running");

// Ends the step's context and releases its object group on every way out.
struct StepEnd {
  // The callback that ends the step's context. An empty group means there are no page objects to
  // release.
  std::function<void()> done;
  Session* s;
  std::string group;
  // The group is released first, while the step is still open. The session pointer is borrowed,
  // which works because the WatchSource holds the session for the whole call.
  ~StepEnd() {
    if (!group.empty()) s->ReleaseGroup(group);
    done();
  }
};

// A missing or non-numeric value becomes 0. For a viewport size that leads to an error in the
// callers; for a rectangle's coordinate it just counts as 0.
double Num(const json& v) { return v.is_number() ? v.get<double>() : 0; }

std::string LowerFact(std::string s) {
  // The cast matters because std::tolower is undefined for negative char values, which bytes above
  // 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsFrameTag(const std::string& tag) {
  std::string t = LowerFact(tag);
  return t == "iframe" || t == "frame";
}

}  // namespace

// The table is static, so the returned pointer stays valid after the call. Enter is the one entry
// with text, and Key chooses the event type by that.
const KeyDef* KeyByName(const std::string& name) {
  static const std::map<std::string, KeyDef> keys = {
      {"Enter", {"Enter", "Enter", 13, "\r"}},
      {"Tab", {"Tab", "Tab", 9, ""}},
      {"Backspace", {"Backspace", "Backspace", 8, ""}},
      {"Escape", {"Escape", "Escape", 27, ""}},
      {"Delete", {"Delete", "Delete", 46, ""}},
      {"ArrowUp", {"ArrowUp", "ArrowUp", 38, ""}},
      {"ArrowDown", {"ArrowDown", "ArrowDown", 40, ""}},
      {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37, ""}},
      {"ArrowRight", {"ArrowRight", "ArrowRight", 39, ""}},
      {"PageUp", {"PageUp", "PageUp", 33, ""}},
      {"PageDown", {"PageDown", "PageDown", 34, ""}},
      {"Home", {"Home", "Home", 36, ""}},
      {"End", {"End", "End", 35, ""}},
  };
  auto it = keys.find(name);
  return it == keys.end() ? nullptr : &it->second;
}

// Line feeds and tabs pass. The length is counted in characters, not bytes, so 256 two-byte
// letters are accepted, and validity is checked first so that the count has a meaning.
bool PhoneTextOK(const std::string& text) {
  if (!base::IsValidUtf8(text)) return false;
  if (text.find('\0') != std::string::npos || text.find('\r') != std::string::npos) return false;
  size_t n = base::RuneCount(text);
  return n >= 1 && n <= kMaxPhoneText;
}

// For example "m12:x" gives 12, while "m", "x3" and "m10001" give -1.
int MaskedFieldIndex(const std::string& id) {
  if (id.size() < 2 || id[0] != 'm' || !std::isdigit(static_cast<unsigned char>(id[1]))) return -1;
  int64_t n = 0;
  for (size_t i = 1; i < id.size() && std::isdigit(static_cast<unsigned char>(id[i])); ++i) {
    n = n * 10 + (id[i] - '0');
    // Checking inside the loop keeps n small: it is at most 10000 before a step and 100009 after
    // it, so a long run of digits cannot overflow.
    if (n > kMaxMaskedField) return -1;
  }
  return static_cast<int>(n);
}

std::vector<watch::Mask> MergeMasks(const std::vector<watch::Mask>& masks) {
  std::vector<watch::Mask> out;
  // Maps an id to its position in out. An index stays valid when push_back moves the elements,
  // which a pointer would not.
  std::map<std::string, size_t> at;
  for (const auto& m : masks) {
    auto it = at.find(m.id);
    if (it == at.end()) {
      at[m.id] = out.size();
      out.push_back(m);
      continue;
    }
    watch::Mask& g = out[it->second];
    // Both far corners are worked out before g is written, since they need its old x and y. With x
    // 0.1, w 0.2 and x 0.25, w 0.1 the union runs from 0.1 to 0.35, so w becomes 0.25. Kind and
    // label stay those of the first mask.
    double x1 = std::min(g.x, m.x), y1 = std::min(g.y, m.y);
    double x2 = std::max(g.x + g.w, m.x + m.w), y2 = std::max(g.y + g.h, m.y + m.h);
    g.x = x1;
    g.y = y1;
    g.w = x2 - x1;
    g.h = y2 - y1;
  }
  return out;
}

// Returns the page's host with the masks, whose pixel rectangles become fractions of the viewport:
// x 100 in a width of 400 gives 0.25. They therefore fit the shot at any picture size.
base::Result<std::pair<std::string, std::vector<watch::Mask>>> MasksOf(const json& m) {
  if (!m.is_object()) return base::Fail("masks: not an object");
  double vw = Num(m.value("vw", json())), vh = Num(m.value("vh", json()));
  // The negated comparison rejects NaN as well as zero and negative sizes; the divisions below
  // rely on it.
  if (!(vw > 0) || !(vh > 0)) return base::Fail("browserhand: no viewport");
  std::vector<watch::Mask> out;
  for (const auto& r : m.value("rects", json::array())) {
    if (!r.is_object()) continue;
    watch::Mask k;
    k.id = r.value("id", std::string());
    k.kind = r.value("kind", std::string());
    k.label = r.value("label", std::string());
    k.x = Num(r.value("x", json())) / vw;
    k.y = Num(r.value("y", json())) / vh;
    k.w = Num(r.value("w", json())) / vw;
    k.h = Num(r.value("h", json())) / vh;
    out.push_back(std::move(k));
  }
  return std::make_pair(m.value("host", std::string()), std::move(out));
}

bool IsTextEntry(const Facts& f) {
  std::string tag = LowerFact(f.tag);
  if (f.editable || tag == "textarea") return true;
  if (tag != "input") return false;
  // Lists the types that take no text, so an empty or unknown type counts as text entry, as HTML
  // treats it. Password fields count too.
  static const char* const kNot[] = {"file",  "radio",  "range",  "reset",   "color",
                                     "image", "button", "submit", "checkbox"};
  std::string type = LowerFact(f.type);
  return std::none_of(std::begin(kNot), std::end(kNot), [&](const char* t) { return type == t; });
}

// Looks at the element's own facts and then at the address its form posts to, so a harmless field
// in a form that posts to /unsubscribe is of the delete class. A frame is refused outright because
// its facts do not tell what lies inside it.
bool DeleteFacts(const Facts& f) {
  if (IsFrameTag(f.tag)) return true;
  if (Classify(f).kind == "delete") return true;
  return !f.form_action.empty() && ClassifyURL(f.form_action).kind == "delete";
}

// Has to come first in every operation that talks to the page, as the helpers below use s_ without
// a null check.
base::Status WatchSource::Live() const {
  if (!s_ || s_->Closed()) return base::Fail(kErrNotRunning);
  return {};
}

base::Result<json> WatchSource::Measure(const base::Context& ctx) {
  auto r = s_->Client()->Call(ctx, "Runtime.evaluate",
                              {{"expression", pagejs::kMeasure}, {"returnByValue", true}}, s_->TabSession());
  if (!r) return base::Fail("masks: " + r.error().Text());
  if (r->contains("exceptionDetails") || !r->contains("result")) return base::Fail("masks: script failed");
  json v = r->value("/result/value"_json_pointer, json());
  if (!v.is_string()) return base::Fail("masks: script failed");
  // The script returns its result as JSON text. Parsing with exceptions off turns bad text into a
  // discarded value, which becomes an ordinary error here.
  json m = json::parse(v.get<std::string>(), nullptr, false);
  if (m.is_discarded() || !m.is_object()) return base::Fail("masks: the measurement does not decode");
  return m;
}

base::Result<json> WatchSource::OnWindow(const base::Context& ctx, const std::string& fn, bool by_value,
                                         const json& args, const std::string& group) {
  // Runtime.callFunctionOn needs an object to run on, so the window is first resolved to an object
  // id. What the function returns by reference joins the window's group, and releasing that group
  // frees both.
  auto w = s_->Client()->Call(ctx, "Runtime.evaluate", {{"expression", "window"}, {"objectGroup", group}},
                              s_->TabSession());
  if (!w) return base::Fail(w.error());
  std::string win = w->value("/result/objectId"_json_pointer, std::string());
  if (win.empty()) return base::Fail("no window");
  json a = json::array();
  // Arguments travel as values beside the function and are not pasted into its source, so they
  // need no escaping.
  for (const auto& v : args) a.push_back(json{{"value", v}});
  auto r = s_->Client()->Call(
      ctx, "Runtime.callFunctionOn",
      {{"functionDeclaration", fn}, {"objectId", win}, {"arguments", a}, {"returnByValue", by_value}},
      s_->TabSession());
  if (!r) return base::Fail(r.error());
  if (r->contains("exceptionDetails") || !r->contains("result")) return base::Fail("script failed");
  if (by_value) return r->value("/result/value"_json_pointer, json());
  return json(r->value("/result/objectId"_json_pointer, std::string()));
}

// Width and height in CSS pixels, the unit that elementFromPoint and the mouse events in Tap also
// use.
base::Result<std::pair<double, double>> WatchSource::Viewport(const base::Context& ctx) {
  auto v = s_->Eval(ctx, "JSON.stringify([window.innerWidth, window.innerHeight])");
  if (!v) return base::Fail(v.error());
  json a = v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
  if (!a.is_array() || a.size() != 2 || !(Num(a[0]) > 0) || !(Num(a[1]) > 0))
    return base::Fail("no viewport");
  return std::make_pair(Num(a[0]), Num(a[1]));
}

base::Result<Facts> WatchSource::ReadFacts(const base::Context& ctx, const std::string& object) {
  auto c = s_->Client()->Call(
      ctx, "Runtime.callFunctionOn",
      {{"functionDeclaration", pagejs::kFacts}, {"objectId", object}, {"returnByValue", true}},
      s_->TabSession());
  const base::Error unreadable("browserhand: could not read the control");
  if (!c || c->contains("exceptionDetails")) return base::Fail(unreadable);
  json v = c->value("/result/value"_json_pointer, json());
  if (!v.is_string()) return base::Fail(unreadable);
  auto f = FactsFromJson(v.get<std::string>());
  if (!f) return base::Fail(unreadable);
  // Replaces whatever the parser put in name, so the classifier sees the same words in both
  // fields.
  f->name = f->label;
  return *f;
}

// With nothing focused the browser reports the body or the root element, so both count as no focus
// and give an empty id. When the focus is inside a frame, the frame element itself is what comes
// back.
base::Result<std::string> WatchSource::Focused(const base::Context& ctx, const std::string& group) {
  auto r =
      OnWindow(ctx,
               "function() { const a = this.document.activeElement;"
               " return a && a !== this.document.body && a !== this.document.documentElement ? a : null; }",
               false, json::array(), group);
  if (!r) return base::Fail(r.error());
  return r->get<std::string>();
}

// An object id is a handle that dies with its group, while the backend id names the DOM node
// itself. A reply without one reads as 0 and becomes an error.
base::Result<int64_t> WatchSource::BackendOf(const base::Context& ctx, const std::string& object) {
  auto d = s_->Client()->Call(ctx, "DOM.describeNode", {{"objectId", object}}, s_->TabSession());
  if (!d) return base::Fail(d.error());
  int64_t backend = d->value("/node/backendNodeId"_json_pointer, int64_t{0});
  if (backend == 0) return base::Fail("no node");
  return backend;
}

base::Result<watch::Shot> WatchSource::Capture(const base::Context& ctx) {
  if (auto st = Live(); !st) return base::Fail(st.error());
  auto [c, done] = s_->StepCtx(ctx, seconds(10));
  StepEnd end{done, s_.get(), ""};
  s_->ScanSecrets(c);
  // The page can move while the picture is taken, so it is measured before and after. A field of
  // height 0.1 seen at y 0.5 and then at 0.4 ends up with one mask from 0.4 to 0.6.
  auto before = Measure(c);
  if (!before) return base::Fail(before.error());
  auto pic = s_->Client()->Call(c, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 70}},
                                s_->TabSession());
  if (!pic) return base::Fail(pic.error());
  auto after = Measure(c);
  if (!after) return base::Fail(after.error());
  auto a = MasksOf(*before);
  auto b = MasksOf(*after);
  if (!a) return base::Fail(a.error());
  if (!b) return base::Fail(b.error());
  std::vector<watch::Mask> all = a->second;
  all.insert(all.end(), b->second.begin(), b->second.end());
  auto jpeg = base::Base64StdDecode(pic->value("data", std::string()));
  if (!jpeg) return base::Fail("browserhand: the shot does not decode");
  watch::Shot shot;
  shot.jpeg = std::move(*jpeg);
  // The JPEG is not painted over here; the masks travel beside it as rectangles.
  shot.masks = MergeMasks(all);
  shot.host = b->first;
  return shot;
}

// Unlike the input operations, this and TakeOver do not ask Live: a closed session still gets the
// call, and just a null one is skipped.
void WatchSource::HandBack() {
  if (s_) s_->HandBack();
}

void WatchSource::TakeOver() {
  if (s_) s_->TakeOver();
}

base::Status WatchSource::Tap(const base::Context& ctx, double x, double y) {
  if (auto st = Live(); !st) return st;
  // Coordinates are fractions of the viewport, so 0.5 in a width of 400 is pixel 200. Written this
  // way, the test also rejects NaN.
  if (!(x >= 0 && x <= 1) || !(y >= 0 && y <= 1)) return base::Fail("browserhand: tap outside the frame");
  auto [c, done] = s_->StepCtx(ctx, seconds(15));
  StepEnd end{done, s_.get(), kGroup};
  auto vp = Viewport(c);
  if (!vp) return base::Fail(vp.error());
  double px = x * vp->first, py = y * vp->second;
  // Climbs from the element under the point to the control around it, so a tap on an icon inside a
  // delete button is judged by the button. A frame whose document is out of reach comes back as
  // itself and is refused below.
  auto target =
      OnWindow(c,
               "function(x, y) { const el = this.document.elementFromPoint(x, y); if (!el) return null;"
               " const t = el.tagName.toLowerCase();"
               " if (t === 'iframe' || t === 'frame') { let ok = false;"
               " try { ok = !!el.contentDocument; } catch (e) {} if (!ok) return el; }"
               " return el.closest('a,button,input,select,textarea,summary,label,[role=button],"
               "[role=link],[role=menuitem],[role=option],[onclick]') || el; }",
               false, json::array({px, py}), kGroup);
  if (!target) return base::Fail(target.error());
  if (std::string object = target->get<std::string>(); !object.empty()) {
    auto f = ReadFacts(c, object);
    if (!f) return base::Fail(f.error());
    if (IsFrameTag(f->tag) || Classify(*f).kind == "delete") return base::Fail(watch::kErrDeleteClass);
  }
  // A click needs the press and the release at the same point. The buttons value is the set of
  // buttons held down after the event: 1 while pressed, 0 once released.
  const json events[] = {
      {{"type", "mouseMoved"}, {"x", px}, {"y", py}},
      {{"type", "mousePressed"}, {"x", px}, {"y", py}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
      {{"type", "mouseReleased"},
       {"x", px},
       {"y", py},
       {"button", "left"},
       {"buttons", 0},
       {"clickCount", 1}},
  };
  for (const auto& e : events) {
    if (auto r = s_->Client()->Call(c, "Input.dispatchMouseEvent", e, s_->TabSession()); !r)
      return base::Fail(r.error());
  }
  return {};
}

base::Status WatchSource::Scroll(const base::Context& ctx, double dx, double dy) {
  if (auto st = Live(); !st) return st;
  // Limits one step to 2000 pixels either way, so 5000 becomes 2000. NaN and infinity become 0, as
  // JSON has no number for them.
  auto clamp = [](double v) {
    return std::isfinite(v) ? std::clamp(v, -kMaxScrollStep, kMaxScrollStep) : 0.0;
  };
  auto [c, done] = s_->StepCtx(ctx, seconds(10));
  StepEnd end{done, s_.get(), ""};
  // The instant behavior overrides a smooth-scrolling style, so the page is at its new position
  // when the call returns.
  auto r = OnWindow(
      c, "function(dx, dy) { this.scrollBy({left: dx, top: dy, behavior: 'instant'}); return true; }", true,
      json::array({clamp(dx), clamp(dy)}), kGroup);
  if (!r) return base::Fail(r.error());
  return {};
}

// Guards the keys that can act beyond moving around; the others pass unchecked. Backspace and
// Delete need a focused text entry. Enter is judged by the focused element and then by the submit
// button it would trigger. The caller must release kGroup afterwards.
base::Status WatchSource::GuardKey(const base::Context& ctx, const std::string& key) {
  if (key != "Enter" && key != "Delete" && key != "Backspace") return {};
  auto focused = Focused(ctx, kGroup);
  if (!focused) return base::Fail("browserhand: could not read the focus");
  const base::Error no_field("browserhand: no field has the focus");
  if (focused->empty()) return key == "Enter" ? base::Status{} : base::Fail(no_field);
  auto f = ReadFacts(ctx, *focused);
  if (!f) return base::Fail(f.error());
  if (key != "Enter") return IsTextEntry(*f) ? base::Status{} : base::Fail(no_field);
  if (DeleteFacts(*f)) return base::Fail(watch::kErrDeleteClass);
  // In a textarea or editable element Enter adds a line, and outside a form there is no submit
  // button to look up.
  if (LowerFact(f->tag) == "textarea" || f->editable || !f->in_form) return {};
  // Enter in a single-line field submits its form, so the form's first submit button is judged as
  // if it had been tapped. A button without a type submits by default in HTML, hence the last
  // selector.
  auto sub = s_->Client()->Call(
      ctx, "Runtime.callFunctionOn",
      {{"functionDeclaration",
        "function() { const form = this.form || this.closest('form'); if (!form) return null;"
        " return form.querySelector('button[type=submit],input[type=submit],input[type=image],"
        "button:not([type])'); }"},
       {"objectId", *focused},
       {"returnByValue", false}},
      s_->TabSession());
  if (!sub || sub->contains("exceptionDetails")) return base::Fail("browserhand: could not read the form");
  std::string submit = sub->value("/result/objectId"_json_pointer, std::string());
  // Without a submit button there is nothing more to judge; the form's address was already covered
  // by DeleteFacts above.
  if (submit.empty()) return {};
  auto sf = ReadFacts(ctx, submit);
  if (!sf) return base::Fail(sf.error());
  if (DeleteFacts(*sf)) return base::Fail(watch::kErrDeleteClass);
  return {};
}

base::Status WatchSource::Key(const base::Context& ctx, const std::string& key) {
  if (auto st = Live(); !st) return st;
  const KeyDef* k = KeyByName(key);
  if (!k) {
    // A single character is ordinary typing, so it takes Type's path with its secret-field check.
    // It gets the caller's context because Type opens a step of its own.
    if (base::IsValidUtf8(key) && base::RuneCount(key) == 1) return Type(ctx, key);
    return base::Fail("browserhand: unknown key");
  }
  auto [c, done] = s_->StepCtx(ctx, seconds(10));
  StepEnd end{done, s_.get(), kGroup};
  if (auto st = GuardKey(c, key); !st) return st;
  // A keyDown with text makes the page receive a character as well, which is what lets Enter act
  // as a real Enter. The other keys type nothing and go as rawKeyDown.
  json down = {{"type", *k->text ? "keyDown" : "rawKeyDown"},
               {"key", k->key},
               {"code", k->code},
               {"windowsVirtualKeyCode", k->vk},
               {"nativeVirtualKeyCode", k->vk}};
  if (*k->text) {
    down["text"] = k->text;
    down["unmodifiedText"] = k->text;
  }
  json up = {{"type", "keyUp"},
             {"key", k->key},
             {"code", k->code},
             {"windowsVirtualKeyCode", k->vk},
             {"nativeVirtualKeyCode", k->vk}};
  for (const auto& e : {down, up}) {
    if (auto r = s_->Client()->Call(c, "Input.dispatchKeyEvent", e, s_->TabSession()); !r)
      return base::Fail(r.error());
  }
  return {};
}

base::Status WatchSource::Type(const base::Context& ctx, const std::string& text) {
  if (auto st = Live(); !st) return st;
  if (!PhoneTextOK(text)) return base::Fail("browserhand: bad text");
  auto [c, done] = s_->StepCtx(ctx, seconds(10));
  StepEnd end{done, s_.get(), ""};
  auto secret = s_->Eval(c, std::string("(() => { const a = document.activeElement;"
                                        " return !!(a && a.matches && a.matches('") +
                                kSecretSelector + "')); })()");
  if (!secret) return base::Fail(secret.error());
  if (secret->is_null()) return base::Fail("no answer");
  // Just an explicit false lets the text through; any other answer counts as a secret field.
  if (*secret != json(false)) return base::Fail("browserhand: secret_field");
  // A second guard for the other object group. Its callback does nothing because end already
  // closes the step, and being declared later it is destroyed first, while the step is still open.
  StepEnd atom{[] {}, s_.get(), kAtomGroup};
  // Marking is best effort: if the focus or its node cannot be read, the text is still inserted.
  if (auto focused = Focused(c, kAtomGroup); focused && !focused->empty()) {
    if (auto backend = BackendOf(c, *focused)) s_->MarkAtomTouched(*backend);
  }
  if (auto r = s_->Client()->Call(c, "Input.insertText", {{"text", text}}, s_->TabSession()); !r)
    return base::Fail(r.error());
  return {};
}

base::Status WatchSource::TypeMasked(const base::Context& ctx, const std::string& field_id,
                                     const std::string& text) {
  if (auto st = Live(); !st) return st;
  auto task = s_->BoundTask();
  // Typing into a masked field also needs a bound task that is still alive, beyond the open
  // session that Live asks for.
  if (!task || !task->Alive()) return base::Fail(kErrNotRunning);
  if (!PhoneTextOK(text)) return base::Fail("browserhand: bad text");
  int index = MaskedFieldIndex(field_id);
  if (index < 0) return base::Fail("browserhand: not a field id");
  auto [c, done] = s_->StepCtx(ctx, seconds(20));
  StepEnd end{done, s_.get(), kAtomGroup};
  const base::Error stale("browserhand: stale_ref");
  // The index counts from 0, so "m3" is the fourth match. The page may have changed since the
  // shot, and an index with no field behind it is reported as stale.
  auto el = OnWindow(c,
                     std::string("function(i) { return this.document.querySelectorAll('") + kSecretSelector +
                         "')[i] || null; }",
                     false, json::array({index}), kAtomGroup);
  if (!el || el->get<std::string>().empty()) return base::Fail(stale);
  std::string object = el->get<std::string>();
  auto backend = BackendOf(c, object);
  if (!backend) return base::Fail(stale);
  s_->MarkAtomTouched(*backend);
  // The attribute is one that kSecretSelector matches, so an input stays secret even if the page
  // later switches its type from password to text. It is set before the text goes in.
  auto mark = s_->Client()->Call(c, "Runtime.callFunctionOn",
                                 {{"functionDeclaration",
                                   "function() { if (this.nodeType === 1) "
                                   "this.setAttribute('data-quivlets-secret', '1'); return true; }"},
                                  {"objectId", object},
                                  {"returnByValue", true}},
                                 s_->TabSession());
  if (!mark) return base::Fail(mark.error());
  return s_->FocusAndInsert(c, object, text, true);
}

// The source shares ownership of the session, so the object lives on after closing for as long as
// the source does, and Live can still answer with an error.
std::shared_ptr<watch::Source> NewWatchSource(std::shared_ptr<Session> s) {
  return std::make_shared<WatchSource>(std::move(s));
}

}  // namespace quiv::browserhand
