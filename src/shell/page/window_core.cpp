/*
 * Routes the page's messages and the agent's events between the attached pages, one AgentLink and
 * one ShellFacilities. handle_message parses a message and passes it either to the agent or, once
 * the permission table allows it, to run_shell_operation; the answer travels back through `post_`.
 * Events take the other way: publish stores the states in `last_state_` and hands the event to the
 * pages whose set in `listened_` holds its name. A page that starts to listen late is served from
 * that same cache.
 */
#include "shell/page/window_core.hpp"

#include "shell/page/permissions.hpp"
#include "shell/page/scope.hpp"
#include "sorvel/identity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

namespace sorvel::shell {
namespace {

bool is_replayed(const std::string& name) {
  return std::find(std::begin(kReplayedEvents), std::end(kReplayedEvents), name) !=
         std::end(kReplayedEvents);
}

std::optional<std::string> read_string(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A state as it stands now: the seconds left of a wait announced `elapsed` ago.
JsonValue aged(JsonValue payload, std::chrono::steady_clock::duration elapsed) {
  // A payload that is not an object, or has no numeric wait, comes back as it is. The payload is a
  // copy, so the cache keeps the announced value and later reads subtract from that: 30 seconds
  // announced 12.4 seconds ago give 17.6, rounded up to 18; after 40 seconds the result is 0, not
  // negative.
  auto it = payload.is_object() ? payload.find("retryInSeconds") : payload.end();
  if (it == payload.end() || !it->is_number()) return payload;
  const double left = it->get<double>() - std::chrono::duration<double>(elapsed).count();
  *it = left > 0 ? static_cast<std::int64_t>(std::ceil(left)) : 0;
  return payload;
}

}  // namespace

// The time is replaced along with the payload, so a repeated wait counts from its latest
// announcement. The steady clock keeps the count right when the system time is changed.
void StateCache::keep(const std::string& name, const JsonValue& payload) {
  if (is_replayed(name))
    states_.insert_or_assign(name, State{payload, std::chrono::steady_clock::now()});
}

std::optional<JsonValue> StateCache::latest(const std::string& name) const {
  auto it = states_.find(name);
  if (it == states_.end()) return std::nullopt;
  return aged(it->second.payload, std::chrono::steady_clock::now() - it->second.seen);
}

std::vector<std::pair<std::string, JsonValue>> StateCache::all() const {
  std::vector<std::pair<std::string, JsonValue>> states;
  for (auto name : kReplayedEvents)
    if (auto payload = latest(std::string(name))) states.emplace_back(name, std::move(*payload));
  return states;
}

namespace {

Answer from_result(const Result<void>& done) {
  return done ? Answer::success() : Answer::failure(done.error());
}

}  // namespace

WindowCore::WindowCore(AgentLink& agent, ShellFacilities& facilities, Post post, std::string label)
    : agent_(&agent), facilities_(&facilities), post_(std::move(post)), label_(std::move(label)) {}

void WindowCore::attach(PageTransport& page) {
  listened_.try_emplace(&page);
}

void WindowCore::detach(PageTransport& page) {
  // publish calls through these pointers, so a page has to be detached before its transport is
  // destroyed, and not from inside deliver_event, while the loop there still stands on its entry.
  listened_.erase(&page);
}

void WindowCore::forget_listeners(PageTransport& page) {
  if (auto it = listened_.find(&page); it != listened_.end()) it->second.clear();
}

void WindowCore::handle_message(PageTransport& page, const std::string& json_text,
                                AnswerCallback done) {
  // Answers reach the page on the core's thread, whichever thread produced them.
  AnswerCallback answer = [post = post_, done = std::move(done)](Answer a) mutable {
    // `done` is moved on, so an answer can be given only once. `post_` was copied, so a late
    // answer does not need the core.
    post([done = std::move(done), a = std::move(a)]() mutable { done(std::move(a)); });
  };
  auto message = parse_page_message(json_text);
  if (auto* bad = std::get_if<BadMessage>(&message)) return answer(Answer::failure(bad->error));
  if (auto* shell = std::get_if<ShellMessage>(&message)) {
    if (!is_operation_allowed(label_, shell->op))
      return answer(Answer::failure("not allowed: " + shell->op));
    return run_shell_operation(page, shell->op, shell->args, std::move(answer));
  }
  auto& invoke = std::get<InvokeMessage>(message);
  agent_->invoke(invoke.cmd, invoke.args, std::move(answer));
}

void WindowCore::publish(const std::string& name, const JsonValue& payload) {
  last_state_.keep(name, payload);
  for (auto& [page, events] : listened_)
    if (events.count(name)) page->deliver_event(name, payload);
}

void WindowCore::post_event(std::string name, JsonValue payload) {
  post_([this, name = std::move(name), payload = std::move(payload)] { publish(name, payload); });
}

void WindowCore::run_shell_operation(PageTransport& page, const std::string& op,
                                     const nlohmann::json& args, AnswerCallback done) {
  if (op == "listen" || op == "unlisten") {
    auto event = read_string(args, "event");
    if (!event) return done(Answer::failure("invalid argument event: expected a string"));
    auto& events = listened_[&page];
    // insert reports false for an event already listened to, so a repeated listen is answered
    // without a second replay.
    const bool starts = op == "listen" && events.insert(*event).second;
    if (op == "unlisten") events.erase(*event);
    done(Answer::success());
    if (!starts) return;
    // `done` has only queued the answer, so the state handed over here still goes to the page
    // first.
    if (auto last = last_state_.latest(*event)) page.deliver_event(*event, *last);
    return;
  }
  if (op == "http") return facilities_->http(args, std::move(done));
  if (op == "platform") return done(Answer::success(facilities_->platform()));
  if (op == "version") return done(Answer::success(std::string(identity::kVersion)));
  if (op == "open_link") {
    auto url = read_string(args, "url");
    if (!url) return done(Answer::failure("invalid argument url: expected a string"));
    if (!is_openable_link(*url)) return done(Answer::failure("not allowed to open: " + *url));
    return done(from_result(facilities_->open_link(*url)));
  }
  if (op == "start_dragging" || op == "toggle_maximize")
    return page.run_window_operation(op, std::move(done));
  if (op == "autostart_enable") return done(from_result(facilities_->autostart_enable()));
  if (op == "autostart_disable") return done(from_result(facilities_->autostart_disable()));
  if (op == "autostart_is_enabled")
    return done(Answer::success(facilities_->autostart_is_enabled()));
  // Reached by an operation that the table allows but no branch above handles.
  done(Answer::failure("not allowed: " + op));
}

}  // namespace sorvel::shell
