#pragma once
// The page's HTTP client: requests limited to the URL scope, certificates and host names
// verified, redirects not followed (a redirect could lead out of the scope), any HTTP status
// answered as a value. Runs on the GTK main loop.

#include "shell/page/bridge.hpp"
#include "shell/page/scope.hpp"

#include <functional>
#include <memory>
#include <vector>

typedef struct _GTlsDatabase GTlsDatabase;

namespace sorvel::shell {

class HttpFacility {
 public:
  // `tls_database` replaces the system's trusted certificates (tests use their own CA).
  explicit HttpFacility(std::vector<HttpOrigin> scope, GTlsDatabase* tls_database = nullptr);
  // The scope asked anew for each request: it follows the configured service.
  using ScopeFn = std::function<std::vector<HttpOrigin>()>;
  explicit HttpFacility(ScopeFn scope, GTlsDatabase* tls_database = nullptr);
  ~HttpFacility();
  HttpFacility(const HttpFacility&) = delete;
  HttpFacility& operator=(const HttpFacility&) = delete;

  // args: {"method", "url", "headers": {name: value}, "body": string or null}. Call on the main
  // thread; `done` runs there too, exactly once.
  void send(const nlohmann::json& args, AnswerCallback done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::shell
