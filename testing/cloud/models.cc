// The speech-model hosting site: a folder's files, answered as the tests script them.
#include "testing/cloud/models.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

// A whole number of at least 0 under that key, when there is one.
base::Result<std::optional<std::uint64_t>> Count(const json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
    return base::Fail(std::string("testcloud: ") + key + " must be a whole number of at least 0");
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

// A file name of the folder: one path segment, not hidden.
bool PlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.front() != '.';
}

}  // namespace

base::Result<ModelServe> ModelServe::FromJson(const json& in) {
  if (!in.is_object()) return base::Fail("testcloud: a model serve is a JSON object");
  ModelServe s;
  s.name = Str(in, "name");
  if (!PlainName(s.name)) return base::Fail("testcloud: a model serve needs the file's name");
  static const char* const kKnown[] = {"name",           "truncate_at", "extra_bytes", "flip_byte_at",
                                       "content_length", "delay_ms",    "piece_bytes", "piece_gap_ms",
                                       "stall",          "stall_at",    "redirect_to", "times"};
  for (const auto& [k, v] : in.items()) {
    bool known = false;
    for (const char* name : kKnown) known = known || k == name;
    if (!known) return base::Fail("testcloud: a model serve has no " + k);
  }
  std::optional<std::uint64_t> n;
  auto take = [&](const char* key) -> base::Status {
    auto got = Count(in, key);
    if (!got) return base::Fail(got.error());
    n = *got;
    return {};
  };
  if (auto st = take("truncate_at"); !st) return base::Fail(st.error());
  if (n) s.truncate_at = static_cast<std::size_t>(*n);
  if (auto st = take("extra_bytes"); !st) return base::Fail(st.error());
  s.extra_bytes = static_cast<std::size_t>(n.value_or(0));
  if (auto st = take("flip_byte_at"); !st) return base::Fail(st.error());
  if (n) s.flip_byte_at = static_cast<std::size_t>(*n);
  if (auto st = take("content_length"); !st) return base::Fail(st.error());
  s.content_length = n;
  if (auto st = take("delay_ms"); !st) return base::Fail(st.error());
  s.delay = std::chrono::milliseconds(n.value_or(0));
  if (auto st = take("piece_bytes"); !st) return base::Fail(st.error());
  s.piece_bytes = static_cast<std::size_t>(n.value_or(0));
  if (auto st = take("piece_gap_ms"); !st) return base::Fail(st.error());
  s.piece_gap = std::chrono::milliseconds(n.value_or(0));
  if (auto st = take("stall_at"); !st) return base::Fail(st.error());
  if (n) s.stall_at = static_cast<std::size_t>(*n);
  if (auto st = take("times"); !st) return base::Fail(st.error());
  s.times = static_cast<int>(n.value_or(1));
  const std::string stall = Str(in, "stall");
  if (stall == "before_headers") {
    s.stall = Stall::kBeforeHeaders;
  } else if (stall == "mid_body") {
    s.stall = Stall::kMidBody;
  } else if (in.contains("stall")) {
    return base::Fail("testcloud: stall is \"before_headers\" or \"mid_body\"");
  }
  if (s.stall_at && s.stall != Stall::kMidBody)
    return base::Fail("testcloud: stall_at goes with \"stall\": \"mid_body\"");
  s.redirect_to = Str(in, "redirect_to");
  if (in.contains("redirect_to") && s.redirect_to.rfind("http://", 0) != 0 &&
      s.redirect_to.rfind("https://", 0) != 0)
    return base::Fail("testcloud: redirect_to is an http or https URL");
  return s;
}

void ModelHost::Install() {
  cloud_->Route("models", "GET", std::string(kPath) + "*",
                [this](const HttpRequest& req, State&) { return Answer(req); });
}

void ModelHost::InstallControl() {
  ControlRoute(*cloud_, "/models/serve", [this](const json& in) {
    auto serve = ModelServe::FromJson(in);
    if (!serve) return ControlBad(serve.error().what());
    Serve(std::move(*serve));
    return ControlOk();
  });
  cloud_->Route("control", "GET", "/models/counts", [this](const HttpRequest&, State&) {
    json out = json::object();
    for (const auto& [name, n] : Counts()) out[name] = n;
    return HttpResponse::Json(200, out);
  });
}

void ModelHost::Serve(ModelServe serve) {
  std::lock_guard lock(mu_);
  std::string name = serve.name;
  scripts_[name].push_back(Slot{std::move(serve), 0});
}

void ModelHost::Reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  counts_.clear();
}

std::map<std::string, std::size_t> ModelHost::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

HttpResponse ModelHost::Answer(const HttpRequest& req) {
  const std::string name = req.path.substr(std::string_view(kPath).size());
  std::optional<ModelServe> serve;
  {
    std::lock_guard lock(mu_);
    ++counts_[name];
    for (auto& slot : scripts_[name]) {
      if (slot.serve.times > 0 && slot.used >= slot.serve.times) continue;
      ++slot.used;
      serve = slot.serve;
      break;
    }
  }
  if (serve && !serve->redirect_to.empty()) return HttpResponse::Redirect(302, serve->redirect_to);
  if (serve && serve->stall == ModelServe::Stall::kBeforeHeaders) {
    HttpResponse r;
    r.pacing = Pacing{.head_delay = serve->delay, .stall_before_headers = true};
    return r;
  }
  if (!PlainName(name) || dir_.empty()) return Err(404, "not_found");
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  if (!in) return Err(404, "not_found");
  std::stringstream bytes;
  bytes << in.rdbuf();
  HttpResponse r = HttpResponse::Text(200, bytes.str(), "application/octet-stream");
  if (!serve) return r;
  std::string& body = r.body;
  if (serve->truncate_at && *serve->truncate_at < body.size()) body.resize(*serve->truncate_at);
  if (serve->flip_byte_at && *serve->flip_byte_at < body.size()) body[*serve->flip_byte_at] ^= 1;
  // The bytes more are not the file's: a run of a letter the file's last byte is not.
  if (serve->extra_bytes > 0)
    body.append(serve->extra_bytes, !body.empty() && body.back() == 'x' ? 'y' : 'x');
  Pacing p;
  p.head_delay = serve->delay;
  p.content_length = serve->content_length;
  p.piece_bytes = serve->piece_bytes;
  p.piece_gap = serve->piece_gap;
  if (serve->stall == ModelServe::Stall::kMidBody) p.stall_at = serve->stall_at.value_or(body.size() / 2);
  r.pacing = p;
  return r;
}

}  // namespace quiv::testcloud
