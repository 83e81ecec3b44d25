#include "internal/secrets/secret_service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// libsecret's headers are C; the unstable-API guard is not needed for what is used here.
#include <libsecret/secret.h>

namespace quiv::secrets {

namespace {

// Items are matched by their two attributes alone, so items made by other tools with the same
// attributes are the same items.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "com.quivlets.node.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// ---- A Secret Service proxy that never prompts ---------------------------------------------------------

GQuark NoPromptQuark() { return g_quark_from_static_string("quiv-secrets-no-prompt"); }

GVariant* RefusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, NoPromptQuark(), 1, "the keyring asked for a prompt, which is never shown");
  return nullptr;
}

void RefusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, reinterpret_cast<gpointer>(&RefusePromptAsync),
                          NoPromptQuark(), 1, "the keyring asked for a prompt, which is never shown");
}

GVariant* RefusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void NoPromptClassInit(gpointer klass, gpointer) {
  auto* k = static_cast<SecretServiceClass*>(klass);
  k->prompt_sync = RefusePromptSync;
  k->prompt_async = RefusePromptAsync;
  k->prompt_finish = RefusePromptFinish;
}

GType NoPromptServiceType() {
  static const GType type = [] {
    GTypeQuery q;
    g_type_query(SECRET_TYPE_SERVICE, &q);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "QuivNoPromptSecretService", q.class_size,
                                         NoPromptClassInit, q.instance_size, nullptr, GTypeFlags(0));
  }();
  return type;
}

// ---- Small owners of GLib references ---------------------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct ErrorBox {
  GError* err = nullptr;
  ~ErrorBox() {
    if (err) g_error_free(err);
  }
  std::string Text(std::string_view what) const {
    return fmt::format("{}: {}", what, err && err->message ? err->message : "failed");
  }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// ---- One operation ------------------------------------------------------------------------------------

// kNoAnswer: the keyring did not answer in time, now or in an earlier call still out.
enum class Outcome { kOk, kNotFound, kFailed, kNoAnswer };

struct Answer {
  Outcome outcome = Outcome::kFailed;
  std::string cause;  // for kFailed; never holds a secret
  SecretBytes value;  // for a successful Get
};

enum class Op { kGet, kSet, kDelete };

// The connection, the proxy and the default collection of one operation.
struct Session {
  GRef<GDBusConnection> conn;
  GRef<SecretService> service;
  GRef<SecretCollection> collection;

  ~Session() {
    collection.reset();
    service.reset();
  }
};

bool OpenSession(GCancellable* cancel, Session& s, std::string& cause) {
  ErrorBox e;
  // The library's proxy always rides the process's shared session-bus connection. GLib ends the
  // whole process when that connection closes, unless told otherwise: a restarted bus must cost the
  // daemon its keyring for a moment, not its life.
  s.conn.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &e.err));
  if (!s.conn) {
    cause = e.Text("connect to the session bus");
    return false;
  }
  g_dbus_connection_set_exit_on_close(s.conn.get(), FALSE);

  // A proxy of our own type (never the library's shared one), so its prompt hooks are ours.
  s.service.reset(static_cast<SecretService*>(
      g_initable_new(NoPromptServiceType(), cancel, &e.err, "flags", SECRET_SERVICE_OPEN_SESSION, nullptr)));
  if (!s.service) {
    cause = e.Text("open the secret service");
    return false;
  }
  s.collection.reset(
      secret_collection_for_alias_sync(s.service.get(), "default", SECRET_COLLECTION_NONE, cancel, &e.err));
  if (!s.collection) {
    cause = e.err ? e.Text("find the default keyring") : "the keyring has no default collection";
    return false;
  }
  if (secret_collection_get_locked(s.collection.get())) {
    cause = "the default keyring is locked";
    return false;
  }
  return true;
}

Answer Run(Op op, const std::string& service, const std::string& name, const SecretBytes& value,
           GCancellable* cancel) {
  Answer a;
  Session s;
  if (!OpenSession(cancel, s, a.cause)) return a;

  Attributes attrs(service, name);
  ErrorBox e;
  ItemList found;
  auto flags =
      SecretSearchFlags(op == Op::kGet ? SECRET_SEARCH_LOAD_SECRETS
                                       : (op == Op::kDelete ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE));
  found.items =
      secret_collection_search_sync(s.collection.get(), Schema(), attrs.table, flags, cancel, &e.err);
  if (e.err) {
    a.cause = e.Text("search the keyring");
    return a;
  }

  switch (op) {
    case Op::kGet: {
      if (!found.items) {
        a.outcome = Outcome::kNotFound;
        return a;
      }
      auto* item = static_cast<SecretItem*>(found.items->data);
      if (secret_item_get_locked(item)) {
        a.cause = "the item is locked";
        return a;
      }
      SecretValue* secret = secret_item_get_secret(item);
      if (!secret) {
        if (!secret_item_load_secret_sync(item, cancel, &e.err)) {
          a.cause = e.Text("read the item");
          return a;
        }
        secret = secret_item_get_secret(item);
      }
      if (!secret) {
        a.cause = "the item has no readable secret";
        return a;
      }
      gsize len = 0;
      const gchar* bytes = secret_value_get(secret, &len);
      a.value = SecretBytes(std::string_view(bytes ? bytes : "", bytes ? len : 0));
      secret_value_unref(secret);  // libsecret keeps the bytes in memory it wipes itself
      a.outcome = Outcome::kOk;
      return a;
    }
    case Op::kSet: {
      SecretValue* secret = secret_value_new(value.empty() ? "" : value.data(), gssize(value.size()),
                                             "application/octet-stream");
      gboolean ok;
      if (found.items) {
        ok = secret_item_set_secret_sync(static_cast<SecretItem*>(found.items->data), secret, cancel, &e.err);
      } else {
        std::string label = service + " " + name;
        GRef<SecretItem> made(secret_item_create_sync(s.collection.get(), Schema(), attrs.table,
                                                      label.c_str(), secret, SECRET_ITEM_CREATE_NONE, cancel,
                                                      &e.err));
        ok = made != nullptr;
      }
      secret_value_unref(secret);
      if (!ok) {
        a.cause = e.Text("write the item");
        return a;
      }
      a.outcome = Outcome::kOk;
      return a;
    }
    case Op::kDelete: {
      for (GList* l = found.items; l; l = l->next) {
        if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), cancel, &e.err)) {
          a.cause = e.Text("delete the item");
          return a;
        }
      }
      a.outcome = Outcome::kOk;
      return a;
    }
  }
  return a;
}

// ---- The bound ----------------------------------------------------------------------------------------

// What the caller and the worker share; the worker may outlive a caller that gave up on it.
struct Job {
  std::mutex mu;
  Answer answer;
  GCancellable* cancel = g_cancellable_new();
  std::string service, name;
  SecretBytes value;
  ~Job() { g_object_unref(cancel); }
};

// Whether a session bus can be found the way GLib looks for one, short of launching one on demand
// (which it would try, through X11, when neither is set).
bool HasSessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode)) return true;
  }
  return false;
}

Answer Bounded(const SecretServiceOptions& opts, Op op, std::string_view name, std::string_view value) {
  if (!HasSessionBus()) return Answer{Outcome::kFailed, "no session bus", {}};
  auto job = std::make_shared<Job>();
  job->service = opts.service;
  job->name = std::string(name);
  job->value = SecretBytes(value);
  Latch::Attempt attempt;
  attempt.run = [job, op] {
    // Not cancelled when its caller gives up: only its answer tells that the keyring is back.
    Answer a = Run(op, job->service, job->name, job->value, job->cancel);
    std::lock_guard lock(job->mu);
    job->value.Clear();
    job->answer = std::move(a);
  };
  attempt.dropped = [job] {
    std::lock_guard lock(job->mu);
    job->value.Clear();
    job->answer = Answer{Outcome::kFailed, "the keyring's worker is shutting down", {}};
  };
  attempt.cancel = [job] { g_cancellable_cancel(job->cancel); };
  attempt.late = [job, on_late = opts.on_late] {
    std::lock_guard lock(job->mu);
    job->answer.value.Wipe();
    if (on_late) on_late(job->answer.value.view());
    job->answer.value.Clear();
  };
  switch (opts.latch->Run(*opts.clock, *opts.executor, opts.timeout, std::move(attempt))) {
    case Latch::Waited::kAnswered: {
      std::lock_guard lock(job->mu);
      return std::move(job->answer);
    }
    case Latch::Waited::kTimedOut:
      return Answer{Outcome::kNoAnswer,
                    fmt::format("the keyring did not answer within {} ms", opts.timeout.count()),
                    {}};
    case Latch::Waited::kHung:
      return Answer{Outcome::kNoAnswer, "the keyring has not answered an earlier call yet", {}};
    case Latch::Waited::kClosed:
      break;
  }
  return Answer{Outcome::kFailed, "the keyring's calls are closed: the daemon is stopping", {}};
}

base::Error Failure(Answer& a) {
  base::Error err = UnavailableError(std::move(a.cause));
  return a.outcome == Outcome::kNoAnswer ? err.Mark(kErrNoAnswer) : err;
}

}  // namespace

SecretServiceStore::SecretServiceStore(SecretServiceOptions opts) : opts_(std::move(opts)) {
  if (!opts_.executor) opts_.executor = clock::DefaultExecutor();
  if (!opts_.clock) opts_.clock = clock::Real();
  if (!opts_.latch) opts_.latch = ProcessLatch();
}

base::Result<SecretBytes> SecretServiceStore::Get(std::string_view name) {
  Answer a = Bounded(opts_, Op::kGet, name, {});
  switch (a.outcome) {
    case Outcome::kOk:
      return std::move(a.value);
    case Outcome::kNotFound:
      return base::Fail(kErrNotFound);
    default:
      return base::Fail(Failure(a));
  }
}

base::Status SecretServiceStore::Set(std::string_view name, std::string_view value) {
  Answer a = Bounded(opts_, Op::kSet, name, value);
  if (a.outcome == Outcome::kOk) return {};
  return base::Fail(Failure(a));
}

base::Status SecretServiceStore::Delete(std::string_view name) {
  Answer a = Bounded(opts_, Op::kDelete, name, {});
  if (a.outcome == Outcome::kOk) return {};
  return base::Fail(Failure(a));
}

}  // namespace quiv::secrets
