// The typed binder: one catalogue method bound to a typed handler. The binder decodes the call's
// params with the contract's decoder, runs the record's checks, calls the handler with the record and
// encodes the typed result, so every family reads and writes the contract's own records and a fault
// in params is told in one wording ("invalid params: " and the contract's text).
//
// A handler with its own reading (its own answer for absent or odd params) binds with BindOwn and
// reads the raw params itself; params that decode are still held to the contract's bounds (lengths,
// patterns, ranges) first, so that no handler, however bound, sees a value the contract refuses.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"
#include "internal/rpc/error.h"
#include "internal/rpc/server.h"
#include "pkg/nodeapi/methods.h"
#include "pkg/nodeapi/types.h"

namespace quiv::core {

// A record as a reply or an event's data, in the contract's encoding; scanned again only where it
// carries a raw member's text.
template <nodeapi::ContractRecord T>
rpc::Reply EncodedReply(const T& v) {
  std::string text;
  nodeapi::JsonWriter w(&text);
  nodeapi::Encode(w, v);
  return rpc::Reply::Encoded(std::move(text), w.carried_raw());
}

// A typed result: the method's result record, or an error (rpc::Fail, rpc::InvalidParams, ...).
template <class M>
using Out = base::Result<typename M::Result>;

// What a typed handler is given: the call (client, after-reply actions) and its decoded params.
template <class M>
using TypedHandler = std::function<Out<M>(rpc::Call&, typename M::Params&)>;

class Binder {
 public:
  using Sink = std::function<void(std::string method, rpc::Handler h)>;

  // keep: while it can be locked the bound handlers run; once its owner is gone every handler answers
  // internal "the node is stopping".
  Binder(Sink sink, std::weak_ptr<const void> keep) : sink_(std::move(sink)), keep_(std::move(keep)) {}

  template <class M>
  void Bind(TypedHandler<M> h) {
    Install(std::string(M::kName), [h = std::move(h)](rpc::Call& c) -> rpc::HandlerResult {
      typename M::Params p;
      if (auto st = nodeapi::Decode(c.Params(), &p, nodeapi::DecodeMode::kParams); !st)
        return rpc::InvalidParams(st.error().Text());
      if (auto st = nodeapi::Check(p); !st) return rpc::InvalidParams(st.error().Text());
      auto r = h(c, p);
      if (!r) return tl::unexpected(r.error());
      return EncodedReply(*r);
    });
  }

  // A member of the family as the handler: the binder locks the family for the length of the call,
  // and once it is gone the method answers internal "the node is stopping", so the handler itself
  // holds the family and reads as a named member (which a stack trace and a reader find).
  template <class M, class T>
  void Bind(std::weak_ptr<T> family, Out<M> (T::*handler)(rpc::Call&, typename M::Params&)) {
    Bind<M>([family = std::move(family), handler](rpc::Call& c, typename M::Params& p) -> Out<M> {
      auto self = family.lock();
      if (!self) return rpc::Fail("internal", "the node is stopping");
      return ((*self).*handler)(c, p);
    });
  }

  // A family's own reading of a method's params: pure (it changes nothing and calls out nowhere), and
  // run before the contract's check. It answers the method's own refusals in the words the method
  // gives them, or the params as the contract is to judge them: the same text, or one it normalised
  // (a label trimmed of white space before its length counts).
  using OwnReading = std::function<base::Result<std::string>(const rpc::Call&)>;

  // A handler with its own reading of the raw params; it still answers the method's result record.
  template <class M>
  void BindOwn(std::function<Out<M>(rpc::Call&)> h, OwnReading reading = {}) {
    Install(std::string(M::kName),
            [h = std::move(h), reading = std::move(reading)](rpc::Call& c) -> rpc::HandlerResult {
              std::string judged;
              if (reading) {
                auto read = reading(c);
                if (!read) return tl::unexpected(read.error());
                judged = std::move(*read);
              }
              // Absent members and odd shapes are the handler's to answer; a value past the contract's bound
              // is refused here, as for every other method, before the handler runs.
              typename M::Params p;
              if (nodeapi::Decode(reading ? std::string_view(judged) : std::string_view(c.Params()), &p,
                                  nodeapi::DecodeMode::kParams)) {
                if (auto st = nodeapi::Check(p); !st) return rpc::InvalidParams(st.error().Text());
              }
              auto r = h(c);
              if (!r) return tl::unexpected(r.error());
              return EncodedReply(*r);
            });
  }

  // A method this build carries but cannot serve: the refusal `reason` with "<method> is not built in
  // this version".
  template <class M>
  void NotBuilt(std::string reason) {
    Placeholder(std::string(M::kName), std::move(reason));
  }
  // The same by name, for the catalogue's methods that nothing of this build binds.
  void Placeholder(std::string method, std::string reason) {
    all_.insert(method);
    bound_.erase(method);
    Wrap(std::move(method), NotBuiltHandler(std::move(reason)));
  }

  static rpc::Handler NotBuiltHandler(std::string reason) {
    return [reason = std::move(reason)](rpc::Call& c) -> rpc::HandlerResult {
      return rpc::Fail(reason, c.Method() + " is not built in this version");
    };
  }

  // The methods bound so far (placeholders of NotBuilt excluded).
  const std::set<std::string>& Bound() const { return bound_; }
  // Whether a method has a handler of this binder, placeholder or not.
  bool Has(std::string_view method) const { return all_.count(std::string(method)) > 0; }

 private:
  void Install(std::string method, rpc::Handler h) {
    all_.insert(method);
    bound_.insert(method);
    Wrap(std::move(method), std::move(h));
  }
  void Wrap(std::string method, rpc::Handler h) {
    sink_(std::move(method), [keep = keep_, h = std::move(h)](rpc::Call& c) -> rpc::HandlerResult {
      auto alive = keep.lock();
      if (!alive) return rpc::Fail("internal", "the node is stopping");
      return h(c);
    });
  }
  Sink sink_;
  std::weak_ptr<const void> keep_;
  std::set<std::string> bound_;
  std::set<std::string> all_;
};

}  // namespace quiv::core
