/*
 * Fetches the messages that arrived since a stored cursor: Run asks the index which conversations
 * changed, adds those left over from earlier runs, pages through each with FetchConv and passes
 * every message to the deliver callback, then moves the cursor. A conversation that does not
 * finish is remembered for a later run and does not hold the cursor back, while a failed request
 * ends the run with the cursor where it was. state_mu_ guards the maps of failed and resumable
 * conversations, and mu_ lets one run at a time do the fetching.
 */
#include "internal/socketlink/catchup.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/egress/egress.h"
#include "internal/egress/url.h"
#include "internal/socketlink/fields.h"
#include "internal/wipe/wipe.h"

namespace quiv::socketlink {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using detail::Int;
using detail::Str;

namespace {

constexpr std::int64_t kGiveUpMs = 1'209'600'000;  // 14 days
constexpr std::size_t kTrackedCap = 512;
constexpr std::size_t kAnswerCap = 32u << 20;
constexpr int kIndexLimit = 100;

// Accepts an id sent as a string or as a number: "42" and 42 both give 42. A missing or null field
// gives an empty string.
std::string AnswerFlex(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string AnswerRawOrEmpty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->dump();
}

base::Result<Json> Unwrap(std::string_view body) {
  if (body.size() > kAnswerCap) return base::Fail("sync: the answer is too large");
  // Deep nesting is refused before parsing, as for socket frames.
  if (base::JsonDepth(body) > 64) return base::Fail("sync: the answer nests too deep");
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("sync: the answer is not a JSON object");
  // The payload may sit under data or at the top level. An empty data (null, {}, [] or "") counts
  // as absent and the outer object is used; any other data that is not an object is an error.
  if (auto it = j.find("data"); it != j.end() && !it->is_null() && !(it->is_object() && it->empty()) &&
                                !(it->is_array() && it->empty()) &&
                                !(it->is_string() && it->get<std::string>().empty())) {
    if (!it->is_object()) return base::Fail("sync: the answer's data is not a JSON object");
    Json inner = *it;
    return inner;
  }
  return j;
}

Pulse RowPulse(const std::string& conv, const Json& row) {
  Pulse p;
  p.message_id = AnswerFlex(row, "message_id");
  p.sender_id = AnswerFlex(row, "sender_id");
  p.recipient_id = AnswerFlex(row, "recipient_id");
  p.sealed = Str(row, "message");
  p.message_type = Str(row, "message_type");
  p.uri = AnswerRawOrEmpty(row, "uri");
  p.pulse_metadata = AnswerRawOrEmpty(row, "pulse_metadata");
  // The raw JSON form keeps a string's quotes, so they are stripped below; 1700 and "1700" end up
  // the same.
  std::string ts = AnswerRawOrEmpty(row, "timestamp");
  while (!ts.empty() && ts.front() == '"') ts.erase(ts.begin());
  while (!ts.empty() && ts.back() == '"') ts.pop_back();
  p.timestamp = ts;
  p.iv = Str(row, "iv");
  if (auto it = row.find("encryption_version"); it != row.end() && it->is_number_integer())
    p.enc_version = it->get<std::int64_t>();
  // Only an explicit false empties the sealed text and iv; a missing or non-boolean flag leaves
  // them as sent. The pulse is still returned either way.
  if (auto it = row.find("is_encrypted"); it != row.end() && it->is_boolean() && !it->get<bool>()) {
    p.sealed.clear();
    p.iv.clear();
  }
  // The prefix is 8 characters long, so "channel_42" gives channel_id "42"; any other id is
  // treated as a dm.
  if (conv.size() >= 8 && conv.rfind("channel_", 0) == 0) {
    p.scope = "channel";
    p.channel_id = conv.substr(8);
  } else {
    p.scope = "dm";
  }
  return p;
}

template <class M>
void Cap(M& m) {
  // The oldest cursors go first.
  while (m.size() > kTrackedCap) {
    // Entries are compared by value, which is a time in failed_ but a message id in resume_, so
    // there the smallest id leaves first.
    auto oldest = std::min_element(m.begin(), m.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    m.erase(oldest);
  }
}

std::string Rfc(std::int64_t ms) { return base::FormatRFC3339Nano(base::FromUnixMillis(ms)); }

}  // namespace

// Lets an error refer to a conversation without carrying its id. The salt is drawn once per
// process, so a hash is stable within one process but cannot be matched across restarts. Four
// digest bytes give eight hex digits.
std::string ConvHash(const std::string& conversation_id) {
  static const std::string salt = base::RandomBytes(16);
  std::string d = base::Sha256(salt + conversation_id);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(d[static_cast<std::size_t>(i)]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A missing conversations field gives an empty page, and entries that are not objects or have no
// id are skipped; only a field of the wrong type fails the decode.
base::Result<IndexPage> DecodeIndex(std::string_view body) {
  auto j = Unwrap(body);
  if (!j) return base::Fail(j.error());
  IndexPage p;
  if (auto it = j->find("conversations"); it != j->end()) {
    if (!it->is_array()) return base::Fail("sync: the index's conversations are not a list");
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      std::string id = AnswerFlex(c, "conversation_id");
      if (!id.empty()) p.conversations.push_back(id);
    }
  }
  if (auto it = j->find("sync_timestamp"); it != j->end() && it->is_number_integer())
    p.sync_timestamp = it->get<std::int64_t>();
  p.next_until = AnswerFlex(*j, "next_until");
  return p;
}

base::Result<BatchEntry> DecodeBatch(std::string_view body, const std::string& conversation_id) {
  auto j = Unwrap(body);
  if (!j) return base::Fail(j.error());
  BatchEntry e;
  auto res = j->find("results");
  // An answer without an entry for this conversation is not an error here: present stays false and
  // FetchConv reports it as "absent".
  if (res == j->end() || !res->is_object()) return e;
  auto it = res->find(conversation_id);
  if (it == res->end() || !it->is_object()) return e;
  e.present = true;
  e.error = Str(*it, "error");
  if (auto m = it->find("metadata"); m != it->end() && m->is_object()) {
    auto hm = m->find("has_more");
    e.has_more = hm != m->end() && hm->is_boolean() && hm->get<bool>();
  }
  if (auto ms = it->find("messages"); ms != it->end() && ms->is_array()) {
    for (const auto& row : *ms) {
      if (!row.is_object()) continue;
      Pulse p = RowPulse(conversation_id, row);
      // The largest id becomes the starting point of the next page. A row whose id does not read
      // as an integer is still delivered but does not move it.
      if (auto v = Int(p.message_id)) e.largest_id = std::max(e.largest_id, *v);
      e.pulses.push_back(std::move(p));
    }
  }
  return e;
}

RESTCatchUp::RESTCatchUp(CatchUpOptions o) : o_(std::move(o)) {
  if (!o_.client) o_.client = egress::Client(egress::Duration(30'000));
  if (!o_.clock) o_.clock = clock::Real();
  if (!o_.executor) o_.executor = clock::DefaultExecutor();
  // With the defaults, one run asks for at most 40 pages of 50, or 2000 messages, per
  // conversation.
  if (o_.limit <= 0) o_.limit = 50;
  if (o_.max_hops <= 0) o_.max_hops = 40;
}

bool RESTCatchUp::SameAtom(const std::string& user) {
  // With no auth source or no user there is nothing to compare, so the check passes. With both,
  // being signed out counts as a change.
  if (!o_.auth || user.empty()) return true;
  auto c = o_.auth->GetCreds();
  return c && c->user_id == user;
}

base::Result<std::string> RESTCatchUp::Do(const base::Context& ctx, const std::string& user,
                                          const std::string& method, const std::string& path,
                                          const std::string& query, const std::string& body,
                                          const std::string& token) {
  // Checked again once the answer is in: the user may change during the request, and then neither
  // the data nor a wipe order in the answer is acted on.
  if (!SameAtom(user)) return base::Fail(kErrSessionChanged);
  std::string base = o_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  egress::Request req;
  req.method = method;
  req.url = base + path + (query.empty() ? "" : "?" + query);
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.max_body = kAnswerCap;
  auto r = o_.client->Do(ctx, req);
  if (!r) return base::Fail(r.error());
  if (r->body_error) return base::Fail(*r->body_error);
  if (!SameAtom(user)) return base::Fail(kErrSessionChanged);
  if (r->status >= 200 && r->status < 300) return r->body;
  if (auto reason = wipe::FromHTTP(r->status, r->body)) {
    // A wipe order counts only over verified TLS, or from a loopback host when
    // plain_loopback_wipes is set. The request fails in either case.
    bool counts = r->verified_tls;
    if (!counts && o_.plain_loopback_wipes) {
      auto u = egress::ParseUrl(req.url);
      counts = u && LoopbackHost(u->Hostname());
    }
    if (counts && o_.on_wipe) {
      // The handler is copied and posted because this call may be running under Run's mu_; the
      // task then needs neither that lock nor this object.
      auto fn = o_.on_wipe;
      std::string why(*reason);
      o_.executor->Post([fn, why] { fn(why); });
    } else if (!counts && o_.log) {
      o_.log->Log("warn", "socketlink", "a wipe order over a plain connection was ignored", "reason",
                  std::string(*reason));
    }
  }
  return base::Failf("sync: api-vell answered {}", r->status);
}

base::Result<RESTCatchUp::Fetched> RESTCatchUp::FetchConv(const base::Context& ctx, const std::string& user,
                                                          const std::string& token, const std::string& conv,
                                                          std::int64_t since, const Deliver& deliver) {
  std::int64_t from_id = 0;
  {
    std::lock_guard l(state_mu_);
    // An earlier run that stopped partway left its last message id here, which takes precedence
    // over the since time.
    if (auto it = resume_.find(conv); it != resume_.end()) from_id = it->second;
  }
  for (int hop = 0; hop < o_.max_hops; ++hop) {
    nlohmann::ordered_json one = {{"conversation_id", conv}, {"limit", o_.limit}};
    if (from_id > 0) {
      one["since_message_id"] = from_id;
    } else {
      one["since_timestamp"] = since;
    }
    nlohmann::ordered_json req = {{"userId", user}, {"conversations", nlohmann::ordered_json::array({one})}};
    auto body = Do(ctx, user, "POST", "/sync/messages/batch", "", req.dump(), token);
    if (!body) return base::Fail(body.error());
    auto e = DecodeBatch(*body, conv);
    if (!e) return base::Fail(e.error());
    // An incomplete Fetched lets Run go on to the next conversation, whereas a Fail ends the whole
    // run.
    if (!e->present) return Fetched{false, "absent"};
    if (!e->error.empty()) return Fetched{false, e->error};
    if (!SameAtom(user)) return base::Fail(kErrSessionChanged);
    for (auto& p : e->pulses) deliver(std::move(p));
    // A cancellation here leaves resume_ unmoved although the page was delivered, so a later run
    // can deliver the same messages again.
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (!e->has_more || e->largest_id == 0) return Fetched{true, ""};
    // If a page ends at id 120 with more to come, the next request asks for messages since 120.
    // Storing it lets a later run continue from there even if this one fails.
    from_id = e->largest_id;
    std::lock_guard l(state_mu_);
    resume_[conv] = from_id;
    Cap(resume_);
  }
  return Fetched{false, "pages_did_not_end"};
}

base::Status RESTCatchUp::Run(const base::Context& ctx, const Creds& creds, const Deliver& deliver) {
  {
    std::lock_guard l(state_mu_);
    // Without a cursor from the caller, progress lives in memory and lasts as long as this object.
    // Zero means nothing is stored yet.
    if (!o_.cursor) {
      struct Mem : Cursor {
        std::mutex m;
        std::int64_t ms = 0;
        std::optional<std::int64_t> Get() override {
          std::lock_guard l(m);
          return ms > 0 ? std::optional<std::int64_t>(ms) : std::nullopt;
        }
        void Set(std::int64_t v) override {
          std::lock_guard l(m);
          ms = v;
        }
      };
      o_.cursor = std::make_shared<Mem>();
    }
  }
  const std::string& user = creds.user_id;
  std::string token = creds.token;
  if (o_.auth) {
    if (auto c = o_.auth->GetCreds()) {
      if (c->user_id != user) return base::Fail(kErrSessionChanged);
      // The auth source may hold a newer token than the one in creds, so its token is preferred as
      // long as the user is the same.
      token = c->token;
    }
  }
  auto stored = o_.cursor->Get();
  std::int64_t start = stored ? *stored : base::UnixMillis(o_.clock->Now());
  std::string since = Rfc(start);
  auto query = [&](const std::string& extra_front, const std::string& until) {
    std::string q = extra_front;
    q += "limit=" + std::to_string(kIndexLimit) + "&since=" + egress::QueryEscape(since);
    if (!until.empty()) q += "&until=" + egress::QueryEscape(until);
    q += "&userId=" + egress::QueryEscape(user);
    return q;
  };
  auto body = Do(ctx, user, "GET", "/sync/index", query("", ""), "", token);
  if (!body) return base::Fail(body.error());
  auto index = DecodeIndex(*body);
  if (!index) return base::Fail(index.error());
  // A full page of 100 may not be the whole list, so only a shorter page proves that the listing
  // is complete.
  if (index->conversations.size() >= static_cast<std::size_t>(kIndexLimit)) {
    bool complete = false;
    if (stored && !index->next_until.empty()) {
      std::set<std::string> listed(index->conversations.begin(), index->conversations.end());
      std::string until = index->next_until;
      std::string as_of = "as_of=" + egress::QueryEscape(Rfc(index->sync_timestamp)) + "&";
      // Ten further pages bound the walk at 1100 conversations, counting the first page.
      for (int i = 0; i < 10; ++i) {
        auto pb = Do(ctx, user, "GET", "/sync/index", query(as_of, until), "", token);
        if (!pb) return base::Fail(pb.error());
        auto page = DecodeIndex(*pb);
        if (!page) return base::Fail(page.error());
        int added = 0;
        for (const auto& c : page->conversations) {
          if (listed.insert(c).second) {
            index->conversations.push_back(c);
            ++added;
          }
        }
        if (page->conversations.size() < static_cast<std::size_t>(kIndexLimit)) {
          complete = true;
          break;
        }
        // Without a new until value or a new conversation, another request would make no progress,
        // so the walk stops and the list counts as truncated.
        if (page->next_until.empty() || page->next_until == until || added == 0) break;
        until = page->next_until;
      }
    }
    if (!complete && o_.on_truncated) o_.on_truncated(static_cast<int>(index->conversations.size()));
  }
  // The first run only records where to start; messages from before that point are not fetched.
  if (!stored) {
    o_.cursor->Set(index->sync_timestamp);
    return {};
  }
  std::lock_guard run(mu_);
  auto* fs = dynamic_cast<FailedStore*>(o_.cursor.get());
  std::map<std::string, std::int64_t> failed;
  {
    std::lock_guard l(state_mu_);
    // The saved failures are read once; from then on failed_ in memory is the current copy and is
    // written back at the end of a run.
    if (!loaded_) {
      loaded_ = true;
      if (fs) failed_ = fs->Failed();
      Cap(failed_);
    }
    failed = failed_;
  }
  struct Job {
    std::string id;
    std::int64_t since;
  };
  std::vector<Job> jobs;
  std::set<std::string> listed;
  for (const auto& c : index->conversations) {
    if (c.rfind("event_", 0) == 0 || !listed.insert(c).second) continue;
    std::int64_t from = *stored;
    // The earlier time wins: with the cursor at 5000, a failure from 3000 restarts at 3000, while
    // one from 7000 still starts at 5000.
    if (auto it = failed.find(c); it != failed.end() && it->second < from) from = it->second;
    jobs.push_back({c, from});
  }
  // A conversation that failed before is retried even if the index no longer lists it.
  for (const auto& [c, at] : failed) {
    if (listed.count(c) || c.rfind("event_", 0) == 0) continue;
    jobs.push_back({c, at});
  }
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  PartialError partial;
  for (const auto& job : jobs) {
    auto f = FetchConv(ctx, user, token, job.id, job.since, deliver);
    // Returning here skips the cursor update, so the next run covers the same span again and may
    // repeat messages already delivered.
    if (!f) return base::Fail(f.error());
    std::lock_guard l(state_mu_);
    if (f->complete) {
      failed_.erase(job.id);
      resume_.erase(job.id);
      continue;
    }
    // try_emplace keeps an existing entry's time, so repeated failures do not push the give-up
    // point further away.
    auto [it, fresh] = failed_.try_emplace(job.id, job.since);
    std::string why = f->reason;
    // The age is measured on the server's clock. An entry 1,300,000,000 ms old is past the limit
    // and is dropped, yet still reported in this run's error.
    if (index->sync_timestamp - it->second > kGiveUpMs) {
      failed_.erase(it);
      resume_.erase(job.id);
      why = "gave_up_after_14_days";
    }
    Cap(failed_);
    partial.hashes.push_back(ConvHash(job.id));
    partial.why.push_back(why);
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Moving the cursor despite unfinished conversations is possible because failed_ holds their own
  // start times.
  o_.cursor->Set(index->sync_timestamp);
  if (fs) {
    std::map<std::string, std::int64_t> copy;
    {
      std::lock_guard l(state_mu_);
      copy = failed_;
    }
    fs->SetFailed(copy);
  }
  // This error comes after the progress is stored, so a caller that sees it need not treat the run
  // as lost.
  if (!partial.hashes.empty()) {
    auto n = partial.hashes.size();
    return base::Fail(base::Error::WithPayload(
        fmt::format("sync: {} conversation(s) did not finish and will be retried", n), std::move(partial)));
  }
  return {};
}

}  // namespace quiv::socketlink
