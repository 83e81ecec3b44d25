// The route table against the facts it must hold: ids and order, hosts and classes, the columns of
// the rows whose shape is known, what is kept of the rows named by id alone, and the column facts
// that hold across the whole table.
#include "internal/restproxy/table.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

namespace quiv::restproxy {
namespace {

// Gathers ids into an ordered set, so the comparisons below ignore table order and a mismatch
// prints the ids. A repeated id would collapse here unseen; IdsHostsAndClasses checks uniqueness
// separately.
std::set<std::string> RowsWhere(const std::function<bool(const Route&)>& pred) {
  std::set<std::string> out;
  for (const auto& r : PublicTable())
    if (pred(r)) out.insert(r.id);
  return out;
}
// One matching parameter is enough, and a row with several appears once.
std::set<std::string> RowsWithParam(const std::function<bool(const Param&)>& pred) {
  return RowsWhere([&](const Route& r) { return std::any_of(r.params.begin(), r.params.end(), pred); });
}
// The pointer reaches into the route's own params, so it lives as long as that row does. An
// unknown name gives null, which callers have to rule out before reading a field.
const Param* ParamOf(const Route& r, std::string_view name) {
  for (const auto& p : r.params)
    if (p.name == name) return &p;
  return nullptr;
}

TEST(Table, IdsHostsAndClasses) {
  const auto& rows = PublicTable();
  // A fatal check, because the lines after it index the table. The positions pin table order as
  // well as content, so a row inserted before the eighteenth fails here even when the count is
  // updated.
  ASSERT_EQ(rows.size(), 157u);
  EXPECT_EQ(rows.front().id, "auth.encryption_key");
  EXPECT_EQ(rows[17].id, "tasks.list");
  EXPECT_EQ(rows.back().id, "droplet.metrics");
  std::set<std::string> ids;
  // insert() reports false in its second member when the id is already there, which names the
  // duplicate.
  for (const auto& r : rows) EXPECT_TRUE(ids.insert(r.id).second) << "twice: " << r.id;

  // The droplet rows are exactly the three runs, and class A exactly the droplet rows.
  std::set<std::string> runs;
  // Each pair holds the first and last id of an unbroken stretch of the table, both ends included.
  // A row placed between them counts as a droplet row.
  for (auto run : {std::pair{"finance.summary", "travel.archive"}, std::pair{"spotify.status", "skills.set"},
                   std::pair{"astro.sky", "whatsapp.avatar"}}) {
    auto a = std::find_if(rows.begin(), rows.end(), [&](const Route& r) { return r.id == run.first; });
    auto b = std::find_if(rows.begin(), rows.end(), [&](const Route& r) { return r.id == run.second; });
    // Both ends must be found before the walk, since the loop includes b and would otherwise read
    // past the last row.
    ASSERT_TRUE(a != rows.end() && b != rows.end() && a <= b);
    for (auto it = a; it <= b; ++it) runs.insert(it->id);
  }
  // Set equality works both ways: a droplet row outside the runs fails, and so does any other row
  // inside one. With the class check after it, host and class cannot drift apart.
  EXPECT_EQ(RowsWhere([](const Route& r) { return r.host == Host::kDroplet; }), runs);
  EXPECT_EQ(RowsWhere([](const Route& r) { return r.cls == Class::kA; }), runs);
  EXPECT_EQ(runs.size(), 67u);
  EXPECT_EQ(RowsWhere([](const Route& r) { return WalkedRow(r.id); }).size(), 26u);

  // Lookup is exact.
  EXPECT_NE(FindPublic("tasks.list"), nullptr);
  // These cover wrong case, a trailing space, a bare prefix and the empty id.
  for (const char* id : {"Tasks.List", "tasks.list ", "tasks", ""}) EXPECT_EQ(FindPublic(id), nullptr) << id;
}

// Each expected set is exhaustive. Giving a column to one more row fails the test until that row
// is listed here, and so does dropping it from a listed row.
TEST(Table, ColumnFactsAcrossTheTable) {
  using Set = std::set<std::string>;
  EXPECT_EQ(RowsWhere([](const Route& r) { return r.droplet_only; }),
            (Set{"agents.stop", "apps.stop", "apps.start"}));
  EXPECT_EQ(RowsWhere([](const Route& r) { return !r.older_server.empty(); }), (Set{"comms.status"}));
  EXPECT_EQ(RowsWhere([](const Route& r) { return r.picture; }), (Set{"whatsapp.avatar"}));
  EXPECT_EQ(RowsWhere([](const Route& r) { return !r.pair.empty(); }), (Set{"circle.relationship.update"}));
  EXPECT_EQ(RowsWhere([](const Route& r) { return !r.learn.empty(); }), (Set{"tasks.list", "tasks.create"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return !p.under.empty(); }), (Set{"calls.report"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return !p.one_of.empty(); }), (Set{"postbox.email"}));
  // Zero is the default of max, so this picks out the rows that set a cap.
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.max > 0; }),
            (Set{"calls.report", "user_media.remember"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.guard == "task"; }),
            (Set{"tasks.update", "tasks.create", "tasks.delete"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.guard == "chat"; }),
            (Set{"keeps.list", "keeps.set", "seen_by.get"}));
  // Both rows here are also in the chat list above. A parameter holds a single guard, so each of
  // them needs two guarded parameters, one for the chat and one for the message.
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.guard == "message"; }),
            (Set{"keeps.set", "seen_by.get"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.in == Where::kHeader; }),
            (Set{"postbox.summary", "email.search", "whatsapp.chat", "email.list", "whatsapp.avatar"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.kind == Kind::kStrings; }),
            (Set{"dm.message_status.update", "news.search", "reach.set"}));
  EXPECT_EQ(
      RowsWithParam([](const Param& p) { return p.in == Where::kPath && p.kind == Kind::kInt; }),
      (Set{"entertainment.detail", "circle.unblock", "standing.set", "standing.delete", "triggers.set"}));
  EXPECT_EQ(RowsWithParam([](const Param& p) { return p.kind == Kind::kUuid; }),
            (Set{"calls.get", "calls.peer", "calls.report"}));
  // rfind with position 0 is a starts-with test. The rule runs one way: number parameters occur
  // only in finance rows, but a finance row may have none.
  for (const auto& id : RowsWithParam([](const Param& p) { return p.kind == Kind::kNumber; }))
    EXPECT_EQ(id.rfind("finance.", 0), 0u) << id;
  // Rows without a filter are left out, so the map has no kNone entry. Grouping by filter shows
  // both a row that lost its filter and one that was given another row's.
  std::map<Filter, Set> filters;
  for (const auto& r : PublicTable())
    if (r.filter != Filter::kNone) filters[r.filter].insert(r.id);
  EXPECT_EQ(filters, (std::map<Filter, Set>{{Filter::kDropSecrets, {"droplet.status"}},
                                            {Filter::kWikiPages, {"wiki.pages"}},
                                            {Filter::kWikiPage, {"wiki.page"}},
                                            {Filter::kMindRecords, {"mind.search", "mind.delta"}},
                                            {Filter::kAgentsList, {"agents.list"}},
                                            {Filter::kAppsList, {"apps.list"}},
                                            {Filter::kProfileFull, {"profile.full"}},
                                            {Filter::kCommsStatus, {"comms.status"}},
                                            {Filter::kPostboxEmail, {"postbox.email"}}}));
}

// Pins single rows in detail where a column changes how the request is built, such as nesting,
// headers, own ids and learned ids.
TEST(Table, TellingRows) {
  const Route* r = FindPublic("calls.report");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->path, "/api/calls/{call_id}/report");
  // The count is fatal because the next lines read parameters by position.
  ASSERT_EQ(r->params.size(), 12u);
  EXPECT_EQ(r->params[0].kind, Kind::kUuid);
  EXPECT_EQ(r->params[1].under, "") << "note stays at the top of the body";
  const Param* ev = ParamOf(*r, "events");
  ASSERT_NE(ev, nullptr);
  // With note at the top and events under "report", the body has the shape {"note": ..., "report":
  // {"events": [...]}}.
  EXPECT_EQ(ev->under, "report");
  EXPECT_EQ(ev->max, 200);
  ASSERT_EQ(ev->item.size(), 3u);
  EXPECT_EQ(ev->item[0].name, "ms");
  EXPECT_EQ(ev->item[0].kind, Kind::kInt);

  r = FindPublic("tasks.create");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->path, "/tasks/create");
  // Names are collected in parameter order, so the comparison below fixes their order too. These
  // are the values the proxy fills in with the account's own atom id.
  std::vector<std::string> own;
  for (const auto& p : r->params)
    if (p.own) own.push_back(p.name);
  EXPECT_EQ(own, (std::vector<std::string>{"created_by", "user_id"}));
  EXPECT_EQ(r->learn.size(), 1u);
  EXPECT_EQ(r->learn[0].set, "task");
  EXPECT_EQ(r->learn[0].key, "task_id");

  r = FindPublic("email.search");
  ASSERT_NE(r, nullptr);
  const Param* q = ParamOf(*r, "q");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->in, Where::kHeader);
  // The caller says "q", but the value travels under this header name; for query and body values
  // the two names are the same.
  EXPECT_EQ(q->header, "X-Mail-Query");
  EXPECT_TRUE(q->required);

  r = FindPublic("user_media.remember");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->params.size(), 1u) << "its items are in place before the first call";
  EXPECT_EQ(r->params[0].max, 300);
  EXPECT_EQ(r->params[0].item.size(), 3u);
  r = FindPublic("postbox.email");
  ASSERT_NE(r, nullptr);
  // "full" is the sole value a caller may give for view.
  EXPECT_EQ(ParamOf(*r, "view")->one_of, std::vector<std::string>{"full"});

  r = FindPublic("circle.unblock");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->method, "DELETE");
  EXPECT_EQ(r->path, "/api/me/blocks/{userId}");
  // The {userId} placeholder in the path is filled from this parameter, and its integer kind keeps
  // text out of the path.
  EXPECT_EQ(r->params[0].kind, Kind::kInt);
}

// The rows named by id alone: none has a method, and none a path or a parameter beyond what is known
// of it; the known rows have all three and their methods add up to the known rows' share.
TEST(Table, RowsNamedByIdAlone) {
  // Counts known rows by method and the rest in untold. The totals have to cover the table: 24 +
  // 11 + 6 + 2 = 43 known rows, and 43 + 114 = 157.
  std::map<std::string, int> methods;
  std::size_t untold = 0;
  for (const auto& r : PublicTable()) {
    if (r.known) {
      ++methods[r.method];
      EXPECT_EQ(r.path.rfind('/', 0), 0u) << r.id;
      continue;
    }
    ++untold;
    // Route::method defaults to "GET", so a row of this sort has to clear it explicitly.
    EXPECT_EQ(r.method, "") << r.id;
    // Both sides must be true or both false, so host and class are kept in step even while the
    // rest of the row is unknown.
    EXPECT_EQ(r.cls == Class::kA, r.host == Host::kDroplet) << r.id;
    EXPECT_EQ(r.filter, Filter::kNone) << r.id;
    EXPECT_TRUE(r.learn.empty() && r.pair.empty() && r.older_server.empty() && !r.picture && !r.droplet_only)
        << r.id;
  }
  EXPECT_EQ(untold, 114u);
  EXPECT_EQ(methods, (std::map<std::string, int>{{"GET", 24}, {"POST", 11}, {"PUT", 6}, {"DELETE", 2}}));

  // Samples of what such a row may keep: a path parameter without a path, a path without
  // parameters, or neither.
  struct Kept {
    const char* id;
    const char* path;
    std::vector<std::pair<std::string, Kind>> path_params;
  } kept[] = {
      {"calls.peer", "", {{"call_id", Kind::kUuid}}},
      {"standing.delete", "", {{"order_id", Kind::kInt}}},
      {"triggers.set", "", {{"trigger_id", Kind::kInt}}},
      {"news.stories", "/api/news/stories", {}},
      {"finance.summary", "/api/finance/summary", {}},
      {"wallet.balance", "", {}},
      {"circle.remove", "", {}},
  };
  for (const auto& k : kept) {
    const Route* r = FindPublic(k.id);
    ASSERT_NE(r, nullptr) << k.id;
    EXPECT_FALSE(r->known) << k.id;
    EXPECT_EQ(r->path, k.path) << k.id;
    // Rebuilt as name and kind in parameter order, so one comparison catches a missing, extra or
    // reordered parameter.
    std::vector<std::pair<std::string, Kind>> got;
    for (const auto& p : r->params) {
      EXPECT_EQ(p.in, Where::kPath) << k.id;
      EXPECT_TRUE(p.required) << k.id;
      got.emplace_back(p.name, p.kind);
    }
    EXPECT_EQ(got, k.path_params) << k.id;
  }
  EXPECT_EQ(FindPublic("finance.summary")->cls, Class::kA);
}

TEST(Table, RefusedAndOwnRows) {
  ASSERT_EQ(RefusedTable().size(), 37u);
  for (const auto& [id, reason] : RefusedTable()) {
    // An id is either callable or refused, never in both tables.
    EXPECT_EQ(FindPublic(id), nullptr) << id;
    EXPECT_FALSE(reason.empty());
  }
  // The optional is compared by content, so a missing reason fails as well as a different one.
  EXPECT_EQ(RefusedReason("channels.edit"), "N-INV-13");
  EXPECT_FALSE(RefusedReason("tasks.list"));
  for (const char* id : {"comms.state.read", "devices.list", "devices.register", "devices.remove",
                         "health.data", "wiki.ops.post", "wiki.ops.list", "wiki.ops.page"}) {
    const Route* r = OwnRow(id);
    ASSERT_NE(r, nullptr) << id;
    // Own rows must stay out of the public table, otherwise api.call could name them.
    EXPECT_EQ(FindPublic(id), nullptr) << id;
    EXPECT_EQ(r->cls == Class::kA, r->host == Host::kDroplet) << id;
    EXPECT_EQ(r->filter, Filter::kNone) << id;
  }
  // Both rows read the same path, but the public one has the kCommsStatus filter and an
  // older_server answer, while the daemon's own row has no filter.
  EXPECT_EQ(OwnRow("comms.state.read")->path, FindPublic("comms.status")->path);
  EXPECT_EQ(OwnRow("comms.status"), nullptr);
  // With own false the proxy does not put in the account's id, so the calling code has to supply
  // userId.
  EXPECT_FALSE(ParamOf(*OwnRow("health.data"), "userId")->own) << "the caller fills it";
}

}  // namespace
}  // namespace quiv::restproxy
