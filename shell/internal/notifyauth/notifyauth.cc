/*
 * Each call asks the server afresh and keeps no answer, so a later call can differ; a null client
 * counts as no server.
 */
#include "internal/notifyauth/notifyauth.h"

namespace quiv::notifyauth {

base::Result<notifier::Settings> Read(fdnotify::Client* client) {
  if (!client || !client->GetServerInformation()) return base::Fail(kErrNoCentre);
  return notifier::Settings{"authorized", "banner"};
}

base::Result<bool> Ask(fdnotify::Client* client) {
  if (!client || !client->GetServerInformation()) return base::Fail(kErrNoCentre);
  return true;
}

}  // namespace quiv::notifyauth
