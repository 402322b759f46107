/*
 * Decides for each request from the relay whether it goes on to OBS, and brings the answers back
 * under the service's own correlation ids. A request meets the pause, the user's limits, the hold
 * while OBS switches and the check for an OBS link, in that order; the first that objects ends it.
 * One that passes waits under a numbered ticket until deliver or unanswered takes it out. The
 * pause and the choices are atomics; the log, the switch and the waiting requests have no lock and
 * rely on the link strand.
 */
#include "relay_client/remote_control.hpp"

#include "core/json_text.hpp"

#include <charconv>

namespace sorvel {

using nlohmann::json;

namespace {

// The profile takes the two low bits, so its values must stay within 0 to 3. A profile of value 1
// with only the files protected packs to 1 + 8 = 9.
std::uint32_t pack(const RemoteChoices& c) {
  return static_cast<std::uint32_t>(c.profile) | (c.protect_stream_key ? 4u : 0u) |
         (c.protect_files ? 8u : 0u) | (c.protect_captures ? 16u : 0u);
}

// Must mirror pack bit for bit: 9 gives back profile 1 (9 & 3) and protect_files (9 & 8), with the
// other two off.
RemoteChoices unpack(std::uint32_t bits) {
  RemoteChoices c;
  c.profile = static_cast<Profile>(bits & 3u);
  c.protect_stream_key = (bits & 4u) != 0;
  c.protect_files = (bits & 8u) != 0;
  c.protect_captures = (bits & 16u) != 0;
  return c;
}

}  // namespace

RemoteControl::RemoteControl(std::shared_ptr<LinkJunction> relay_side,
                             std::shared_ptr<LinkJunction> obs_side,
                             std::shared_ptr<EventEmitter> events, RemoteChoices choices,
                             Options options)
    : relay_side_(std::move(relay_side)),
      obs_side_(std::move(obs_side)),
      events_(std::move(events)),
      options_(std::move(options)),
      choices_(pack(choices)) {
  // An empty std::function throws when called, so both clocks are filled in here and later calls
  // need no check.
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.steady_now) options_.steady_now = [] { return std::chrono::steady_clock::now(); };
  relay_side_->obs = this;
  obs_side_->relay = this;
}

RemoteControl::~RemoteControl() {
  // Clears a slot only while it still points here, so another gate registered there since is not
  // unhooked.
  if (relay_side_->obs == this) relay_side_->obs = nullptr;
  if (obs_side_->relay == this) obs_side_->relay = nullptr;
}

RemoteChoices RemoteControl::choices() const {
  return unpack(choices_.load(std::memory_order_relaxed));
}

void RemoteControl::update(std::optional<bool> paused, std::optional<RemoteChoices> choices) {
  bool changed = false;
  // exchange hands back the old value, so writing what was already there counts as no change and
  // emits nothing.
  if (paused) changed |= paused_.exchange(*paused) != *paused;
  if (choices) changed |= choices_.exchange(pack(*choices)) != pack(*choices);
  if (changed) emit_state();
}

json RemoteControl::state_json() const {
  // One load serves all four fields, so they belong to the same change; the pause is a separate
  // atomic.
  const RemoteChoices on = choices();
  return {{"paused", paused()},
          {"profile", profile_name(on.profile)},
          {"protectCaptures", on.protect_captures},
          {"protectFiles", on.protect_files},
          {"protectStreamKey", on.protect_stream_key}};
}

void RemoteControl::emit_state() {
  if (events_) events_->emit("remote-control", state_json());
}

json RemoteControl::take_activity() {
  activity_armed_ = true;
  return log_.to_json(options_.now());
}

void RemoteControl::record(Clock::time_point received, std::string_view request_type,
                           Outcome outcome, int code, std::string_view ability) {
  log_.record(received, request_type, outcome, code, ability);
  if (activity_armed_ && events_) {
    // Disarmed before emitting, so a take_activity reached from inside emit would not have its
    // re-arming undone.
    activity_armed_ = false;
    events_->emit("activity", json::object());
  }
}

void RemoteControl::answer_now(std::optional<std::string> correlation_id, int code,
                               std::string_view comment) {
  ResponseSink* relay = relay_side_->relay;
  if (!correlation_id || !relay) return;  // nowhere to answer
  json status = {{"code", code}, {"comment", comment}, {"result", false}};
  relay->deliver(ObsResponse(std::move(*correlation_id), json(), std::move(status)));
}

RemoteControl::Switch RemoteControl::switching() {
  // There is no timer: with the 30 second bound, a switch begun at second 100 is dropped by the
  // first request that gets here at second 130 or later.
  if (switch_ != Switch::none && options_.steady_now() >= switch_ends_) switch_ = Switch::none;
  return switch_;
}

void RemoteControl::obs_event(std::string_view event_type) {
  auto hold = [&](Switch what) {
    switch_ = what;
    switch_ends_ = options_.steady_now() + options_.switch_bound;
  };
  auto release = [&](Switch what) {
    // An end counts only for the switch being held: a collection change that finishes after
    // "ExitStarted" does not lift the exit hold.
    if (switch_ == what) switch_ = Switch::none;
  };
  if (event_type == "CurrentSceneCollectionChanging") {
    hold(Switch::collection);
  } else if (event_type == "CurrentSceneCollectionChanged") {
    release(Switch::collection);
  } else if (event_type == "CurrentProfileChanging") {
    hold(Switch::profile);
  } else if (event_type == "CurrentProfileChanged") {
    release(Switch::profile);
  } else if (event_type == "ExitStarted") {
    hold(Switch::exit);
  }
}

void RemoteControl::obs_identified() {
  switch_ = Switch::none;  // a new OBS connection: whatever was switching has ended
}

void RemoteControl::forward(obs_cmd::Request request) {
  const auto received = options_.now();
  if (paused()) {
    record(received, request.request_type, Outcome::paused);
    return answer_now(std::move(request.correlation_id), kRefusedCode, kPausedComment);
  }
  // Read once, so the verdict and the comment sent with a refusal rest on the same choices even if
  // the user changes them meanwhile.
  const RemoteChoices on = choices();
  // With nothing limited every request passes: the relay path pays no look-up.
  const json* data = request.request_data ? &*request.request_data : nullptr;
  const relay::Verdict verdict =
      on.limited() ? relay::judge(request.request_type, data, on) : relay::Verdict{};
  if (!verdict.allowed()) {
    record(received, request.request_type, Outcome::blocked, 0,
           relay::ability_name(verdict.ability));
    return answer_now(std::move(request.correlation_id), kRefusedCode,
                      relay::refusal_comment(verdict.refusal, on.profile));
  }
  if (const Switch what = switching(); what != Switch::none) {
    record(received, request.request_type, Outcome::switching);
    return answer_now(std::move(request.correlation_id), kSwitchingCode,
                      what == Switch::collection ? kCollectionSwitchComment
                      : what == Switch::profile  ? kProfileSwitchComment
                                                 : kExitComment);
  }
  ObsGate* obs = obs_side_->obs;
  if (!obs) return record(received, request.request_type, Outcome::obs_down);
  // Every request gets a ticket of ours in place of its correlation id, also one that came
  // without: the OBS client ends each one in deliver or unanswered, so its outcome is known.
  const std::uint64_t ticket = next_ticket_++;
  // Stored before the call to forward, so an answer delivered from inside that call would find its
  // ticket. The type is copied because the request still carries it to OBS.
  pending_.emplace(ticket,
                   Pending{std::move(request.correlation_id), request.request_type, received});
  request.correlation_id = std::to_string(ticket);
  obs->forward(std::move(request));
}

std::optional<RemoteControl::Pending> RemoteControl::take_pending(const std::string& ticket) {
  std::uint64_t number = 0;
  const char* end = ticket.data() + ticket.size();
  auto [ptr, ec] = std::from_chars(ticket.data(), end, number);
  // The whole text must be a number: "12x" stops at the x, and an empty or too large one sets ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  auto it = pending_.find(number);
  if (it == pending_.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  // Erasing makes a ticket good for one outcome; a second report for it finds nothing and is not
  // recorded.
  pending_.erase(it);
  return pending;
}

void RemoteControl::deliver(ObsResponse response) {
  auto pending = take_pending(response.correlation_id);
  if (!pending) return;
  int code = 0;
  if (response.request_status) {
    const json* c = find_member(*response.request_status, "code");
    code = c && c->is_number_integer() ? c->get<int>() : 0;
  }
  record(pending->received, pending->request_type,
         response.request_status ? Outcome::failed : Outcome::answered, code);
  ResponseSink* relay = relay_side_->relay;
  // The outcome is recorded by now, so a request without an id, or a relay link that has gone,
  // costs only the answer.
  if (!pending->correlation_id || !relay) return;
  response.correlation_id = std::move(*pending->correlation_id);
  relay->deliver(std::move(response));
}

void RemoteControl::unanswered(std::string correlation_id) {
  if (auto pending = take_pending(correlation_id))
    record(pending->received, pending->request_type, Outcome::obs_down);
}

}  // namespace sorvel
