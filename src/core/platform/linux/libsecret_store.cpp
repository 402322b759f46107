// The credential store on Linux: the Secret Service through libsecret. Entries carry the
// attributes service=com.sorvel.agent and account=<the field's JSON key>, so
// `secret-tool lookup service com.sorvel.agent account accessToken` finds the access token.
// The calls are synchronous D-Bus round trips: callers keep them off the GTK thread.

#include "core/platform.hpp"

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

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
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
