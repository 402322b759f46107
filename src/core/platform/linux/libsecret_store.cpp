// The credential store on Linux: the Secret Service through libsecret. Entries carry the
// attributes service=com.sorvel.agent and account=<the field's JSON key>, so
// `secret-tool lookup service com.sorvel.agent account accessToken` finds the access token.
// The calls are synchronous D-Bus round trips: callers keep them off the GTK thread.

#include "core/platform.hpp"
#include "core/settings_store.hpp"

#include <libsecret/secret.h>

namespace sorvel::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "com.sorvel.agent.Credential";
    // Match on the attributes alone, so entries stored by other tools are found too.
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Errors that say no Secret Service can be reached at all (none installed or started, or no
// session bus), as against one that failed or refused this call.
bool no_secret_service(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  // No session bus to connect to.
  return error->domain == G_IO_ERROR &&
         (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED);
}

// The store's text, or kNoKeyring when there is no store (its text then only reaches the log,
// once: it is D-Bus talk, not words for the user).
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  const bool missing = error && no_secret_service(error);
  if (error) g_error_free(error);
  if (!missing) return text;
  report_credential_store_unavailable(text);
  return std::string(kNoKeyring);
}

class LibsecretStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view account) override {
    const std::string acc(account), service(kAppId);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                service.c_str(), "account", acc.c_str(), nullptr);
    if (error) return CredentialRead::failed(take_error(error));
    if (!secret) return CredentialRead::missing();
    std::string value(secret);
    secret_password_free(secret);
    return CredentialRead::found(std::move(value));
  }

  std::optional<std::string> write(std::string_view account, std::string_view secret) override {
    const std::string acc(account), service(kAppId), value(secret);
    const std::string label = "Sorvel Agent " + acc;
    GError* error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &error, "service", service.c_str(), "account", acc.c_str(),
                               nullptr);
    if (error) return take_error(error);
    return std::nullopt;
  }

  std::optional<std::string> remove(std::string_view account) override {
    const std::string acc(account), service(kAppId);
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               acc.c_str(), nullptr);
    if (error) return take_error(error);
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<LibsecretStore>();
}

}  // namespace sorvel::platform
