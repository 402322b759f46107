#pragma once
// The lines between the agent and its window process (`sorvel-agent-window`), one JSON object a
// line over the socket pair, named once for both sides.
//
// From the window:  {"id","cmd","args"}  a page's agent command
//                   {"log"}              a line for the agent's log
//                   {"closed": true}     the window is closing
// To the window:    {"id","ok"|"error"}  the command's answer
//                   {"event","payload"}  an agent event for the page
//                   {"serviceUrl"}       the page's HTTP scope
//                   {"trayHost"}         whether a tray host shows the icon
//                   {"logLevel"}         "debug" for the agent's debug level
//                   {"op"}               "show", "minimize", or "resize" with "width", "height"

#include <string>
#include <string_view>

namespace sorvel::shell::window_msg {

inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kCmd = "cmd";
inline constexpr std::string_view kArgs = "args";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kPayload = "payload";
inline constexpr std::string_view kServiceUrl = "serviceUrl";
inline constexpr std::string_view kTrayHost = "trayHost";
inline constexpr std::string_view kLogLevel = "logLevel";
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kWidth = "width";
inline constexpr std::string_view kHeight = "height";

// The values of kOp, and of kLogLevel.
inline constexpr std::string_view kShow = "show";
inline constexpr std::string_view kMinimize = "minimize";
inline constexpr std::string_view kResize = "resize";
inline constexpr std::string_view kDebug = "debug";

// {"event":…,"payload":…} from texts already in JSON: an ordered payload keeps its key order.
inline std::string event_line(std::string_view name_json, std::string_view payload_json) {
  std::string line = "{\"";
  line.append(kEvent).append("\":").append(name_json);
  line.append(",\"").append(kPayload).append("\":").append(payload_json).append("}");
  return line;
}

// {"id":…,"ok":…} or {"id":…,"error":…} from texts already in JSON.
inline std::string answer_line(std::string_view id_json, bool ok, std::string_view value_json) {
  std::string line = "{\"";
  line.append(kId).append("\":").append(id_json);
  line.append(",\"").append(ok ? kOk : kError).append("\":").append(value_json).append("}");
  return line;
}

}  // namespace sorvel::shell::window_msg
