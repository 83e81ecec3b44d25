// Package-private: one exchange of the HTTP client on a connection's stream, built for the plain
// stream by exchange_plain.cc and for the TLS stream by exchange_tls.cc.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/egress/conn.h"

namespace quiv::egress::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using boost::system::error_code;

inline std::string Lower(std::string_view s) {
  std::string out(s);
  // Goes through unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

inline bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Writes the request and reads the answer. `stale` is set when a kept connection turned out to be
// closed before anything of an answer arrived, so that the request may go again on a new one.
template <class Stream>
base::Result<Response> Exchange(const base::Context& ctx, Conn& c, Stream& stream, const Url& url,
                                const Request& req, const Options& o, TimePoint overall, bool& stale,
                                bool& keep) {
  // Both flags are cleared first, so an early return tells the caller neither to retry nor to keep
  // the connection.
  stale = false;
  keep = false;
  http::request<http::buffer_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(url.RequestTarget());
  msg.set(http::field::host, url.host);
  msg.set(http::field::user_agent, o.user_agent);
  for (const auto& [name, value] : req.headers) {
    // These three are fixed by the URL and the body size. A second, differing length or encoding
    // would leave the peer unsure where the message ends.
    if (IEquals(name, "host") || IEquals(name, "content-length") || IEquals(name, "transfer-encoding"))
      continue;
    if (IEquals(name, "user-agent")) {
      msg.set(http::field::user_agent, value);
    } else {
      // insert keeps repeated names as separate lines, where set would drop the earlier one.
      msg.insert(name, value);
    }
  }
  // The body goes out as its source reads it, never copied whole (the client turns a string body into
  // a source over the caller's string).
  const std::size_t body_size = req.source ? req.source->size : 0;
  if (!req.source && !req.body.empty()) return base::Fail("egress: the request body cannot be read");
  // An empty POST still sends "Content-Length: 0"; only these four methods go out without a length
  // when there is no body.
  bool bodyless = body_size == 0 && (req.method == "GET" || req.method == "HEAD" || req.method == "DELETE" ||
                                     req.method == "OPTIONS");
  if (!bodyless) msg.content_length(body_size);
  BodyReader reader;
  if (body_size > 0) {
    reader = req.source->open ? req.source->open() : nullptr;
    if (!reader) return base::Fail("egress: the request body cannot be read");
  }

  // The completion handlers below report through these two locals by reference. `done` is cleared
  // before each operation because it still holds true from the last one.
  error_code ec;
  bool done = false;
  if (auto e = ctx.Err()) return base::Fail(*e);
  // The wait for the answer's headers starts once the request is out; a slow upload is bounded by the
  // step limit of a transfer and the overall limit, not by the header wait.
  c.Deadline(StepDeadline(o.read_timeout), overall);
  c.abort = [&c] { c.Abort(); };
  http::request_serializer<http::buffer_body> sr{msg};
  auto write_step = [&]() -> bool {
    done = false;
    http::async_write(stream, sr, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    c.RunUntil(done);
    // Beast reports need_buffer once it has used up the current piece while `more` is set. Here
    // that means "give the next one", not a failure.
    if (ec == http::error::need_buffer) ec = {};
    return !ec;
  };
  msg.body().data = nullptr;
  msg.body().size = 0;
  // Set before the header goes out, so that the serializer expects pieces to follow.
  msg.body().more = body_size > 0;
  done = false;
  http::async_write_header(stream, sr, [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  c.RunUntil(done);
  std::unique_ptr<char[]> scratch;
  static constexpr std::size_t kScratch = 65536;
  // Declared after `scratch`, so it is destroyed first and wipes the buffer before it is freed, on
  // every way out.
  struct Zero {
    std::unique_ptr<char[]>& p;
    ~Zero() {
      if (p) explicit_bzero(p.get(), kScratch);
    }
  } zero_scratch{scratch};
  std::size_t sent = 0;
  while (!ec && sent < body_size) {
    // The step limit starts afresh for each piece of up to 65536 bytes, so a long upload lasts as
    // long as it keeps moving, within the overall limit.
    c.Deadline(StepDeadline(o.read_timeout), overall);
    if (!scratch) scratch = std::make_unique<char[]>(kScratch);
    auto got = reader(scratch.get(), std::min(kScratch, body_size - sent));
    if (!got) return base::Fail(got.error().Wrap("egress: request body"));
    // Zero before the promised size would leave the peer waiting for bytes that never come, so the
    // exchange fails without marking the connection stale.
    if (*got == 0 || *got > body_size - sent) return base::Fail("egress: the request body ended early");
    const std::size_t n = *got;
    msg.body().data = scratch.get();
    msg.body().size = n;
    // False on the last piece, which lets the serializer finish: 100000 bytes go as 65536 with
    // `more` true, then 34464 with it false.
    msg.body().more = sent + n < body_size;
    if (!write_step()) break;
    sent += n;
  }
  // Reached when no piece closed the message, as for a GET without a body: an empty last buffer
  // completes it.
  if (!ec && !sr.is_done()) {
    msg.body().data = nullptr;
    msg.body().size = 0;
    msg.body().more = false;
    write_step();
  }
  if (ec) {
    // A cancelled context or a time-out is the caller's result and must not lead to another
    // attempt.
    stale = !ctx.Err() && ec != beast::error::timeout;
    return base::Fail(StepError(ctx, ec, overall, "write request"));
  }

  http::response_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
  // Lifts Beast's own limit, which would turn a large body into an error; the cap below cuts it
  // instead.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer may state a length but carries no body, so the parser must not wait for one.
  if (req.method == "HEAD") parser.skip(true);
  c.Deadline(StepDeadline(o.response_header_timeout), overall);
  done = false;
  http::async_read_header(stream, c.buffer, parser, [&](const error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  c.RunUntil(done);
  if (ec) {
    stale = !ctx.Err() && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset || ec == ssl::error::stream_truncated);
    if (ec == http::error::end_of_stream) ec = asio::error::eof;
    return base::Fail(StepError(ctx, ec, overall, "read answer headers"));
  }

  Response res;
  res.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    auto name = field.name_string();
    res.headers.emplace_back(Lower(std::string_view(name.data(), name.size())), std::string(field.value()));
  }
  std::size_t cap = req.max_body ? req.max_body : o.max_body;
  const bool to_sink = req.sink && res.status >= 200 && res.status <= 299;
  std::size_t got = 0;
  char chunk[16384];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    // The headers are already in, so a cancellation from here on goes into `body_error` and what
    // was read is kept.
    if (auto e = ctx.Err()) {
      res.body_error = *e;
      break;
    }
    c.Deadline(StepDeadline(o.read_timeout), overall);
    done = false;
    http::async_read(stream, c.buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    c.RunUntil(done);
    if (ec == http::error::need_buffer) ec = {};
    // The parser leaves the unused space in `size`, so the difference is what this read delivered.
    std::size_t n = sizeof chunk - parser.get().body().size;
    std::size_t room = cap - got;
    const std::size_t take = std::min(n, room);
    got += take;
    if (!to_sink) {
      res.body.append(chunk, take);
    } else if (take > 0 && !req.sink(std::string_view(chunk, take))) {
      explicit_bzero(chunk, sizeof chunk);
      res.body_error = base::Error("egress: the reader of the body stopped");
      break;
    }
    // With a cap of 1000 and 16384 bytes read, 1000 are taken and the rest makes this true. A body
    // of exactly 1000 bytes is not truncated.
    if (n > room) {
      res.truncated = true;
      break;
    }
    if (ec) {
      res.body_error = StepError(ctx, ec, overall, "read answer body");
      break;
    }
  }
  explicit_bzero(chunk, sizeof chunk);
  c.abort = nullptr;
  // Only a fully read answer leaves the connection at a message boundary; leftover bytes would be
  // taken for the start of the next answer.
  keep = parser.is_done() && parser.get().keep_alive() && !res.truncated && !res.body_error;
  return res;
}

}  // namespace quiv::egress::detail
