#include "internal/families/restproxy/restproxy_family.h"

#include "internal/restproxy/serve.h"
#include "internal/restproxy/table.h"
#include "internal/rpc/error.h"

namespace quiv::families {

namespace m = nodeapi::method;

RestProxyFamily::RestProxyFamily(std::shared_ptr<restproxy::Proxy> proxy, std::function<void()> after_reach)
    : proxy_(std::move(proxy)), after_reach_(std::move(after_reach)) {}

void RestProxyFamily::Bind(core::Binder& b) {
  std::weak_ptr<restproxy::Proxy> weak = proxy_;
  auto after_reach = after_reach_;
  // The contract's decoder and checks run first (its route_id pattern among them), then the proxy
  // reads the raw params its own, stricter way.
  b.BindOwn<m::ApiCall>([weak, after_reach](rpc::Call& c) -> core::Out<m::ApiCall> {
    nodeapi::ApiCallParams p;
    if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
      return rpc::InvalidParams(st.error().Text());
    if (auto st = nodeapi::Check(p); !st) return rpc::InvalidParams(st.error().Text());
    auto proxy = weak.lock();
    if (!proxy) return rpc::Fail("internal", "the node is stopping");
    auto served = restproxy::ServeAPI(*proxy, c.Ctx(), c.Params());
    if (!served) return base::Fail(served.error());
    if (after_reach && served->status >= 200 && served->status <= 299 &&
        (p.route_id == "circle.mute" || p.route_id == "circle.block" || p.route_id == "circle.unblock"))
      c.After(after_reach);
    nodeapi::ApiCallResult out;
    out.status = served->status;
    out.body.text = std::move(served->body);
    return out;
  });
  b.Bind<m::ApiRoutes>([](rpc::Call&, nodeapi::ApiRoutesParams&) -> core::Out<m::ApiRoutes> {
    nodeapi::ApiRoutesResult out;
    for (const auto& r : restproxy::PublicTable()) {
      nodeapi::ApiRoutesResultRoutesItem item;
      item.route_id = r.id;
      // The list names a method for every row; a row whose method this build does not know is
      // listed as a read, and api.call answers it not_available_yet whatever it is.
      item.method = nodeapi::ApiRoutesResultRoutesItemMethod(r.method.empty() ? "GET" : r.method);
      item.class_ = nodeapi::ApiRouteClass(r.cls == restproxy::Class::kA ? "A" : "B");
      out.routes.push_back(std::move(item));
    }
    return out;
  });
}

// The rooms' calls ride on the proxy; the device list, made over its own rows, is the devices
// family's.
void RestProxyFamily::AddFeatures(std::vector<std::string>& features) { features.push_back("rooms"); }

base::Error RestFail(const base::Error& e) {
  if (const restproxy::ParamError* pe = e.As<restproxy::ParamError>())
    return rpc::InvalidParams(pe->msg).value();
  if (const restproxy::Error* re = restproxy::AsError(e)) {
    std::string reason = re->reason;
    if (reason == "forbidden" || reason == "too_large" || reason == "bad_request" ||
        reason == "server_unavailable")
      reason = "api_error";
    else if (reason == "needs_secure_link")
      reason = "insecure_link";
    rpc::Problem p;
    p.reason = std::move(reason);
    p.message = re->message;
    p.retryable = re->retryable;
    p.retry_after_ms = re->retry_after_ms;
    return rpc::FailProblem(std::move(p)).value();
  }
  return rpc::Fail("internal", "the request failed").value();
}

void RestProxyFamily::SignedIn(const core::SignInChange&) { proxy_->Reset(); }

void RestProxyFamily::SignedOut(core::SignOutKind) { proxy_->Reset(); }

}  // namespace quiv::families
