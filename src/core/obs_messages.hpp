#pragma once
// Parts of obs-websocket's messages that both links write themselves.

#include "core/codes.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace sorvel {

// The requestStatus of a request the agent answers itself instead of OBS, written as OBS
// writes a failed one: {"code":…,"comment":…,"result":false}.
inline nlohmann::json request_failure(RequestStatus status, std::string_view comment) {
  return {{"code", code(status)}, {"comment", comment}, {"result", false}};
}

}  // namespace sorvel
