#pragma once
// What the tray tells the streamer when the agent ended their session by itself (the window may
// be closed, so the tooltip alone would go unseen): a desktop notification on Linux, a balloon
// of the notification icon on Windows.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace sorvel::app {

inline constexpr const char* kSessionEndedTitle = "Sorvel Agent signed you out";
inline constexpr const char* kSessionEndedFallback =
    "Remote control has stopped. Sign in again in the settings.";

struct SessionEndedNotice {
  std::string title;
  std::string body;
};

// For a "session-ended" payload that announces an end ({"reason": text, "message": text}); none
// for the withdrawal ({"reason": null}) or anything else. The message is the agent's own text.
inline std::optional<SessionEndedNotice> session_ended_notice(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto reason = payload.find("reason");
  if (reason == payload.end() || !reason->is_string()) return std::nullopt;
  const auto message = payload.find("message");
  const bool usable = message != payload.end() && message->is_string() &&
                      !message->get_ref<const std::string&>().empty() &&
                      message->get_ref<const std::string&>().size() <= 200;
  return SessionEndedNotice{kSessionEndedTitle,
                            usable ? message->get<std::string>() : kSessionEndedFallback};
}

}  // namespace sorvel::app
