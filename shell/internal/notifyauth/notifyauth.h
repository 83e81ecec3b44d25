// Whether this app may post desktop notifications. A freedesktop desktop asks no permission: posting
// is allowed whenever a server owns the notification name, so reading the settings is asking the
// server who it is, and asking for permission is granted at once when one answers.
#pragma once

#include "internal/base/error.h"
#include "internal/fdnotify/fdnotify.h"
#include "internal/notifier/notifier.h"

namespace quiv::notifyauth {

inline const base::Error kErrNoCentre =
    base::Error::Sentinel("notifyauth: no native notification centre in this process");
inline const base::Error kErrNotInTime =
    base::Error::Sentinel("notifyauth: the prompt was not answered in time");

// ("authorized", "banner") while a server answers (within the client's 5 s), else kErrNoCentre.
base::Result<notifier::Settings> Read(fdnotify::Client* client);
// Granted without a prompt while a server answers, else kErrNoCentre.
base::Result<bool> Ask(fdnotify::Client* client);

// Both, as the router's reader and requester.
class Native final : public notifier::StatusReader, public notifier::Requester {
 public:
  explicit Native(fdnotify::Client* client) : client_(client) {}
  base::Result<notifier::Settings> Read() override { return notifyauth::Read(client_); }
  base::Result<bool> RequestAuthorization() override { return notifyauth::Ask(client_); }

 private:
  fdnotify::Client* client_;
};

}  // namespace quiv::notifyauth
