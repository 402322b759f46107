#pragma once
// One agent command, as the page sends it, waited for with a bound.

#include "app/agent.hpp"
#include "support/async_test.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace sorvel::test {

// The answer as "ok <json>" or "error <text>"; "no answer" when none came within the bound.
inline std::string call(app::Agent& agent, std::string_view name,
                        nlohmann::json args = nlohmann::json::object(),
                        std::chrono::steady_clock::duration bound = kBound) {
  // Shared with the callback: an answer that comes after the bound must not find it gone.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  agent.invoke(name, std::move(args), [answer](app::CommandResult r) {
    answer->set_value(r.error ? "error " + *r.error : "ok " + r.value.dump());
  });
  if (future.wait_for(bound) != std::future_status::ready) return "no answer";
  return future.get();
}

}  // namespace sorvel::test
