// The freedesktop notification client (org.freedesktop.Notifications over sd-bus) and the poster
// the notification router posts through. The server's uint32 ids are kept apart from the router's
// notify ids: a repost under the same notify id replaces the shown notice, and an ActionInvoked
// counts only for a notice we posted, an action we offered it, and a signal from the name's owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/notifier/notifier.h"

namespace quiv::fdnotify {

using Logf = std::function<void(std::string_view)>;

struct ServerInfo {
  std::string name, vendor, version, spec_version;
};

class Client {
 public:
  struct Config {
    std::string address;  // a D-Bus address; empty: the session bus
    std::string app_name = "Quivlets";
    // The app's desktop entry, named in every notice's hints so the desktop shows its icon and name.
    std::string desktop_entry;
    // Every answer of the user, on the client's own loop.
    std::function<void(const notifier::Response&)> on_response;
    Logf logf;
  };
  static base::Result<std::unique_ptr<Client>> Open(Config c);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A typed reply field on a notice, where the server offers one ("inline-reply").
  struct Reply {
    std::string placeholder;
    std::string button;
  };
  // Posts (or replaces) the notice `notify_id`; actions are (id, label) pairs, "default" the body.
  // `data` stays here and comes back with the answer: nothing of it goes over the bus.
  base::Result<std::uint32_t> Notify(const std::string& notify_id, const std::string& title,
                                     const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& actions,
                                     const notifier::Data& data,
                                     const std::optional<Reply>& reply = std::nullopt);
  base::Status CloseNotification(const std::string& notify_id);
  base::Result<std::vector<std::string>> GetCapabilities();
  base::Result<ServerInfo> GetServerInformation();
  // Whether the server interprets the body as markup (its text is then escaped).
  bool BodyMarkup();
  // Whether the server takes a typed reply on a notice (the "inline-reply" capability).
  bool InlineReply();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// &, < and > as entities.
std::string EscapeMarkup(std::string_view s);

// The longest typed reply passed on; a longer one is cut at a character boundary.
inline constexpr size_t kMaxReply = 16384;
// `s` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string_view s, size_t max);

// The router's poster over a Client: categories become action sets kept here.
class Poster final : public notifier::Poster, public notifier::ReplyPoster, public notifier::Remover {
 public:
  explicit Poster(Client* client) : client_(client) {}
  base::Result<bool> Authorized() override;
  base::Status Post(const std::string& id, const std::string& title, const std::string& body,
                    const std::string& category, const notifier::Data& data) override;
  base::Status Register(const std::string& category, const std::vector<notifier::Action>& actions) override;
  base::Status RegisterWithReply(const std::string& category, const std::vector<notifier::Action>& actions,
                                 const std::string& placeholder, const std::string& button) override;
  base::Status RemoveDelivered(const std::string& id) override;
  // Whether the category was registered with a typed reply field (the server offers one).
  bool HasReply(const std::string& category);

 private:
  struct Category {
    std::vector<notifier::Action> actions;
    std::optional<Client::Reply> reply;
  };
  Client* client_;
  std::mutex mu_;
  std::map<std::string, Category> categories_;
};

}  // namespace quiv::fdnotify
