// What the desktop app's parts need of its daemon link: one Caller that the shell core, the
// notification router and voice capture share. The link itself (the connection, its hello, its
// reading task) serves this interface; this header is all its users include. The app's parts call
// the daemon typed, by the traits of pkg/nodeapi/methods.h: `Call<nodeapi::method::StatusGet>(ctx, {})`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/nodeclient/client.h"

namespace quiv::nodelink {

// A call without a link up, or whose link dropped, fails with this error (recognised with Is).
inline const base::Error kErrNotReachable = base::Error::Sentinel("nodelink: the daemon is not reachable");

// A refusal from the daemon, carried as the payload of the call's error (read back with
// e.As<CallError>()).
struct CallError {
  std::int64_t code = 0;
  std::string reason;  // the reason word of the error's data, or empty

  // "nodelink: daemon refused (code <code>, reason "<reason>")"
  std::string Text() const;
  base::Error ToError() const;
};

// The params text a typed call hands to Call: the contract's encoding with its members in key
// order, as the link writes every request ("{}" for none).
std::string ParamsText(const std::string& encoded);

// A typed call through any function that makes a raw one, fn(ctx, method, params) ->
// base::Result<std::string>, for the parts whose link is such a function; Caller::Call<M> is this
// over the Caller itself.
template <nodeclient::MethodTrait M, class RawCall>
base::Result<typename M::Result> CallWith(RawCall&& fn, const base::Context& ctx,
                                          const typename M::Params& params, std::string* raw = nullptr) {
  base::Result<std::string> text = fn(ctx, M::kName, std::string_view(ParamsText(nodeapi::Encode(params))));
  if (!text) return base::Fail(text.error());
  auto decoded = nodeclient::DecodeResult<typename M::Result>(*text);
  if (raw) *raw = std::move(*text);
  return decoded;
}

class Caller {
 public:
  virtual ~Caller() = default;
  // One JSON-RPC call: `params` is a JSON object's text, or empty for none. Waits for the answer or
  // the end of `ctx`; the result is the raw JSON of the answer's result.
  virtual base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                         std::string_view params) = 0;

  // A method of the catalogue, typed: the params go out in the contract's encoding and the result
  // comes back through the contract's lenient decoder (a member of the wrong type fails with
  // nodeclient::kErrBadResult and the decoder's words). `raw`, when given, gets the result's text as
  // it came, also when it does not decode.
  template <nodeclient::MethodTrait M>
  base::Result<typename M::Result> Call(const base::Context& ctx, const typename M::Params& params,
                                        std::string* raw = nullptr) {
    return CallWith<M>(
        [this](const base::Context& c, std::string_view m, std::string_view p) { return Call(c, m, p); }, ctx,
        params, raw);
  }
};

}  // namespace quiv::nodelink
