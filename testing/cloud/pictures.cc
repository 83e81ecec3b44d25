/*
 * Answers picture requests from a store kept per cloud and keyed by the full https URL. A
 * request's Host header, path and query are put together into that key; Serve counts it, then
 * takes the first script with uses left, then the stored object, then a 404. Delays and cut bodies
 * are handed to the cloud's own scripts instead, which needs the cloud pointer that
 * InstallPictureRoutes sets. One mutex guards the objects, scripts and counts. The control routes
 * fill and read the same store from outside, and HostMap tells a client which address stands for
 * each host name.
 */
#include "testing/cloud/pictures.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "testing/cloud/models.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {
namespace {

using json = nlohmann::json;

PerCloud<PictureHosts>& PictureRegistry() {
  static PerCloud<PictureHosts> r;
  return r;
}

// Drops the port and lowers the case, so "I9.ytimg.test:443" becomes "i9.ytimg.test". A host with
// a bracket is left whole, because its last colon may belong to an IPv6 address. URLs given to Put
// and Script are compared as they are, so they must already have this form.
std::string HostOf(const HttpRequest& req) {
  std::string h = req.Header("host").value_or("");
  const auto colon = h.rfind(':');
  if (colon != std::string::npos && h.find(']') == std::string::npos) h.resize(colon);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// The scheme is https even for a request that came over the plain listener, so one key serves
// both.
std::string UrlOf(const HttpRequest& req) {
  std::string url = "https://" + HostOf(req) + req.path;
  if (!req.raw_query.empty()) url += "?" + req.raw_query;
  return url;
}

// The service and path a URL's requests arrive on.
std::pair<std::string, std::string> ServicePath(const std::string& url) {
  const std::string scheme = "https://";
  std::string rest = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
  const auto slash = rest.find('/');
  const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  return {host == "127.0.0.1" ? "api" : "pictures", path};
}

}  // namespace

std::vector<std::string> PictureHosts::Names() {
  std::vector<std::string> names = {kMovieImages,     kVideoThumbs,           "i9.ytimg.test",
                                    "yt3.ggpht.test", "yt3.usercontent.test", kObjectStorage};
  for (const char* p : kProfile) names.emplace_back(p);
  return names;
}

void PictureHosts::Put(const std::string& url, StoredObject object) {
  std::lock_guard lock(mu_);
  objects_[url] = std::move(object);
}

void PictureHosts::Script(const std::string& url, Answer answer) {
  if (cloud_ != nullptr && (answer.delay.count() > 0 || answer.lying_length)) {
    auto [service, path] = ServicePath(url);
    Scripted s;
    s.delay = answer.delay;
    s.cut = answer.lying_length ? Scripted::Cut::kMidBody : Scripted::Cut::kNone;
    s.times = answer.times;
    // An answer may ask for a delay and a status together: the cloud's script does the waiting,
    // and the request must still reach Serve for the rest.
    s.pass_through = true;
    cloud_->Script(service, "GET", path, std::move(s));
  }
  // A mere delay or cut gets no slot: with nothing else set, the slot would answer with status 0
  // in place of the stored object.
  if (answer.status == 0 && answer.location.empty() && answer.oversize == 0) return;
  std::lock_guard lock(mu_);
  scripts_[url].push_back(Slot{std::move(answer), 0});
}

size_t PictureHosts::Count(const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(url);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, size_t> PictureHosts::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

void PictureHosts::Clear() {
  std::lock_guard lock(mu_);
  objects_.clear();
  scripts_.clear();
  counts_.clear();
}

HttpResponse PictureHosts::Serve(const std::string& url) {
  std::lock_guard lock(mu_);
  // Counted before the lookup, so requests that end in a 404 are included.
  ++counts_[url];
  for (auto& slot : scripts_[url]) {
    // Zero times never runs out, so slots queued behind such a one are never reached. With times 2
    // and then 0, requests one and two take the first slot and all later ones the second.
    if (slot.answer.times > 0 && slot.used >= slot.answer.times) continue;
    ++slot.used;
    const Answer& a = slot.answer;
    if (!a.location.empty()) return HttpResponse::Redirect(302, a.location);
    if (a.oversize > 0) {
      HttpResponse r;
      r.body.assign(static_cast<size_t>(a.oversize), '\0');
      // The body begins like a JPEG, so a check of its first bytes does not refuse it before its
      // size matters. A size below 4 still gives these four bytes.
      r.body.replace(0, 4, "\xFF\xD8\xFF\xE0", 4);
      r.headers = {{"Content-Type", "image/jpeg"}};
      return r;
    }
    return HttpResponse::Text(a.status, "");
  }
  auto it = objects_.find(url);
  if (it == objects_.end()) return HttpResponse::Text(404, "");
  HttpResponse r;
  r.body = it->second.bytes;
  r.headers = {{"Content-Type",
                it->second.content_type.empty() ? "application/octet-stream" : it->second.content_type}};
  return r;
}

PictureHosts& PicturesOf(Cloud& cloud) { return *PictureRegistry().Of(cloud); }

void InstallPictureRoutes(Cloud& cloud) {
  auto hosts = PictureRegistry().Fresh(cloud);
  hosts->cloud_ = &cloud;
  cloud.Route("pictures", "GET", "/*",
              [hosts](const HttpRequest& req, State&) { return hosts->Serve(UrlOf(req)); });
  cloud.Route("api", "GET", "/api/news/source-logo",
              [hosts](const HttpRequest& req, State&) { return hosts->Serve(UrlOf(req)); });
}

void InstallPictureControl(Cloud& cloud) {
  Cloud* c = &cloud;
  // {"url", "base64", "content_type"}
  ControlRoute(cloud, "/pictures/put", [c](const json& in) {
    auto bytes = base::Base64StdDecode(in.value("base64", ""));
    if (!bytes || in.value("url", "").empty()) return ControlBad("put needs a url and base64 bytes");
    PicturesOf(*c).Put(in.value("url", ""), StoredObject{*bytes, in.value("content_type", "")});
    return ControlOk();
  });
  // {"url", "status", "location", "delay_ms", "lying_length", "oversize", "times"}
  ControlRoute(cloud, "/pictures/script", [c](const json& in) {
    if (in.value("url", "").empty()) return ControlBad("script needs a url");
    PictureHosts::Answer a;
    a.status = in.value("status", 0);
    a.location = in.value("location", "");
    a.delay = std::chrono::milliseconds(in.value("delay_ms", 0));
    a.lying_length = in.value("lying_length", false);
    a.oversize = in.value("oversize", std::int64_t{0});
    // Left out, this is 0, so the script answers every later request for the URL.
    a.times = in.value("times", 0);
    PicturesOf(*c).Script(in.value("url", ""), std::move(a));
    return ControlOk();
  });
  // The picture classes' host names and the --rig-hosts text that sends every picture and storage
  // name to this cloud, for a test that drives the program from outside.
  cloud.Route("control", "GET", "/pictures/hosts", [c](const HttpRequest&, State&) {
    return HttpResponse::Json(200, {{"movie_images", PictureHosts::kMovieImages},
                                    {"video_thumbs", PictureHosts::kVideoThumbs},
                                    {"map", HostMapText(*c)}});
  });
  cloud.Route("control", "GET", "/pictures/counts", [c](const HttpRequest&, State&) {
    // Starts as an object so that no requests gives {} and not null.
    json out = json::object();
    for (const auto& [url, n] : PicturesOf(*c).Counts()) out[url] = n;
    return HttpResponse::Json(200, out);
  });
  // {"rows": [...]}: what GET /friends of the account API answers from now on.
  ControlRoute(cloud, "/state/friends", [c](const json& in) {
    auto rows = in.find("rows");
    if (rows == in.end() || !rows->is_array()) return ControlBad("friends needs rows");
    // The rows are copied into the handler, which outlives this request's JSON.
    c->Route("api", "GET", "/friends", [rows = *rows](const HttpRequest&, State&) {
      return HttpResponse::Json(200, {{"friends", rows}});
    });
    return ControlOk();
  });
}

std::map<std::string, std::string> HostMap(const Cloud& cloud) {
  auto port = [&](const char* service) {
    const std::string url = cloud.Url(service, true);
    return url.substr(url.find("://") + 3);
  };
  std::map<std::string, std::string> out;
  for (const auto& name : PictureHosts::Names()) out[name] = port("pictures");
  for (const std::string& name :
       {std::string(Storage::kHost), std::string(Storage::kDownloadHost),
        std::string(Storage::kBucket) + "." + Storage::kHost, std::string(Storage::kGifHost)})
    out[name] = port("storage");
  for (const char* name : {ModelHost::kHost, ModelHost::kMirrorHost}) out[name] = port("models");
  return out;
}

// One line per name, sorted by the map's order, with a space between name and address and a line
// end after the last one too.
std::string HostMapText(const Cloud& cloud) {
  std::string out;
  for (const auto& [name, at] : HostMap(cloud)) out += name + " " + at + "\n";
  return out;
}

}  // namespace quiv::testcloud
