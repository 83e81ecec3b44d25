// The control API of the testcloud program ("control" service): script a route, read the request
// log, change the shared state, reset. For black-box tests that drive the cloud from outside.
#include "internal/base/encoding.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/dm_routes.h"
#include "testing/cloud/group_desk.h"
#include "testing/cloud/models.h"
#include "testing/cloud/phone.h"
#include "testing/cloud/pictures.h"
#include "testing/cloud/relay.h"
#include "testing/cloud/room_routes.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/social.h"
#include "testing/cloud/storage.h"

namespace quiv::testcloud {

namespace {

using nlohmann::json;

// Runs f over the request's JSON object, catching the JSON library's type errors at this edge.
HttpResponse WithBody(const HttpRequest& req, const std::function<HttpResponse(const json&)>& f) {
  // Handlers can read fields without checking their types: value() throws on a wrong one, such as
  // a string where a number is expected, and the caller gets a 400 with the library's text.
  // Nothing is rolled back, so what f changed before the throw stays changed. Other exceptions
  // pass through.
  auto in = JsonBody(req);
  if (in.refusal) return ControlBad("the body is not a JSON object");
  try {
    return f(in.body);
  } catch (const json::exception& e) {
    return ControlBad(e.what());
  }
}

}  // namespace

// Takes an object or null, which indexing turns into an object. An "ok" already in extra is
// overwritten.
HttpResponse ControlOk(json extra) {
  extra["ok"] = true;
  return HttpResponse::Json(200, extra);
}

HttpResponse ControlBad(const std::string& why) {
  return HttpResponse::Json(400, {{"ok", false}, {"error", why}});
}

// Strings are taken without their quotes and other values as their encoding, so ["a",{"b":1}]
// gives the lines a and {"b":1}. A missing key or a value that is not an array gives no lines.
std::vector<std::string> ControlLines(const json& in, const char* key) {
  std::vector<std::string> out;
  auto it = in.find(key);
  if (it == in.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// The handler gets just the parsed body. One that needs the shared state has to reach it through
// what it captured, as the State argument is dropped here.
void ControlRoute(Cloud& cloud, const char* path, std::function<HttpResponse(const json&)> f) {
  cloud.Route("control", "POST", path,
              [f = std::move(f)](const HttpRequest& req, State&) { return WithBody(req, f); });
}

void InstallControlRoutes(Cloud& cloud) {
  // The handlers run long after this function returns, so they capture this pointer by value, and
  // the cloud has to outlive them.
  Cloud* c = &cloud;
  cloud.Social().InstallControl();
  cloud.Groups().InstallControl();
  cloud.Relay().InstallControl();
  cloud.Companion().InstallControl();
  cloud.Models().InstallControl();
  // With the direct-message routes of both kinds, whose mute switch and message routes rooms share.
  InstallDMControl(cloud);
  InstallPictureControl(cloud);
  InstallRoomControl(cloud);
  InstallStorageControl(cloud);

  cloud.Route("control", "GET", "/addresses",
              [c](const HttpRequest&, State&) { return HttpResponse::Json(200, c->Addresses()); });

  // Answers with a bare array, without the "ok" wrapper. Both filters are exact matches and
  // combine. The control API's own calls are left out even when service=control is asked for, so a
  // test that polls the log does not see its polling.
  cloud.Route("control", "GET", "/log", [c](const HttpRequest& req, State&) {
    json out = json::array();
    std::string service = req.Query("service"), path = req.Query("path");
    for (const auto& e : c->Log()) {
      if (e.service == "control") continue;
      if (!service.empty() && e.service != service) continue;
      if (!path.empty() && e.path != path) continue;
      out.push_back(e.ToJson());
    }
    return HttpResponse::Json(200, out);
  });

  // The body is not read, so unlike the routes built on WithBody this one works without a JSON
  // object.
  cloud.Route("control", "POST", "/reset", [c](const HttpRequest&, State&) {
    c->Reset();
    return ControlOk();
  });

  cloud.Route("control", "POST", "/script", [c](const HttpRequest& req, State&) {
    return WithBody(req, [&](const json& in) {
      std::string service = Str(in, "service"), method = Str(in, "method"), path = Str(in, "path");
      if (service.empty() || path.empty()) return ControlBad("script needs service and path");
      // Without a method the script is registered under "*".
      if (method.empty()) method = "*";
      Scripted s;
      s.status = in.value("status", 200);
      // A string is used as it stands and any other value as its encoding, so text that is not
      // valid JSON can be scripted by giving it as a string. An explicit null becomes the four
      // letters null.
      if (auto b = in.find("body"); b != in.end())
        s.body = b->is_string() ? b->get<std::string>() : b->dump();
      // Header values that are not strings are encoded, so 5 becomes "5". A headers value that is
      // not an object is ignored.
      if (auto h = in.find("headers"); h != in.end() && h->is_object()) {
        for (auto& [k, v] : h->items())
          s.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
      s.delay = std::chrono::milliseconds(in.value("delay_ms", 0));
      // An unknown cut is refused before Script is called, so a mistyped value registers nothing.
      std::string cut = in.value("cut", "");
      if (cut == "before_answer") {
        s.cut = Scripted::Cut::kBeforeAnswer;
      } else if (cut == "mid_body") {
        s.cut = Scripted::Cut::kMidBody;
      } else if (!cut.empty()) {
        return ControlBad("cut is before_answer or mid_body");
      }
      // Left out, the count is one, so a test that needs a lasting answer has to say so.
      s.times = in.value("times", 1);
      s.pass_through = in.value("pass_through", false);
      c->Script(service, method, path, std::move(s));
      return ControlOk();
    });
  });

  cloud.Route("control", "POST", "/state/account", [c](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      // An existing id keeps every field the body does not give: a test swaps one field (a friend's
      // published key, say) without restating the account.
      Account a;
      a.id = Str(in, "id");
      // Without an id the lookup is skipped and the account starts from the defaults of the type;
      // AddAccount then supplies the id that is returned.
      if (!a.id.empty())
        state.With([&](Data& d) {
          if (auto it = d.accounts.find(a.id); it != d.accounts.end()) {
            a = it->second;
            a.id = it->first;  // an entry made by a peer's key alone carries no id of its own
          }
        });
      // Tells a missing key from an empty one: leaving out "email" keeps the old address, while
      // "email":"" clears it.
      auto text = [&](const char* key, std::string& field) {
        if (in.contains(key)) field = Str(in, key);
      };
      text("phone", a.phone);
      text("google_sub", a.google_sub);
      text("email", a.email);
      text("first_name", a.first_name);
      text("display_name", a.display_name);
      text("avatar", a.avatar);
      // Passing the current value as the default gives the same keep-if-absent rule for fields
      // that are not text.
      a.waitlisted = in.value("waitlisted", a.waitlisted);
      text("sanctuary_name", a.sanctuary_name);
      text("masked_email", a.masked_email);
      text("sign_public_key", a.sign_public_key_b64);
      text("keyring", a.keyring);
      a.amk_generation = in.value("amk_generation", a.amk_generation);
      text("encryption_key", a.encryption_key_b64);
      // Takes a string and ignores anything else, so null leaves the old blob in place.
      if (auto b = in.find("context_blob"); b != in.end() && b->is_string())
        a.context_blob = b->get<std::string>();
      a.context_version = in.value("context_version", a.context_version);
      a.encryption_key_version = in.value("encryption_key_version", a.encryption_key_version);
      // Unlike the fields above, this part is rebuilt whole. Sending just an ip turns active and
      // https back to false, so a test has to restate whatever it wants to keep.
      if (auto d = in.find("droplet"); d != in.end() && d->is_object()) {
        a.droplet.active = d->value("active", false);
        a.droplet.status = Str(*d, "status");
        a.droplet.ip = Str(*d, "ip");
        a.droplet.companion = Str(*d, "companion");
        a.droplet.https = d->value("https", false);
        a.droplet.node_host = Str(*d, "node_host");
      }
      // The account is moved away here, so the code below uses the returned id instead of a.id.
      std::string id = state.AddAccount(std::move(a));
      json out = {{"id", id}};
      // A token is issued on request alone, which lets a test change an account without adding a
      // session.
      if (in.value("session", false)) out["token"] = state.IssueSession(id, Str(in, "device_id"));
      (void)c;
      return ControlOk(out);
    });
  });

  cloud.Route("control", "POST", "/state/session", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      return ControlOk({{"token", state.IssueSession(Str(in, "user_id"), Str(in, "device_id"))}});
    });
  });

  // {"text":T}: what the speech proxy answers for every transcription from now on.
  cloud.Route("control", "POST", "/state/transcript", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      state.With([&](Data& d) { d.transcript = Str(in, "text"); });
      return ControlOk();
    });
  });

  // {"voice":V,"refuse":B}: whether the speech proxy refuses that voice id from now on.
  cloud.Route("control", "POST", "/speech/voice", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      std::string voice = Str(in, "voice");
      if (voice.empty()) return ControlBad("speech/voice needs a voice");
      state.With([&](Data& d) {
        // Leaving refuse out lifts the refusal. Repeating either form changes nothing further.
        if (in.value("refuse", false)) {
          d.refused_voices.insert(voice);
        } else {
          d.refused_voices.erase(voice);
        }
      });
      return ControlOk();
    });
  });

  // {"records":[...],"page":N}: the sealed health archive rows, as the phone filed them, and the most
  // rows one page of GET /api/health-data gives (100 when absent).
  cloud.Route("control", "POST", "/state/health", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      state.With([&](Data& d) {
        // Each call replaces both settings: posting just a page size also empties the records, and
        // posting just records puts the page size back to 100.
        d.health_records = in.contains("records") && in["records"].is_array() ? in["records"] : json::array();
        d.health_page = in.value("page", std::int64_t{100});
      });
      return ControlOk();
    });
  });

  // {"ttl_s":N}: session tokens from now on are JWT-shaped with an `exp` N seconds out; 0: opaque.
  cloud.Route("control", "POST", "/state/jwt-sessions", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      // The type of the default decides the type that is read, so the explicit 64-bit zero keeps
      // large values from being read as int. Leaving ttl_s out goes back to opaque tokens.
      state.With([&](Data& d) { d.jwt_session_ttl_s = in.value("ttl_s", std::int64_t{0}); });
      return ControlOk();
    });
  });

  // {"user_id":U,"devices":[{"device_id","kind","label","platform","created_at","last_seen_at",
  // "can_remove"}]}: more devices of the account, listed after those it has, in this order; a row
  // without a device_id is a phone known only by its push registration.
  cloud.Route("control", "POST", "/state/devices", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      const std::string uid = Str(in, "user_id");
      // Checked before the state is touched, so a request without a user or a list adds no rows.
      if (uid.empty() || !in.contains("devices") || !in["devices"].is_array())
        return ControlBad("state/devices needs a user_id and a list of devices");
      state.With([&](Data& d) {
        for (const json& row : in["devices"]) {
          std::string id = Str(row, "device_id");
          const bool push_only = id.empty();
          // The counter makes the invented key distinct within the table: with next_device at 7
          // the row is stored as "push:7" and takes seq 7, and the next row sees 8. The prefix
          // sets these keys apart from plain device ids.
          if (push_only) id = "push:" + std::to_string(d.next_device);
          Device& dev = d.devices[id];
          // A device_id already in the table is overwritten, not merged. The row loses its old
          // fields, passes to this user and gets a new place in the order.
          dev = Device{};
          dev.user_id = uid;
          dev.push_only = push_only;
          dev.kind = row.value("kind", std::string("laptop"));
          dev.label = Str(row, "label");
          dev.platform = Str(row, "platform");
          dev.created_at = Str(row, "created_at");
          dev.last_seen_at = Str(row, "last_seen_at");
          // Anything but a boolean leaves the default of the Device type.
          if (auto c = row.find("can_remove"); c != row.end() && c->is_boolean())
            dev.can_remove = c->get<bool>();
          dev.seq = d.next_device++;
        }
      });
      return ControlOk();
    });
  });

  // Answers ok without saying whether such a device existed; a test that needs to know has to look
  // at the device list.
  cloud.Route("control", "POST", "/state/remove-device", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      state.RemoveDevice(Str(in, "device_id"));
      return ControlOk();
    });
  });

  cloud.Route("control", "POST", "/state/expire-session", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      state.ExpireSession(Str(in, "token"));
      return ControlOk();
    });
  });

  cloud.Route("control", "POST", "/state/close-sanctuary", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      std::string id = Str(in, "user_id");
      // The lookup result leaves the lambda as a bool, so an unknown id can be answered with a
      // 400. The flag can be set here but not cleared.
      bool found = state.With([&](Data& d) {
        auto it = d.accounts.find(id);
        if (it == d.accounts.end()) return false;
        it->second.sanctuary_closed = true;
        return true;
      });
      return found ? ControlOk() : ControlBad("no such account");
    });
  });

  // The scripted phone: it reads the laptop's QR text ("qr") itself and answers with its own match
  // emoji. "amk" (base64) is sealed as the key envelope; "key_raw" (base64) is sealed as it is (bad
  // envelopes); "token" and "user_id" (raw JSON text, "42" or "\"42\"") make the session box, with
  // "v" (default 1). "sealed_raw" (base64) is deposited without sealing (not a sealed box).
  cloud.Route("control", "POST", "/phone/scan", [](const HttpRequest& req, State&) {
    // Reads the QR text and touches no state, so a test can compare the emoji before it approves.
    return WithBody(req, [&](const json& in) {
      auto scan = Phone::Read(Str(in, "qr"));
      if (!scan) return ControlBad(scan.error().Text());
      return ControlOk({{"head", scan->head}, {"id", scan->mailbox_id}, {"emoji", scan->emoji}});
    });
  });
  cloud.Route("control", "POST", "/phone/approve", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      auto scan = Phone::Read(Str(in, "qr"));
      if (!scan) return ControlBad(scan.error().Text());
      // Text that does not decode becomes an empty string, not an error, and is then sealed or
      // deposited like any other value.
      auto b64 = [&](const char* key) { return base::Base64StdDecode(Str(in, key)).value_or(""); };
      std::string key;
      // The three keys are tried in turn and the last one present wins: sealed_raw over key_raw
      // over amk. With none of them the key stays empty.
      if (in.contains("amk")) key = Phone::Seal(Phone::KeyEnvelope(b64("amk")), scan->public_key);
      if (in.contains("key_raw")) key = Phone::Seal(b64("key_raw"), scan->public_key);
      if (in.contains("sealed_raw")) key = b64("sealed_raw");
      Phone phone(state);
      // This kind of hand-off takes a key alone, so it returns before the session box is built and
      // token, user_id and key_later are ignored.
      if (scan->head == "ZVK-HANDOFF")
        return phone.DepositKeyOnly(*scan, key) ? ControlOk({{"emoji", scan->emoji}})
                                                : ControlBad("no such hand-off");
      std::string session;
      // The presence of token, not its content, decides whether a session box is made. It is
      // sealed to the public key read from the QR text.
      if (in.contains("token"))
        session = Phone::Seal(Phone::SessionText(Str(in, "token"), Str(in, "user_id"), in.value("v", 1)),
                              scan->public_key);
      // Three cases: a token with key_later approves with an empty key, even if one was given; no
      // token deposits the key alone, whatever key_later says; a token by itself approves with
      // session and key together. A test of a late key therefore calls twice, first with token and
      // key_later, then with the key and no token.
      const bool ok = in.value("key_later", false) && !session.empty() ? phone.ApproveAdd(*scan, session, "")
                      : session.empty()                                ? phone.DepositAddKey(*scan, key)
                                        : phone.ApproveAdd(*scan, session, key);
      return ok ? ControlOk({{"emoji", scan->emoji}}) : ControlBad("no such hand-off");
    });
  });

  // Works by hand-off id and passes the text on as it is. Unlike /phone/approve it does no sealing
  // or decoding, so the caller supplies the box ready-made.
  cloud.Route("control", "POST", "/state/deposit-handoff", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      return state.DepositHandoff(Str(in, "id"), Str(in, "sealed")) ? ControlOk()
                                                                    : ControlBad("no such hand-off");
    });
  });

  // The ready-made counterpart of an approval by the scripted phone: session and key arrive as
  // finished text.
  cloud.Route("control", "POST", "/state/approve-device-handoff", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      return state.ApproveDeviceHandoff(Str(in, "id"), Str(in, "session"), Str(in, "key"))
                 ? ControlOk()
                 : ControlBad("no such hand-off");
    });
  });

  // Delivers a key separately from the approval, again by id and without sealing.
  cloud.Route("control", "POST", "/state/deposit-device-key", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      return state.DepositDeviceKey(Str(in, "id"), Str(in, "key")) ? ControlOk()
                                                                   : ControlBad("no approved hand-off");
    });
  });

  cloud.Route("control", "POST", "/state/google", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      state.With([&](Data& d) {
        // Starts from the defaults of the type, not from the identity set before, so giving just
        // an email puts the name and the other fields back to their defaults.
        GoogleIdentity g;
        g.sub = in.value("sub", g.sub);
        g.email = in.value("email", g.email);
        g.name = in.value("name", g.name);
        g.given_name = in.value("given_name", g.given_name);
        g.family_name = in.value("family_name", g.family_name);
        g.picture = in.value("picture", g.picture);
        d.next_google = g;
        // Each call sets this too, so describing a new identity without deny also ends an earlier
        // denial.
        d.oauth_deny = in.value("deny", false);
      });
      return ControlOk();
    });
  });

  cloud.Route("control", "POST", "/state/otp-code", [](const HttpRequest& req, State& state) {
    return WithBody(req, [&](const json& in) {
      // A single code is kept in the shared data, so a second call replaces the first.
      state.With([&](Data& d) { d.otp_code = Str(in, "code"); });
      return ControlOk();
    });
  });
}

}  // namespace quiv::testcloud
