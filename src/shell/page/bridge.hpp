#pragma once
// The page's side of the bridge, independent of the web view: how messages are read and
// answers written (docs/bridge.md).

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <variant>

namespace sorvel::shell {

// One answer to the page: a value, or an error text passed on unchanged.
// Values keep their key order (the settings object is not in ascending order); values built
// from a nlohmann::json come in ascending order.
using JsonValue = nlohmann::ordered_json;

struct Answer {
  bool ok = true;
  JsonValue value;  // the value, or the error text as a JSON string

  static Answer success(JsonValue v = nullptr) { return {true, std::move(v)}; }
  static Answer failure(std::string text) { return {false, std::move(text)}; }

  // {"ok":…} or {"error":"…"}, compact; invalid UTF-8 is replaced rather than thrown on.
  std::string to_json() const;
};

using AnswerCallback = std::function<void(Answer)>;

struct InvokeMessage {
  std::string cmd;
  nlohmann::json args;  // always an object
};
struct ShellMessage {
  std::string op;
  nlohmann::json args;  // always an object
};
struct BadMessage {
  std::string error;
};
using PageMessage = std::variant<InvokeMessage, ShellMessage, BadMessage>;

// Reads one message from its JSON text.
PageMessage parse_page_message(const std::string& json_text);

// The script that hands one event to the page's global dispatcher.
std::string event_script(const std::string& name, const JsonValue& payload);

}  // namespace sorvel::shell
