/*
 * Holds the proxy's route tables and answers lookups over them by id. Small builder helpers
 * describe each route's parameters; the rows made with them are keyed by id, and the Tables
 * constructor then walks the id list to put them in public order, filling in a placeholder for an
 * id whose request shape is not known. Refused ids with their reasons, and the daemon's own rows,
 * are kept in separate containers, so a public lookup does not find them. Everything is built once
 * on first use and read-only afterwards, which is why lookups can hand out pointers and views into
 * it.
 */
#include "internal/restproxy/table.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <re2/re2.h>

namespace quiv::restproxy {

std::string_view HostWord(Host h) { return h == Host::kApi ? "api" : "droplet"; }

// There is no default case, so a compiler that checks switches over enums can point here when a
// Where is added. The empty word is reached only by a value outside the four.
std::string_view WhereWord(Where w) {
  switch (w) {
    case Where::kPath:
      return "path";
    case Where::kQuery:
      return "query";
    case Where::kBody:
      return "body";
    case Where::kHeader:
      return "header";
  }
  return "";
}

// The words are picked by the enum's numeric value, so they must stand in the order Kind declares
// its members. A new Kind needs its word at the same position, as the index is not checked.
std::string_view KindWord(Kind k) {
  static constexpr std::string_view kWords[] = {"string", "uuid",    "int",     "number", "bool",
                                                "status", "strings", "objects", "raw"};
  return kWords[static_cast<int>(k)];
}

namespace {

// A parameter built mark by mark.
struct P {
  // The setters below are &&-qualified: each changes this one object and returns it as an rvalue,
  // so a chain such as InQuery("userId").Req().Own() works on a single temporary and ends in the
  // conversion to Param, which moves `p` out.
  Param p;
  P(Where in, std::string name, Kind kind) {
    p.name = std::move(name);
    p.in = in;
    p.kind = kind;
  }
  P&& Req() && {
    p.required = true;
    return std::move(*this);
  }
  P&& Own() && {
    p.own = true;
    return std::move(*this);
  }
  P&& Guard(std::string g) && {
    p.guard = std::move(g);
    return std::move(*this);
  }
  P&& Under(std::string u) && {
    p.under = std::move(u);
    return std::move(*this);
  }
  // Sets the limit and the shape of one element together, for kObjects parameters: `events` of
  // calls.report gets 200 and three fields, `items` of user_media.remember gets 300 and three.
  P&& Items(int max, std::vector<Field> item) && {
    p.max = max;
    p.item = std::move(item);
    return std::move(*this);
  }
  P&& OneOf(std::vector<std::string> words) && {
    p.one_of = std::move(words);
    return std::move(*this);
  }
  P&& Header(std::string_view h) && {
    p.header = std::string(h);
    return std::move(*this);
  }
  // Being implicit, it lets a finished chain stand directly in a std::vector<Param> list. Being
  // &&-qualified, it does not apply to a named P unless that is moved, since it leaves `p`
  // emptied.
  operator Param() && { return std::move(p); }  // NOLINT: the table reads better without casts
};
// The kind defaults to string in this helper and the next two, so a parameter written without one,
// such as InPath("task_id"), is a string.
P InPath(std::string n, Kind k = Kind::kString) { return P(Where::kPath, std::move(n), k); }
P InQuery(std::string n, Kind k = Kind::kString) { return P(Where::kQuery, std::move(n), k); }
P InBody(std::string n, Kind k = Kind::kString) { return P(Where::kBody, std::move(n), k); }
// A header parameter has two names: `n`, which the caller of the route uses, and `header`, kept in
// Param::header. Its kind is fixed to string. Header() returns a reference to a temporary, and
// returning P by value moves the contents out before that temporary ends.
P InHeader(std::string n, std::string_view header) {
  return std::move(P(Where::kHeader, std::move(n), Kind::kString)).Header(header);
}

constexpr Kind S = Kind::kString;
constexpr Kind I = Kind::kInt;
constexpr Kind N = Kind::kNumber;
constexpr Kind B = Kind::kBool;

// The class follows from the host alone: kA for a droplet row, kPlain for an API row. Fields not
// set here, such as filter, known, pair and learn, keep Route's defaults until With, KnownRows or
// Untold changes them.
Route Row(std::string id, std::string method, Host host, std::string path, std::vector<Param> params = {}) {
  Route r;
  r.id = std::move(id);
  r.method = std::move(method);
  r.host = host;
  r.path = std::move(path);
  r.params = std::move(params);
  r.cls = host == Host::kDroplet ? Class::kA : Class::kPlain;
  return r;
}
Route Api(std::string id, std::string method, std::string path, std::vector<Param> params = {}) {
  return Row(std::move(id), std::move(method), Host::kApi, std::move(path), std::move(params));
}
// Makes a row on the droplet host, which through Row also gives it Class::kA; nothing is dropped
// by it.
Route Drop(std::string id, std::string method, std::string path, std::vector<Param> params = {}) {
  return Row(std::move(id), std::move(method), Host::kDroplet, std::move(path), std::move(params));
}
// Takes the row by value, so it can wrap a freshly built one inside the table, and changes nothing
// but the filter.
Route With(Route r, Filter f) {
  r.filter = f;
  return r;
}

// The order matters in two ways: PublicTable lists its rows in it, and kDropletRuns picks out
// droplet ids by their position between two others. Moving an id without a known row into or out
// of a run therefore changes its host. An id missing here gets no public row, even if KnownRows
// describes it.
constexpr const char* kIDs[] = {
    "auth.encryption_key",
    "dm.conversations.list",
    "dm.message_status.update",
    "channels.list",
    "channels.info",
    "channels.users",
    "channels.check_membership",
    "users.search",
    "droplet.status",
    "calls.turn_credentials",
    "calls.get",
    "calls.peer",
    "calls.history",
    "calls.report",
    "wallet.balance",
    "wallet.allowance",
    "wallet.preference",
    "tasks.list",
    "tasks.update",
    "tasks.create",
    "tasks.delete",
    "events.list",
    "events.dates",
    "events.save",
    "wallet.transactions",
    "ai.usage_history",
    "ai.token_usage",
    "images.usage",
    "news.stories",
    "news.story",
    "news.search",
    "news.pulse",
    "news.categories_counts",
    "newsv2.meta",
    "newsv2.today",
    "newsv2.lens",
    "newsv2.event",
    "newsv2.thread",
    "newsv2.searchIndex",
    "entertainment.golden",
    "entertainment.golden_items",
    "entertainment.browse",
    "entertainment.detail",
    "entertainment.search",
    "entertainment.box_office",
    "user_media.watched",
    "entertainment.hero_picks",
    "entertainment.home",
    "entertainment.friend_suggestions",
    "entertainment.platforms",
    "entertainment.platform",
    "entertainment.discover",
    "entertainment.genres",
    "entertainment.languages",
    "entertainment.efficiency",
    "user_media.live_tv",
    "user_media.bulk_status",
    "user_media.toggle_watched",
    "user_media.set_reaction",
    "user_media.remember",
    "finance.summary",
    "finance.insights",
    "finance.recurring",
    "finance.monthly_totals",
    "finance.accounts",
    "finance.transactions",
    "stream.export",
    "stream.count",
    "wiki.pages",
    "wiki.page",
    "mind.search",
    "mind.delta",
    "mind.count",
    "finance.search",
    "finance.budgets",
    "finance.loans",
    "finance.settings",
    "finance.duplicates",
    "finance.transaction.update",
    "finance.transaction.archive",
    "finance.transaction.unarchive",
    "finance.budget.set",
    "finance.budget.delete",
    "finance.loans.settle",
    "finance.cycle_totals",
    "finance.settings.save",
    "finance.recurring.override",
    "finance.transaction.create",
    "orders.search",
    "orders.detail",
    "orders.status",
    "travel.search",
    "travel.detail",
    "orders.list",
    "orders.summary",
    "orders.archive",
    "travel.list",
    "travel.summary",
    "travel.upcoming",
    "travel.archive",
    "circle.friends",
    "circle.request",
    "circle.accept",
    "circle.remove",
    "circle.reachability",
    "circle.block",
    "circle.unblock",
    "circle.mutes",
    "circle.mute",
    "circle.suggested",
    "circle.relationship.types",
    "circle.relationship.update",
    "invites.list",
    "invites.create",
    "invites.takeback",
    "keeps.list",
    "keeps.set",
    "seen_by.get",
    "profile.full",
    "reach.get",
    "reach.set",
    "spotify.status",
    "skills.list",
    "skills.set",
    "standing.list",
    "standing.set",
    "standing.delete",
    "triggers.list",
    "triggers.set",
    "triggers.seed",
    "lifestyle.get",
    "lifestyle.set",
    "astro.sky",
    "astro.essence",
    "agents.list",
    "agents.stop",
    "apps.list",
    "apps.stop",
    "apps.start",
    "artifacts.list",
    "artifacts.get",
    "postbox.summary",
    "postbox.email",
    "postbox.dismiss",
    "email.dashboard",
    "email.triage",
    "email.extractions",
    "email.extractions.dismiss",
    "email.search",
    "whatsapp.chats",
    "whatsapp.chat",
    "email.list",
    "comms.status",
    "whatsapp.seen",
    "email.seen",
    "whatsapp.avatar",
    "droplet.metrics",
};

// The rows whose shape is known, by id. Every other id of kIDs is a row this build cannot send yet
// (the block below).
std::map<std::string, Route> KnownRows() {
  // The order of this list has no effect, since the rows are looked up by id. Each {name} in a
  // path has an InPath parameter of the same name. Names within a row must differ even across
  // places, because ServeAPI gathers path, query and body into one map: calls.report can take both
  // `call_id` in its path and `callId` in its body only because they are spelled differently.
  std::vector<Route> rows = {
      Api("dm.conversations.list", "GET", "/conversations/list",
          {InQuery("userId").Req().Own(), InQuery("limit", I), InQuery("cursor")}),
      Api("dm.message_status.update", "POST", "/updateMessageStatus",
          {InBody("userId").Req().Own(), InBody("messageIds", Kind::kStrings).Req(),
           InBody("status", Kind::kStatus).Req()}),
      Api("channels.users", "GET", "/channels/users",
          {InQuery("channel_id").Req(), InQuery("user_id").Own()}),
      With(Api("droplet.status", "GET", "/droplet/status", {InQuery("userId").Req().Own()}),
           Filter::kDropSecrets),
      Api("calls.get", "GET", "/api/calls/{call_id}", {InPath("call_id", Kind::kUuid).Req()}),
      Api("calls.report", "POST", "/api/calls/{call_id}/report",
          {InPath("call_id", Kind::kUuid).Req(), InBody("note"), InBody("v", I).Req().Under("report"),
           InBody("callId").Req().Under("report"), InBody("startedAt", I).Req().Under("report"),
           InBody("endedAt", I).Under("report"), InBody("endReason").Under("report"),
           InBody("platform").Req().Under("report"), InBody("osVersion").Under("report"),
           InBody("appVersion").Under("report"), InBody("truncated", B).Under("report"),
           InBody("events", Kind::kObjects)
               .Under("report")
               .Items(200, {{"ms", I, true}, {"kind", S, true}, {"value", S, true}})}),
      Api("tasks.list", "GET", "/users/{user_id}/tasks",
          {InPath("user_id").Req().Own(), InQuery("include"), InQuery("view")}),
      Api("tasks.update", "PUT", "/tasks/update/{task_id}",
          {InPath("task_id").Req().Guard("task"), InBody("status"), InBody("title"), InBody("description"),
           InBody("priority"), InBody("due_date")}),
      Api("tasks.create", "POST", "/tasks/create",
          {InBody("title").Req(), InBody("description"), InBody("priority"), InBody("status"),
           InBody("created_by").Req().Own(), InBody("user_id").Req().Own(), InBody("due_date"),
           InBody("task_type"), InBody("parent_task_id").Guard("task"), InBody("sort_order", I)}),
      Api("tasks.delete", "DELETE", "/tasks/{task_id}", {InPath("task_id").Req().Guard("task")}),
      Api("news.search", "GET", "/api/news/stories/search",
          {InQuery("offset", I), InQuery("limit", I), InBody("q", Kind::kStrings).Req()}),
      Api("entertainment.detail", "GET", "/api/entertainment/{media}/{tmdb_id}",
          {InPath("media").Req(), InPath("tmdb_id", I).Req()}),
      // Its item list is only known once the table is built: it is put in place before the index.
      Api("user_media.remember", "POST", "/api/user-media/remember", {}),
      Api("circle.request", "POST", "/friends/request",
          {InBody("sender_id").Req().Own(), InBody("receiver_id").Req()}),
      Api("circle.accept", "PUT", "/friends/accept",
          {InBody("sender_id").Req(), InBody("receiver_id").Req().Own(), InBody("acceptor_id").Req().Own()}),
      Api("circle.unblock", "DELETE", "/api/me/blocks/{userId}", {InPath("userId", I).Req()}),
      Api("circle.relationship.update", "PUT", "/relationship/update",
          {InBody("user_id").Req().Own(), InBody("sender_id").Req(), InBody("receiver_id").Req(),
           InBody("new_relation", I).Req()}),
      Api("keeps.list", "GET", "/messages/{chat_id}/keeps",
          {InPath("chat_id").Req().Guard("chat"), InQuery("userId").Req().Own(), InQuery("chatType"),
           InQuery("limit", I)}),
      Api("keeps.set", "POST", "/messages/{message_id}/keep",
          {InPath("message_id").Req().Guard("message"), InBody("userId").Req().Own(),
           InBody("chatId").Req().Guard("chat"), InBody("chatType").Req(), InBody("action").Req()}),
      Api("seen_by.get", "GET", "/messages/{message_id}/seen-by",
          {InPath("message_id").Req().Guard("message"), InQuery("userId").Req().Own(),
           InQuery("channelId").Guard("chat")}),
      With(Api("profile.full", "GET", "/api/profile/full",
               {InQuery("user_id").Req(), InQuery("viewer_id").Req().Own()}),
           Filter::kProfileFull),
      Api("reach.set", "PUT", "/api/companion/reach",
          {InBody("mode"), InBody("perDay", I), InBody("quietStart"), InBody("quietEnd"), InBody("window"),
           InBody("topicsOff", Kind::kStrings), InBody("notes", B), InBody("hideWords", B)}),
      Api("standing.set", "PUT", "/api/standing-orders/{order_id}",
          {InPath("order_id", I).Req(), InQuery("userId").Req().Own(), InBody("enabled", B).Req()}),
      Api("triggers.seed", "POST", "/api/triggers/seed", {InBody("userId").Own()}),
      Drop("finance.transaction.update", "PUT", "/api/finance/transaction",
           {InQuery("id", I).Req(), InBody("category"), InBody("merchant"), InBody("description"),
            InBody("amount", N), InBody("transaction_date"), InBody("notes")}),
      Drop("finance.budget.set", "POST", "/api/finance/budget",
           {InBody("category").Req(), InBody("amount", N).Req(), InBody("currency"), InBody("alert_at", N),
            InBody("period")}),
      Drop("stream.export", "GET", "/api/stream/export",
           {InQuery("after_ts"), InQuery("after_event_id"), InQuery("limit", I)}),
      With(Drop("wiki.pages", "GET", "/api/wiki/pages", {InQuery("kind"), InQuery("limit", I)}),
           Filter::kWikiPages),
      With(Drop("wiki.page", "GET", "/api/wiki/page", {InQuery("id").Req()}), Filter::kWikiPage),
      With(Drop("mind.search", "GET", "/api/mind/search", {InQuery("q").Req(), InQuery("limit", I)}),
           Filter::kMindRecords),
      With(Drop("mind.delta", "GET", "/api/mind/delta", {InQuery("cursor", I), InQuery("limit", I)}),
           Filter::kMindRecords),
      With(Drop("agents.list", "GET", "/api/agents/list"), Filter::kAgentsList),
      Drop("agents.stop", "POST", "/api/agents/stop", {InQuery("id").Req()}),
      With(Drop("apps.list", "GET", "/api/apps/list"), Filter::kAppsList),
      Drop("apps.stop", "POST", "/api/apps/stop", {InBody("name").Req()}),
      Drop("apps.start", "POST", "/api/apps/start", {InBody("name").Req()}),
      Drop("postbox.summary", "GET", "/api/postbox/summary", {InHeader("account", kHeaderAccount)}),
      // Its `view` words are only known once the table is built: they are put in place before the index.
      With(Drop("postbox.email", "GET", "/api/postbox/email", {InQuery("id").Req(), InQuery("view")}),
           Filter::kPostboxEmail),
      Drop("email.search", "GET", "/api/email/search",
           {InQuery("limit", I), InHeader("q", kHeaderQuery).Req()}),
      Drop("whatsapp.chat", "GET", "/api/whatsapp/chat",
           {InQuery("before"), InQuery("limit", I), InHeader("jid", kHeaderChat).Req()}),
      Drop(
          "email.list", "GET", "/api/email/list",
          {InQuery("category"), InQuery("before"), InQuery("limit", I), InHeader("account", kHeaderAccount)}),
      With(Drop("comms.status", "GET", "/api/comms/status"), Filter::kCommsStatus),
      Drop("whatsapp.avatar", "GET", "/api/whatsapp/avatar", {InHeader("jid", kHeaderChat).Req()}),
  };
  // The id is copied before the row is moved, as the move would take r.id along with the rest.
  // emplace keeps the first entry, so a second row with the same id would be ignored without
  // notice.
  std::map<std::string, Route> out;
  for (auto& r : rows) {
    std::string id = r.id;
    out.emplace(std::move(id), std::move(r));
  }
  // Marks the builders have no setter for are added here by id. operator[] would create an empty
  // Route for an id not in the list above, so each id has to be spelled exactly as in its row.
  out["agents.stop"].droplet_only = true;
  out["apps.stop"].droplet_only = true;
  out["apps.start"].droplet_only = true;
  out["comms.status"].older_server = "{}";
  out["whatsapp.avatar"].picture = true;
  // Both words are names of this row's own body parameters and have to change together with them.
  out["circle.relationship.update"].pair = {"sender_id", "receiver_id"};
  // The first word is the one tasks.update, tasks.delete and the `parent_task_id` of tasks.create
  // pass to Guard, so the two spellings must stay the same.
  out["tasks.list"].learn = {{"task", "task_id"}};
  out["tasks.create"].learn = {{"task", "task_id"}};
  return out;
}

// ---- Rows named by id alone -----------------------------------------------------------------------
// Their methods, paths and parameters are the cloud API's; until this build knows them a row is not
// sent at all, since a guessed request could write where it means to read, or miss the parameters a
// read needs. What is known of a row is kept in it: its path where that is known, and the id it takes
// where its kind is known (calls.peer takes a call's uuid, as its two siblings do in their path;
// standing.delete a standing order's number, as standing.set does; triggers.set a trigger's number).
std::map<std::string, Route> KnownOfUntold() {
  // The method is empty in all of these, and so is the path where it is not known. A row here is
  // used only when KnownRows has none with the same id, because the constructor asks that map
  // first; once a shape is known, the row belongs up there.
  std::vector<Route> rows = {
      Api("news.stories", "", "/api/news/stories"),
      Drop("finance.summary", "", "/api/finance/summary"),
      Api("calls.peer", "", "", {InPath("call_id", Kind::kUuid).Req()}),
      Api("standing.delete", "", "", {InPath("order_id", I).Req()}),
      Api("triggers.set", "", "", {InPath("trigger_id", I).Req()}),
  };
  std::map<std::string, Route> out;
  for (auto& r : rows) {
    std::string id = r.id;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}
Route Untold(const std::string& id, Host host, std::map<std::string, Route>& partial) {
  auto it = partial.find(id);
  Route r = it != partial.end() ? std::move(it->second) : Row(id, "", host, "");
  r.host = host;
  r.cls = host == Host::kDroplet ? Class::kA : Class::kPlain;
  // ServeAPI looks at this flag and leaves out the caller's path, query and body for such a row,
  // so its empty method and path are not paired with real values.
  r.known = false;
  return r;
}
// ---- end of the rows named by id alone ------------------------------------------------------------

// The three runs of droplet rows, first and last id of each.
constexpr std::pair<std::string_view, std::string_view> kDropletRuns[] = {
    {"finance.summary", "travel.archive"},
    {"spotify.status", "skills.set"},
    {"astro.sky", "whatsapp.avatar"},
};

// Built whole by the constructor. `index` and `refused_index` hold positions in `rows` and
// `refused`, so each vector must be complete and in its final order before its index is filled,
// and must not be reordered later.
struct Tables {
  std::vector<Route> rows;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::pair<std::string, std::string>> refused;
  std::unordered_map<std::string, std::size_t> refused_index;
  // std::less<> lets OwnRow search with a string_view directly; the two unordered maps have no
  // such lookup, so their callers build a std::string first.
  std::map<std::string, Route, std::less<>> own;
  // Anchored at both ends, so the whole id must fit: 1 to 128 letters, digits, dots, underscores,
  // colons or hyphens. "a1.b:2" matches, "a/b" and an empty id do not. The hyphen stands last in
  // the brackets so that it is a plain character and not a range.
  RE2 avatar_id{"^[A-Za-z0-9._:-]{1,128}$"};
  // Checks the form only: 36 characters in groups of 8, 4, 4, 4 and 12 hex digits, in either case.
  // The version and variant digits are not looked at.
  RE2 uuid{"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"};

  Tables() {
    // Both maps are working copies that the walk over kIDs empties row by row; what is left in
    // them at the end is discarded.
    auto known = KnownRows();
    auto partial = KnownOfUntold();
    // The two parameters whose lists are made at start, in place before the index.
    known["user_media.remember"].params = {InBody("items", Kind::kObjects)
                                               .Req()
                                               .Items(300, {{"tmdbId", Kind::kInt, true},
                                                            {"mediaType", Kind::kString, true},
                                                            {"loved", Kind::kBool, false}})};
    // This has to happen while the row is still in `known`, since the walk below moves it into
    // `rows`. Only `view` gets a word list; `id` is left as it was.
    for (auto& p : known["postbox.email"].params) {
      if (p.name == "view") p.one_of = {"full"};
    }
    // State of the walk: whether the current id lies in a droplet run, and the id that closes that
    // run.
    bool droplet = false;
    std::string_view run_end;
    for (const char* id : kIDs) {
      if (!droplet) {
        // A start is looked for only outside a run, so runs cannot nest or overlap. The comparison
        // is of text and not of pointers, because `first` is a string_view.
        for (const auto& [first, last] : kDropletRuns) {
          if (id == first) {
            droplet = true;
            run_end = last;
          }
        }
      }
      // The host is read after the check for a run's start and before the check for its end, so
      // both end ids belong to the run. With the second run, spotify.status switches it on,
      // skills.set is still kDroplet, and standing.list is kApi again. droplet.metrics follows the
      // last run's end and so is kApi, whatever its name suggests.
      Host host = droplet ? Host::kDroplet : Host::kApi;
      auto it = known.find(id);
      // A known row keeps the host that Api or Drop gave it; `host` reaches only the untold ones.
      // The two must therefore be kept in agreement by hand when a known row is added inside a
      // run. The row is moved out, so an id listed twice in kIDs would get an emptied row the
      // second time.
      rows.push_back(it != known.end() ? std::move(it->second) : Untold(id, host, partial));
      if (droplet && id == run_end) droplet = false;
    }
    // Filled after the walk, when no more rows are added. For a repeated id the first position
    // stays.
    for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
    // Pairs of id and reason; RefusedReason returns the second text as it is written here. No id
    // of this list is also in kIDs, so FindPublic gives null for each of them. Keep it that way
    // when an id moves from one list to the other, or it would be public and refused at once.
    refused = {
        {"channels.create", "N-INV-13: the phone creates channels"},
        {"channels.edit", "N-INV-13"},
        {"channels.delete", "N-INV-13"},
        {"channels.join", "N-INV-13"},
        {"channels.leave", "N-INV-13"},
        {"channels.remove_user", "N-INV-13"},
        {"channels.set_role", "N-INV-13"},
        {"channels.request_key", "N-INV-13: key redistribution is the phone's"},
        {"auth.channel_key.put", "N-INV-13: key re-wraps are the phone's"},
        {"auth.channel_key.get", "key material: the daemon's channels family"},
        {"channels.messages", "ciphertext: the daemon's channels family"},
        {"channels.conversation", "ciphertext: the daemon's channels family"},
        {"dm.conversation", "ciphertext: the daemon's dm family"},
        {"dm.sync.index", "ciphertext path: the daemon's dm family"},
        {"dm.sync.batch", "ciphertext: the daemon's dm family"},
        {"wiki.ops.post",
         "a Memory write: the daemon's wiki.ops.send queues it, with a Bless on it (N-INV-15)"},
        {"wiki.ops.status", "the daemon's wiki.ops.status"},
        {"wiki.ops.list", "the daemon's own read of its Memory ops, for the queue's chips"},
        {"wiki.ops.page", "the daemon's own raw read of a page, to name the one line an op points at"},
        {"wiki.page.put", "a whole-page write: the node sends line ops only (N-INV-15)"},
        {"wiki.page.create", "a whole-page write: the node sends line ops only (N-INV-15)"},
        {"mind.sync", "a Mind write needs a Bless: not a table row (contract gap, MEMORY_ROOM.md)"},
        {"agents.dismiss",
         "on the droplet a dismiss runs git worktree remove --force and git branch -D for a builder, losing "
         "uncommitted work: a deletion is a held Bless at the laptop, and a REST row has no hold witness: "
         "the phone clears an agent"},
        {"apps.destroy",
         "a deletion is a held Bless at the laptop, and a REST row has no hold witness: the phone destroys "
         "an app"},
        {"artifacts.delete",
         "a deletion is a held Bless at the laptop, and a REST row has no hold witness: the phone deletes an "
         "artifact"},
        {"agents.summarize", "a model call on the droplet (spoken summary): not the laptop's to start"},
        {"agents.summarize_event", "a model call on the droplet: not the laptop's to start"},
        {"agents.feedback",
         "steering is the daemon's agents.steer (the agent_feedback config frame), never a REST row"},
        {"media.upload_url", "sealed media: the daemon's media family"},
        {"media.sign_url", "sealed media: the daemon's media family"},
        {"whatsapp.send",
         "a typed WhatsApp message is the daemon's own comms.wa.send (N5): an unlocked key and wss, never an "
         "api.call row; not built until H-9 is his"},
        {"whatsapp.qr",
         "pairing is the daemon's comms.wa.pair, config frames over the wss link (N1); the pair page takes "
         "the atom's token in its address"},
        {"whatsapp.qr_png",
         "pairing is the daemon's comms.wa.pair (N1); the QR picture takes the atom's token in its address"},
        {"whatsapp.pair",
         "pairing is the daemon's comms.wa.pair (N1); the pair page takes the atom's token in its address"},
        {"whatsapp.messages", "the Mind's source (/api/whatsapp/messages): a second door to the same words"},
        {"whatsapp.media",
         "a thread's file, up to 25 MiB: this proxy holds an answer whole in memory, so a file needs a "
         "streaming door of its own (not built)"},
        {"postbox.retriage", "deletes mailbox rows and runs a model triage again: not the laptop's to start"},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) refused_index.emplace(refused[i].first, i);

    // Rows reached through OwnRow and not through FindPublic. An id may be refused above and still
    // have a row here: for wiki.ops.post, FindPublic gives null, RefusedReason gives its text and
    // OwnRow gives the POST row. Two rows share a path with a public one but carry no filter:
    // comms.state.read with comms.status, and wiki.ops.page with wiki.page.
    std::vector<Route> own_rows = {
        Drop("comms.state.read", "GET", "/api/comms/status"),
        Api("devices.list", "GET", "/api/keys/devices"),
        Api("devices.register", "POST", "/api/keys/devices",
            {InBody("device_id").Req(), InBody("kind").Req(), InBody("label"), InBody("platform")}),
        Api("devices.remove", "DELETE", "/api/keys/devices/{device_id}", {InPath("device_id").Req()}),
        Api("health.data", "GET", "/api/health-data",
            {InQuery("userId").Req(), InQuery("since"), InQuery("limit", I), InQuery("offset", I)}),
        Drop("wiki.ops.post", "POST", "/api/wiki/ops",
             {InBody("op_id").Req(), InBody("page_id").Req(), InBody("base_version", I).Req(),
              InBody("ops", Kind::kRaw).Req()}),
        Drop("wiki.ops.list", "GET", "/api/wiki/ops",
             {InQuery("after", I), InQuery("state"), InQuery("limit", I)}),
        Drop("wiki.ops.page", "GET", "/api/wiki/page", {InQuery("id").Req()}),
    };
    for (auto& r : own_rows) {
      std::string id = r.id;
      own.emplace(std::move(id), std::move(r));
    }
  }
};

// The static is built on the first call, and the language makes other threads wait until that is
// finished. It is const from then on, so lookups need no lock, and pointers into it hold until the
// program's statics are destroyed.
const Tables& T() {
  static const Tables t;
  return t;
}

}  // namespace

// Includes the rows with known = false, whose method is empty, so a reader has to look at `known`
// before using a row's method or path.
const std::vector<Route>& PublicTable() { return T().rows; }

// Null covers an id that is in no list, a refused one and one found only through OwnRow;
// RefusedReason tells the refused ones apart.
const Route* FindPublic(std::string_view id) {
  const auto& t = T();
  auto it = t.index.find(std::string(id));
  return it == t.index.end() ? nullptr : &t.rows[it->second];
}

const std::vector<std::pair<std::string, std::string>>& RefusedTable() { return T().refused; }

// nullopt means only that the id is not on the refused list: a public id and one nobody has heard
// of both give it. The view points into the static table, so it does not depend on the argument.
std::optional<std::string_view> RefusedReason(std::string_view id) {
  const auto& t = T();
  auto it = t.refused_index.find(std::string(id));
  if (it == t.refused_index.end()) return std::nullopt;
  return t.refused[it->second].second;
}

// Null when the id is not among the daemon's own rows, even if it is a public one:
// comms.state.read is found here, comms.status is not.
const Route* OwnRow(std::string_view id) {
  const auto& t = T();
  auto it = t.own.find(id);
  return it == t.own.end() ? nullptr : &it->second;
}

// Compares the whole key after lowering its case, so "AccessToken" and "TOKEN" are caught but
// "token_count" is not.
bool DroppedKey(std::string_view key) {
  std::string lower(key);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower == "accesstoken" || lower == "access_token" || lower == "token" || lower == "authorization";
}

// Both patterns are compiled once with the tables and shared; RE2 allows one const object to be
// used for matching from several threads.
const re2::RE2& AvatarIDPattern() { return T().avatar_id; }
const re2::RE2& UUIDPattern() { return T().uuid; }

// These are the three names the InHeader parameters in this table use, compared exactly and with
// case.
bool SentHeader(std::string_view name) {
  return name == kHeaderChat || name == kHeaderAccount || name == kHeaderQuery;
}

// rfind with position 0 tries the match at the start only, so this is a prefix test. The dot is
// part of each prefix: "news.pulse" passes, while "newsv2.today" does not, as its fifth character
// is a v.
bool WalkedRow(std::string_view id) {
  return id.rfind("news.", 0) == 0 || id.rfind("entertainment.", 0) == 0 || id.rfind("user_media.", 0) == 0;
}

}  // namespace quiv::restproxy
