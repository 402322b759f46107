/*
 * Stands between the relay and OBS and decides which requests go through. A request enters at
 * forward, which tests in turn for a pause, the user's limits, a running switch and a missing OBS,
 * then sends it on under a ticket. The ticket comes back through deliver or unanswered, where the
 * outcome is logged and, for a response, the relay's own id is restored. Events from OBS keep
 * KnownInputs and the switch state current, and both feed the decisions in forward. The class also
 * sends requests of its own to OBS and takes their answers out before the relay could see them.
 */
#include "remote/guard.hpp"

#include "core/json_text.hpp"
#include "core/obs_messages.hpp"

#include <charconv>

namespace sorvel::remote {

using nlohmann::json;

namespace {

// Profile in two bits, the protections in three, the custom abilities above them.
static_assert(kAbilityCount + 5 <= 32);

// Puts all the choices into one word, so that one atomic load or exchange handles them as a unit
// and no reader sees half an update. Custom (3) with the stream key protected (4) and only scenes
// allowed (2 << 5 = 64) gives 71.
std::uint32_t pack(const RemoteChoices& c) {
  return static_cast<std::uint32_t>(c.profile) | (c.protect_stream_key ? 4u : 0u) |
         (c.protect_files ? 8u : 0u) | (c.protect_captures ? 16u : 0u) |
         ((c.abilities & kEveryAbility) << 5);
}

// Must mirror pack bit for bit. 71 gives profile 71 & 3 = 3, stream key on since 71 & 4 is not 0,
// and abilities 71 >> 5 = 2, which is scenes.
RemoteChoices unpack(std::uint32_t bits) {
  RemoteChoices c;
  c.profile = static_cast<Profile>(bits & 3u);
  c.protect_stream_key = (bits & 4u) != 0;
  c.protect_files = (bits & 8u) != 0;
  c.protect_captures = (bits & 16u) != 0;
  c.abilities = (bits >> 5) & kEveryAbility;
  return c;
}

// The pointer leads into data, so it is good only while data lives unchanged.
const std::string* string_in(const json& data, std::string_view key) {
  const json* v = find_member(data, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Tickets for relayed requests are plain decimal numbers, so an id with this prefix can't be
// mistaken for one.
constexpr std::string_view kOwnPrefix = "agent-";

}  // namespace

void KnownInputs::forget() {
  loaded_ = false;
  by_name_.clear();
  name_by_uuid_.clear();
}

// Replaces whatever was known under the name. Without a kind in text form the name is dropped
// rather than left with its former kind.
void KnownInputs::add(const std::string& name, const json& kind, const json* uuid,
                      Steady::time_point since) {
  if (!kind.is_string()) return erase(name);
  // Comes before the size check, so a known name can still be replaced when the table is full; it
  // also removes the old uuid's entry.
  erase(name);
  if (by_name_.size() >= kMaxKnownInputs) return;  // not known
  Input input{kind.get<std::string>(), {}, since};
  if (uuid && uuid->is_string()) {
    input.uuid = uuid->get<std::string>();
    name_by_uuid_[input.uuid] = name;
  }
  by_name_.emplace(name, std::move(input));
}

void KnownInputs::erase(const std::string& name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return;
  // The two maps must change together, or a uuid would lead to a name that is gone.
  if (!it->second.uuid.empty()) name_by_uuid_.erase(it->second.uuid);
  by_name_.erase(it);
}

// Replaces everything known. If inputs is no array, loaded_ stays false and kind_of answers
// nullopt for every input.
void KnownInputs::load(const json& inputs) {
  forget();
  if (!inputs.is_array()) return;
  // OBS's own list: true as of the moment OBS answered, so nothing in it needs to settle.
  const Steady::time_point settled = now_() - settle_;
  for (const auto& input : inputs) {
    const std::string* name = string_in(input, "inputName");
    if (name) add(*name, member(input, "inputKind"), find_member(input, "inputUuid"), settled);
  }
  loaded_ = true;
}

void KnownInputs::created(const json& data) {
  if (const std::string* name = string_in(data, "inputName"))
    add(*name, member(data, "inputKind"), find_member(data, "inputUuid"), now_());
}

void KnownInputs::removed(const json& data) {
  if (const std::string* name = string_in(data, "inputName")) erase(*name);
}

void KnownInputs::renamed(const json& data) {
  const std::string* old_name = string_in(data, "oldInputName");
  const std::string* name = string_in(data, "inputName");
  if (!old_name || !name) return;
  auto it = by_name_.find(*old_name);
  if (it == by_name_.end()) return erase(*name);  // an input not known keeps its new name unknown
  Input input = std::move(it->second);
  // This erases from one map only, unlike erase(), so the uuid's entry is taken out separately
  // below before add enters both again.
  by_name_.erase(it);
  const json kind = input.kind;
  const json uuid = input.uuid.empty() ? json() : json(input.uuid);
  if (!input.uuid.empty()) name_by_uuid_.erase(input.uuid);
  // The settling time starts over under the new name, though the kind is the same.
  add(*name, kind, uuid.is_null() ? nullptr : &uuid, now_());
}

// Gives the kind only when it is certain; nullopt means "can't tell", which judge receives through
// the inputs passed to it. If settle_ were 500 ms, an input created at 1000 ms would have no kind
// here until 1500 ms.
std::optional<std::string> KnownInputs::kind_of(const json& data) const {
  if (!loaded_) return std::nullopt;
  const json* name = find_member(data, "inputName");
  const json* uuid = find_member(data, "inputUuid");
  if (!name && !uuid) return std::nullopt;
  if ((name && !name->is_string()) || (uuid && !uuid->is_string())) return std::nullopt;
  // Named both ways, both must point at the same input: OBS may go by either.
  std::string by;
  if (uuid) {
    auto it = name_by_uuid_.find(uuid->get_ref<const std::string&>());
    if (it == name_by_uuid_.end()) return std::nullopt;
    by = it->second;
    if (name && *name != by) return std::nullopt;
  } else {
    by = name->get<std::string>();
  }
  auto it = by_name_.find(by);
  if (it == by_name_.end() || now_() - it->second.since < settle_) return std::nullopt;
  return it->second.kind;
}

RemoteControl::RemoteControl(std::shared_ptr<LinkJunction> relay_side,
                             std::shared_ptr<LinkJunction> obs_side,
                             std::shared_ptr<EventEmitter> events, RemoteChoices choices,
                             Options options)
    : relay_side_(std::move(relay_side)),
      obs_side_(std::move(obs_side)),
      events_(std::move(events)),
      options_(std::move(options)),
      choices_(pack(choices)),
      inputs_([this] { return options_.steady_now(); }, options_.kind_settle) {
  // inputs_ got a lambda that looks up options_.steady_now when called, not a copy of it, so a
  // default set here still reaches it. Nothing may ask inputs_ for the time before this.
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.steady_now) options_.steady_now = [] { return std::chrono::steady_clock::now(); };
  relay_side_->obs = this;
  obs_side_->relay = this;
}

RemoteControl::~RemoteControl() {
  // Clears a pointer only if it still leads here, so another object that has since taken the place
  // stays connected.
  if (relay_side_->obs == this) relay_side_->obs = nullptr;
  if (obs_side_->relay == this) obs_side_->relay = nullptr;
}

RemoteChoices RemoteControl::choices() const {
  return unpack(choices_.load(std::memory_order_relaxed));
}

// An absent argument leaves its part as it is. exchange returns the former value, so setting what
// is already set emits nothing, and changing both parts emits one event.
void RemoteControl::update(std::optional<bool> paused, std::optional<RemoteChoices> choices) {
  bool changed = false;
  if (paused) changed |= paused_.exchange(*paused) != *paused;
  if (choices) changed |= choices_.exchange(pack(*choices)) != pack(*choices);
  if (changed) emit_state();
}

json RemoteControl::state_json() const {
  const RemoteChoices on = choices();
  json state = {{"paused", paused()},
                {"profile", profile_name(on.profile)},
                {"protectCaptures", on.protect_captures},
                {"protectFiles", on.protect_files},
                {"protectStreamKey", on.protect_stream_key}};
  if (on.profile == Profile::custom) state["abilities"] = ability_names(on.abilities);
  return state;
}

void RemoteControl::emit_state() {
  if (events_) events_->emit("remote-control", state_json());
}

json RemoteControl::take_activity() {
  // Arms a single "activity" event: the next record sends it and disarms. A burst of requests thus
  // causes one event until the activity is taken again.
  activity_armed_ = true;
  return log_.to_json(options_.now());
}

void RemoteControl::record(Clock::time_point received, std::string_view request_type,
                           Outcome outcome, int code, std::string_view ability,
                           std::string_view reason) {
  log_.record(received, request_type, outcome, code, ability, reason);
  if (activity_armed_ && events_) {
    activity_armed_ = false;
    events_->emit("activity", json::object());
  }
}

void RemoteControl::answer_now(std::optional<std::string> correlation_id, RequestStatus status,
                               std::string_view comment) {
  ResponseSink* relay = relay_side_->relay;
  if (!correlation_id || !relay) return;  // nowhere to answer
  relay->deliver(ObsResponse(std::move(*correlation_id), json(), request_failure(status, comment)));
}

// No timer ends a hold; it lapses when this is called at or after switch_ends_. Read the state
// through here rather than from switch_, which may still show a hold that has run out.
RemoteControl::Switch RemoteControl::switching() {
  if (switch_ != Switch::none && options_.steady_now() >= switch_ends_) {
    switch_ = Switch::none;
    switch_ticket_.reset();
  }
  return switch_;
}

// Replaces any hold already running and restarts its time limit, so a switch whose end is never
// reported can't hold requests forever.
void RemoteControl::hold(Switch what, Phase phase) {
  switch_ = what;
  phase_ = phase;
  switch_ends_ = options_.steady_now() + options_.switch_bound;
}

void RemoteControl::send_own(Own what, const char* request_type) {
  ObsGate* obs = obs_side_->obs;
  if (!obs) return;
  std::string id = std::string(kOwnPrefix) + std::to_string(next_own_++);
  // Entered before the request leaves, so an answer that arrives during forward finds it. The
  // generation tells later whether the inputs have been replaced since.
  own_.emplace(id, OwnRequest{what, inputs_generation_});
  if (what == Own::input_list) inputs_asked_ = true;
  obs->forward(obs_cmd::Request(request_type, std::move(id)));
}

void RemoteControl::ask_obs(bool names) {
  // Returns with inputs_stale_ untouched, so a later call still knows that the list is needed.
  if (!obs_side_->obs) return;  // asked once OBS is there
  inputs_stale_ = false;
  send_own(Own::input_list, "GetInputList");
  if (!names) return;
  send_own(Own::collection_list, "GetSceneCollectionList");
  send_own(Own::profile_list, "GetProfileList");
}

// True means the response was ours and must go no further. That includes one no longer in own_,
// such as an answer to a request made before obs_identified cleared the map.
bool RemoteControl::take_own(const ObsResponse& response) {
  if (!response.correlation_id.starts_with(kOwnPrefix)) return false;
  auto it = own_.find(response.correlation_id);
  if (it == own_.end()) return true;
  const OwnRequest own = it->second;
  own_.erase(it);
  const bool ok = !response.request_status;
  switch (own.what) {
    case Own::input_list:
      // A list asked for in generation 3 is dropped once a collection switch has made it 4.
      // inputs_asked_ is left alone, as it may by then stand for a newer request.
      if (own.generation != inputs_generation_) break;  // asked before a switch: stale
      // Cleared on a refusal too; otherwise forward would go on answering that the inputs are
      // still loading.
      inputs_asked_ = false;
      // Refused (not OBS, or an OBS without it): no kind is known until the next connection.
      if (ok) inputs_.load(member(response.response_data, "inputs"));
      break;
    case Own::collection_list:
      if (const std::string* name = string_in(response.response_data, "currentSceneCollectionName"))
        collection_ = *name;
      break;
    case Own::profile_list:
      if (const std::string* name = string_in(response.response_data, "currentProfileName"))
        profile_ = *name;
      break;
  }
  return true;
}

void RemoteControl::obs_event(std::string_view event_type, const json& event_data) {
  // Notes the new current name, or none if the event lacks it, whatever is being held. Only a hold
  // of the same sort moves to its grace time, so the end of a profile switch doesn't cut short a
  // hold for OBS's exit.
  auto changed = [&](Switch what, std::optional<std::string>& current, std::string_view key) {
    if (const std::string* name = string_in(event_data, key)) {
      current = *name;
    } else {
      current.reset();
    }
    if (switch_ != what) return;
    phase_ = Phase::grace;
    switch_ends_ = options_.steady_now() + options_.switch_grace;
  };
  if (event_type == "CurrentSceneCollectionChanging") {
    hold(Switch::collection, Phase::changing);
    // Every input is another from here on: none is known until OBS lists them again.
    inputs_.forget();
    // Marks any list still on its way as outdated. The new one isn't asked for here but in
    // forward, once the hold is over.
    ++inputs_generation_;
    inputs_stale_ = true;
    inputs_asked_ = false;
  } else if (event_type == "CurrentSceneCollectionChanged") {
    changed(Switch::collection, collection_, "sceneCollectionName");
  } else if (event_type == "CurrentProfileChanging") {
    hold(Switch::profile, Phase::changing);
  } else if (event_type == "CurrentProfileChanged") {
    changed(Switch::profile, profile_, "profileName");
  } else if (event_type == "ExitStarted") {
    hold(Switch::exit, Phase::changing);
  } else if (inputs_stale_) {
    // The list asked once the switch is over says what these would.
  } else if (event_type == "InputCreated") {
    inputs_.created(event_data);
  } else if (event_type == "InputRemoved") {
    inputs_.removed(event_data);
  } else if (event_type == "InputNameChanged") {
    inputs_.renamed(event_data);
  }
}

void RemoteControl::obs_identified() {
  switch_ = Switch::none;  // a new OBS connection: whatever was switching has ended
  switch_ticket_.reset();
  inputs_.forget();
  ++inputs_generation_;
  // Must come before ask_obs, which enters its new requests in this map.
  own_.clear();
  collection_.reset();
  profile_.reset();
  ask_obs(true);
}

// Tells which switch a request would start. When the current name isn't known yet, or the request
// gives none, it counts as a switch. With "Live" current, setting "Live" is none and setting
// "Gaming" is a collection switch.
RemoteControl::Switch RemoteControl::switch_of(const obs_cmd::Request& request) const {
  const json empty = json::object();
  const json& data = request.request_data ? *request.request_data : empty;
  const std::string& type = request.request_type;
  // Switching to the collection or profile that is current changes nothing: OBS answers at
  // once and says nothing more.
  if (type == "SetCurrentSceneCollection") {
    const std::string* name = string_in(data, "sceneCollectionName");
    return name && collection_ && *name == *collection_ ? Switch::none : Switch::collection;
  }
  if (type == "SetCurrentProfile") {
    const std::string* name = string_in(data, "profileName");
    return name && profile_ && *name == *profile_ ? Switch::none : Switch::profile;
  }
  if (type == "CreateSceneCollection") return Switch::collection;
  if (type == "CreateProfile") return Switch::profile;
  if (type == "RemoveProfile") {
    // Only removing the current profile switches to another.
    const std::string* name = string_in(data, "profileName");
    return name && profile_ && *name != *profile_ ? Switch::none : Switch::profile;
  }
  return Switch::none;
}

void RemoteControl::forward(obs_cmd::Request request) {
  // Taken before any decision and passed along to the log, so an entry shows when the request
  // came, not when it ended.
  const auto received = options_.now();
  if (paused()) {
    record(received, request.request_type, Outcome::paused);
    return answer_now(std::move(request.correlation_id), RequestStatus::refused, kPausedComment);
  }
  const RemoteChoices on = choices();
  // With nothing limited every request passes: the relay path pays no look-up.
  const json* data = request.request_data ? &*request.request_data : nullptr;
  const Verdict verdict =
      on.limited() ? judge(request.request_type, data, on, &inputs_) : Verdict{};
  if (!verdict.allowed()) {
    // Not known yet, rather than not allowed: OBS's list is on its way.
    if (verdict.kind_unknown && (inputs_asked_ || inputs_stale_) && switching() == Switch::none) {
      record(received, request.request_type, Outcome::switching);
      // Asks now, so that the same request can be judged when it is sent again after the list has
      // arrived.
      if (inputs_stale_) ask_obs(false);
      return answer_now(std::move(request.correlation_id), RequestStatus::not_ready,
                        kInputsLoadingComment);
    }
    record(received, request.request_type, Outcome::blocked, 0, ability_name(verdict.ability),
           refusal_reason(verdict, on));
    return answer_now(std::move(request.correlation_id), RequestStatus::refused,
                      refusal_comment(verdict, on));
  }
  if (const Switch what = switching(); what != Switch::none) {
    record(received, request.request_type, Outcome::switching);
    return answer_now(std::move(request.correlation_id), RequestStatus::not_ready,
                      what == Switch::collection ? kCollectionSwitchComment
                      : what == Switch::profile  ? kProfileSwitchComment
                                                 : kExitComment);
  }
  ObsGate* obs = obs_side_->obs;
  // Logged without a ticket, since no response can come for it.
  if (!obs) return record(received, request.request_type, Outcome::obs_down);
  // The switch is over: OBS's inputs are asked for before anything else reaches it.
  if (inputs_stale_) ask_obs(false);
  // Every request gets a ticket of ours in place of its correlation id, also one that came
  // without: the OBS client ends each one in deliver or unanswered, so its outcome is known.
  const std::uint64_t ticket = next_ticket_++;
  // The hold starts as the switch request leaves: what follows it in the same burst is held.
  if (const Switch what = switch_of(request); what != Switch::none) {
    hold(what, Phase::requested);
    switch_ticket_ = ticket;
    const std::string& type = request.request_type;
    // For these three types the answer itself ends the hold if no event has announced a switch by
    // then; for the SetCurrent types a successful answer doesn't.
    switch_blocks_ =
        type == "CreateSceneCollection" || type == "CreateProfile" || type == "RemoveProfile";
  }
  // Entered before forward for the sake of an answer that comes during that call, and before the
  // id is overwritten below. An id "abc" sent as ticket 17 reaches OBS as "17" and gets "abc" back
  // in deliver. Verdict and choices are kept so that the answer is redacted by the rules the
  // request was judged under, even if the user changes them meanwhile.
  pending_.emplace(ticket, Pending{std::move(request.correlation_id), request.request_type,
                                   received, verdict, on});
  request.correlation_id = std::to_string(ticket);
  obs->forward(std::move(request));
}

// The whole text must be a number in range, so "", "17x" or too many digits match nothing. Taking
// the entry out makes each ticket end once; a second response to it is dropped.
std::optional<RemoteControl::Pending> RemoteControl::take_pending(const std::string& ticket) {
  std::uint64_t number = 0;
  const char* end = ticket.data() + ticket.size();
  auto [ptr, ec] = std::from_chars(ticket.data(), end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  auto it = pending_.find(number);
  if (it == pending_.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  pending_.erase(it);
  return pending;
}

void RemoteControl::deliver(ObsResponse response) {
  if (take_own(response)) return;
  const std::string ticket = response.correlation_id;
  auto pending = take_pending(ticket);
  if (!pending) return;
  if (switch_ticket_ && std::to_string(*switch_ticket_) == ticket) {
    switch_ticket_.reset();
    // Refused by OBS, or done by OBS before it answered without a word of a switch: nothing
    // is switching.
    if (phase_ == Phase::requested && (response.request_status || switch_blocks_))
      switch_ = Switch::none;
  }
  if (pending->choices.limited() && !response.request_status)
    redact_answer(pending->request_type, pending->verdict, pending->choices,
                  response.response_data);
  int code = 0;
  if (response.request_status) {
    const json* c = find_member(*response.request_status, "code");
    // A missing or non-integer code is logged as 0; the failure itself still reaches the relay as
    // OBS gave it.
    code = c && c->is_number_integer() ? c->get<int>() : 0;
  }
  // Logged before the look at the relay, so the outcome counts even when there is no one left to
  // answer.
  record(pending->received, pending->request_type,
         response.request_status ? Outcome::failed : Outcome::answered, code);
  ResponseSink* relay = relay_side_->relay;
  if (!pending->correlation_id || !relay) return;
  response.correlation_id = std::move(*pending->correlation_id);
  relay->deliver(std::move(response));
}

// The counterpart of deliver for a request that gets no response. It settles our own requests
// first, then the hold, then the relayed request, which is logged as obs_down.
void RemoteControl::unanswered(std::string correlation_id) {
  if (auto it = own_.find(correlation_id); it != own_.end()) {
    // The connection ended: the next one asks again.
    if (it->second.what == Own::input_list && it->second.generation == inputs_generation_)
      inputs_asked_ = false;
    own_.erase(it);
    return;
  }
  if (switch_ticket_ && std::to_string(*switch_ticket_) == correlation_id) {
    switch_ticket_.reset();
    // Only a hold that still rests on the request alone is lifted. Once OBS has announced the
    // switch, the hold runs until its event or time limit.
    if (phase_ == Phase::requested) switch_ = Switch::none;  // OBS never had it
  }
  if (auto pending = take_pending(correlation_id))
    record(pending->received, pending->request_type, Outcome::obs_down);
}

}  // namespace sorvel::remote
