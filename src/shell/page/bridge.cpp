/*
 * Translates between JSON text and the shell's message types: page messages become one of three
 * variants, and answers and events become compact text. Malformed input comes back as a variant
 * with an error text, so callers handle it like any other message.
 */
#include "shell/page/bridge.hpp"

#include "core/json_text.hpp"

namespace sorvel::shell {

namespace {
std::string dump(const JsonValue& j) {
  return compact_json(j);
}
}  // namespace

std::string Answer::to_json() const {
  JsonValue out = JsonValue::object();
  out[ok ? "ok" : "error"] = value;
  return dump(out);
}

PageMessage parse_page_message(const std::string& json_text) {
  // With exceptions off, unparsable text gives a discarded value, which the object check below
  // refuses.
  auto message = nlohmann::json::parse(json_text, nullptr, false);
  if (!message.is_object()) return BadMessage{"invalid message"};
  auto args = nlohmann::json::object();
  // Missing and null args both leave the empty object in place.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) return BadMessage{"invalid message: args must be an object"};
    args = *it;
  }
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return BadMessage{"invalid message"};
  if (*kind == "invoke") {
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return BadMessage{"invalid message"};
    return InvokeMessage{cmd->get<std::string>(), std::move(args)};
  }
  if (*kind == "shell") {
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) return BadMessage{"invalid message"};
    return ShellMessage{op->get<std::string>(), std::move(args)};
  }
  return BadMessage{"invalid message"};
}

// The generated script does nothing while the page has not defined its dispatcher.
std::string event_script(const std::string& name, const JsonValue& payload) {
  // JSON texts are valid JavaScript expressions, so both go in as they are.
  return "window.__sorvelEvent && window.__sorvelEvent(" + dump(JsonValue(name)) + ", " +
         dump(payload) + ");";
}

}  // namespace sorvel::shell
