// The queue's transport over the REST proxy's three Memory rows: one op posted at a time, naming its
// target line by its exact text on the droplet's copy; the droplet's op records listed to follow ops
// to their end; the phone capability asked for; the proxy's errors in the queue's vocabulary.
#include <nlohmann/json.hpp>

#include "internal/wikiops/wikiops.h"
#include "internal/wikipage/wikipage.h"

namespace quiv::wikiops {

namespace {

using nlohmann::json;

// A missing key and a null both succeed and leave out as it was, so the caller's starting value
// stands for "not given". Only a value of another type returns false.
bool TextOf(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// Works as TextOf does for whole numbers; a fraction, or a number written 3.0, is the wrong type
// here.
bool IntOf(const json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// A record of the wrong shape gives nullopt, while an object with an unknown or absent state still
// gives an Answer, with State left empty.
std::optional<Answer> AnswerFrom(const json& r) {
  if (!r.is_object()) return std::nullopt;
  Answer a;
  std::string state, reason, current;
  if (!TextOf(r, "op_id", a.OpID) || !IntOf(r, "seq", a.Seq) || !IntOf(r, "applied_version", a.PageVersion) ||
      !TextOf(r, "state", state) || !TextOf(r, "reason", reason) || !TextOf(r, "current_line", current))
    return std::nullopt;
  if (state == "applied") {
    a.State = "landed";
  } else if (state == "pending") {
    a.State = "waiting";
  } else if (state == "rejected") {
    a.State = "rejected";
    // Only these four reasons pass through; another word, or none, becomes "declined", so "nope"
    // from the droplet reads as "declined".
    a.Reject = reason == "page_gone" || reason == "stale_base" || reason == "not_on_droplet" ||
                       reason == "target_changed"
                   ? reason
                   : "declined";
    // The droplet sends the raw line; the id is computed from it here, so it matches the ids
    // computed from a page's text.
    if (!current.empty())
      a.Current = nodeapi::WikiLine{wikipage::LineID(current), wikipage::Display(current)};
  }
  return a;
}

// The "error" word of a refusal's body; empty when the body is not an object with one.
std::string ErrorWord(const std::string& body) {
  // The false turns exceptions off: a body such as an HTML page comes back discarded instead of
  // throwing.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("error");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The row's params are JSON text, so a string needs its quotes and escapes, while numbers go in
// through to_string.
std::string Quoted(std::string_view s) { return json(std::string(s)).dump(); }

struct HeldPage {
  wikipage::Page page;
  std::int64_t version = 0;
};

// A page that is absent, null or archived becomes the rejection not_on_droplet; an answer that
// can't be read becomes kErrUnreachable, which rejects nothing.
base::Result<HeldPage> PageOf(RESTTransport& t, const base::Context& ctx, const std::string& page_id) {
  auto body = t.P(ctx, "wiki.ops.page", {{"id", Quoted(page_id)}});
  if (!body) {
    if (PageNotHeld(body.error())) return base::Fail(MakeRejected({"not_on_droplet", std::nullopt}));
    return base::Fail(MapErr(body.error()));
  }
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(kErrUnreachable);
  auto p = j.find("page");
  if (p == j.end() || p->is_null()) return base::Fail(MakeRejected({"not_on_droplet", std::nullopt}));
  if (!p->is_object()) return base::Fail(kErrUnreachable);
  std::string text, status;
  HeldPage out;
  if (!TextOf(*p, "body", text) || !TextOf(*p, "status", status) || !IntOf(*p, "version", out.version))
    return base::Fail(kErrUnreachable);
  if (status == "archived") return base::Fail(MakeRejected({"not_on_droplet", std::nullopt}));
  out.page = wikipage::Parse(text);
  return out;
}

}  // namespace

std::optional<Answer> AnswerOf(const std::string& record_json) {
  auto j = json::parse(record_json, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return AnswerFrom(j);
}

bool PageNotHeld(const base::Error& e) {
  const restproxy::Error* pe = restproxy::AsError(e);
  // Both the status and the word must match, since a 404 with another word is read by MapErr as a
  // missing route.
  return pe && pe->status == 404 && ErrorWord(pe->body) == "page not found";
}

base::Error MapErr(const base::Error& e) {
  // An error that is already a rejection keeps its reason; it carries no proxy status to map.
  if (AsRejected(e)) return e;
  const restproxy::Error* pe = restproxy::AsError(e);
  if (!pe) return kErrUnreachable;
  // Tested before the status, because this refusal can come with status 0, which the switch would
  // turn into kErrUnreachable.
  if (pe->reason == "needs_secure_link") return kErrInsecure;
  const std::string word = ErrorWord(pe->body);
  switch (pe->status) {
    case 400:
    case 413:
    case 422:
      return MakeRejected({"declined", std::nullopt});
    case 403:
      return kErrInsecure;
    case 404:
      if (word == "not_on_droplet" || word == "page_gone") return MakeRejected({word, std::nullopt});
      // A 404 without a known word, even one whose body is not JSON, is taken as a droplet that
      // lacks the route.
      return kErrNoEdits;
    case 409:
      // A conflict with an unknown word counts as a stale base.
      return MakeRejected({word == "target_changed" ? "target_changed" : "stale_base", std::nullopt});
    default:
      return kErrUnreachable;
  }
}

base::Result<Result> RESTTransport::Post(const base::Context& ctx, const nodeapi::WikiOp& op,
                                         std::int64_t page_version) {
  const bool append = op.kind == "append";
  std::optional<HeldPage> page;
  // The page is read for its lines or for its version; an append that already knows its version
  // needs neither and costs one call.
  if (!append || page_version <= 0) {
    auto p = PageOf(*this, ctx, op.page_id);
    if (!p) return tl::unexpected(p.error());
    page = std::move(*p);
  }
  // Points into page, which must stay unchanged until the last use of target below.
  const wikipage::Line* target = nullptr;
  if (!append) {
    int matches = 0;
    if (op.line_id) {
      for (const auto& line : page->page.lines) {
        if (line.Kind != "line" || line.LineID != *op.line_id) continue;
        ++matches;
        target = &line;
      }
    }
    // Exactly one line must carry the id. With none the line is gone, and with two the edit could
    // hit the wrong one, so neither case is posted.
    if (matches != 1) return base::Fail(MakeRejected({"target_changed", std::nullopt}));
  }
  // Here page is set, because a version of 0 or less forced the read above.
  if (page_version <= 0) page_version = page->version;
  json one = json::object();
  one["kind"] = op.kind.str();
  if (op.text && !op.text->empty()) one["line"] = *op.text;
  if (target && !target->Raw.empty()) one["target"] = target->Raw;
  restproxy::Params params{{"op_id", Quoted(op.op_id)},
                           {"page_id", Quoted(op.page_id)},
                           {"base_version", std::to_string(page_version)},
                           {"ops", json::array({one}).dump()}};
  auto body = P(ctx, "wiki.ops.post", params);
  if (!body) {
    base::Error m = MapErr(body.error());
    // The droplet's conflict doesn't carry the line, so the rejection is rebuilt with the line as
    // this call read it. An append has no target and keeps the plain error.
    if (const Rejected* r = AsRejected(m); r && r->Why == "stale_base" && target)
      return base::Fail(MakeRejected({"stale_base", nodeapi::WikiLine{target->LineID, target->Text}}));
    return base::Fail(m);
  }
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(kErrUnreachable);
  auto rec = j.find("op");
  if (rec == j.end()) return base::Fail(kErrUnreachable);
  auto a = AnswerFrom(*rec);
  std::int64_t version = 0;
  // An answer that names another op must not move this one, so it counts as no answer.
  if (!a || a->OpID != op.op_id || !IntOf(j, "page_version", version)) return base::Fail(kErrUnreachable);
  // The answer's own page_version wins over the record's applied_version when it is positive.
  if (version > 0) a->PageVersion = version;
  Result out;
  out.Ops.push_back(std::move(*a));
  return out;
}

base::Result<std::string> RESTTransport::Probe(const base::Context& ctx) {
  // Only phone_can_apply matters here, so the smallest page of records is asked for.
  auto body = P(ctx, "wiki.ops.list", {{"after", "0"}, {"state", Quoted("pending")}, {"limit", "1"}});
  if (!body) return base::Fail(MapErr(body.error()));
  auto j = json::parse(*body, nullptr, false);
  std::string phone;
  if (!j.is_discarded() && j.is_object() && !TextOf(j, "phone_can_apply", phone)) phone.clear();
  return phone;
}

// Reads up to kListPages pages, each from the cursor the last one gave. A failure on a later page
// drops the earlier ones too.
base::Result<Result> RESTTransport::List(const base::Context& ctx, std::int64_t after) {
  Result out;
  for (int page = 0; page < kListPages; ++page) {
    auto body =
        P(ctx, "wiki.ops.list",
          {{"after", std::to_string(after)}, {"state", Quoted("all")}, {"limit", std::to_string(kListPage)}});
    if (!body) return base::Fail(MapErr(body.error()));
    auto j = json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::Fail(kErrUnreachable);
    std::string phone;
    std::int64_t next = 0;
    if (!TextOf(j, "phone_can_apply", phone) || !IntOf(j, "next_after", next))
      return base::Fail(kErrUnreachable);
    std::size_t count = 0;
    if (auto ops = j.find("ops"); ops != j.end() && !ops->is_null()) {
      if (!ops->is_array()) return base::Fail(kErrUnreachable);
      for (const auto& r : *ops) {
        auto a = AnswerFrom(r);
        if (!a) return base::Fail(kErrUnreachable);
        out.Ops.push_back(std::move(*a));
      }
      count = ops->size();
    }
    if (!phone.empty()) out.Phone = phone;
    // A short page is the last one. A cursor that doesn't move on also ends the loop, which would
    // otherwise read the same page again.
    if (count < static_cast<std::size_t>(kListPage) || next <= after) break;
    after = next;
  }
  return out;
}

}  // namespace quiv::wikiops
