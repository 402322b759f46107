/*
 * Stands between the relay link and the OBS link and settles the fate of each relayed request. A
 * request enters at forward, where the pause switch, then the protections, then the presence of
 * OBS are checked. One that passes is parked in pending_ under a ticket number until deliver or
 * unanswered takes it out again. Each of these paths ends in a record to the activity log, so a
 * request is logged when its outcome is known, not when it arrives. The switches are atomics,
 * while the log, the tickets and the event flag have no lock and rely on the link strand.
 */
#include "core/remote_control.hpp"

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

namespace sorvel {

using nlohmann::json;

namespace {

// What decides whether a guarded request type is blocked.
enum class Rule { always, names_image_file, input_settings_name_file };

// One row of the table below: the request type it matches, the switch that turns it on, and the
// test the request's data must meet.
struct Guarded {
  std::string_view request_type;
  Protection protection;
  Rule rule;
};

// Give a request type one row at most: blocking_protection decides on the first match, so a second
// row for the same type would not be reached.
constexpr Guarded kGuarded[] = {
    {"GetStreamServiceSettings", Protection::stream_key, Rule::always},
    {"SetStreamServiceSettings", Protection::stream_key, Rule::always},
    {"SaveSourceScreenshot", Protection::files, Rule::names_image_file},
    {"SetRecordDirectory", Protection::files, Rule::always},
    {"SetProfileParameter", Protection::files, Rule::always},
    {"CallVendorRequest", Protection::files, Rule::always},
    {"CreateInput", Protection::files, Rule::input_settings_name_file},
    {"SetInputSettings", Protection::files, Rule::input_settings_name_file},
};

// Anything other than stream_key is answered with the files switch, so a new Protection value
// needs its own case here.
bool is_on(Protection protection, RemoteChoices on) {
  return protection == Protection::stream_key ? on.protect_stream_key : on.protect_files;
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::int64_t seconds_of(ActivityLog::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool names_local_file(std::string_view text) {
  if (text.empty()) return false;
  // A single leading slash is enough, so "/" alone already counts.
  if (text.front() == '/') return true;  // /home/…, //server/…
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;  // \\server\share
  // Windows also takes "C:/…" for "C:\…".
  if (text.size() >= 3 && is_letter(text[0]) && text[1] == ':' &&
      (text[2] == '\\' || text[2] == '/'))
    return true;
  constexpr std::string_view kFile = "file:";
  if (text.size() < kFile.size()) return false;
  for (std::size_t i = 0; i < kFile.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFile[i]) return false;
  }
  return true;
}

bool holds_local_file(const json& value) {
  // No recursion: the depth is the service's to choose.
  std::vector<const json*> todo{&value};
  // Each round takes one value off the stack and pushes its children, so the walk ends once the
  // whole tree is seen or a match is found. The pointers stay valid because the tree is not
  // changed meanwhile.
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (names_local_file(v->get_ref<const std::string&>())) return true;
    } else if (v->is_structured()) {
      // For an object this loop yields the member values, not the keys. An empty array or object
      // adds nothing.
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return false;
}

Protection blocking_protection(std::string_view request_type, const json* request_data,
                               RemoteChoices on) {
  if (!on.protect_stream_key && !on.protect_files) return Protection::none;
  for (const auto& guarded : kGuarded) {
    if (guarded.request_type != request_type) continue;
    // The row is found but its switch is off. Returning here is right only because no other row
    // has the same type.
    if (!is_on(guarded.protection, on)) return Protection::none;
    switch (guarded.rule) {
      case Rule::always:
        return guarded.protection;
      case Rule::names_image_file:
        // The mere presence of the member blocks, whatever its value. A request without data
        // passes.
        return request_data && find_member(*request_data, "imageFilePath") ? guarded.protection
                                                                           : Protection::none;
      case Rule::input_settings_name_file: {
        const json* settings = request_data ? find_member(*request_data, "inputSettings") : nullptr;
        // Without inputSettings there is nothing to search and the request passes. With it, one
        // matching string at any depth is enough.
        return settings && holds_local_file(*settings) ? guarded.protection : Protection::none;
      }
    }
  }
  return Protection::none;
}

std::string remote_choices_text(RemoteChoices choices) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\n  \"protectFiles\": ") + b(choices.protect_files) +
         ",\n  \"protectStreamKey\": " + b(choices.protect_stream_key) + "\n}";
}

std::optional<RemoteChoices> read_remote_choices(std::string_view text) {
  // With exceptions off, invalid text gives a discarded value instead of a throw.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const json* files = find_member(value, "protectFiles");
  const json* key = find_member(value, "protectStreamKey");
  if (!files || !key || !files->is_boolean() || !key->is_boolean()) return std::nullopt;
  // The members are filled by position, stream key first. Both are bool, so swapping them would
  // compile and silently exchange the two protections.
  return RemoteChoices{key->get<bool>(), files->get<bool>()};
}

// The names also serve as the keys of "counts" in to_json, so they must differ from one another or
// two counters would share a key.
std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::answered:
      return "answered";
    case Outcome::failed:
      return "failed";
    case Outcome::blocked:
      return "blocked";
    case Outcome::paused:
      return "paused";
    case Outcome::obs_down:
      return "obs-down";
  }
  return "answered";
}

// Writes to three places: the ring of listed entries, the running count per outcome and the
// per-second counters. Only the first is limited to kCapacity entries, so the counts can exceed
// what is listed.
void ActivityLog::record(Clock::time_point received, std::string_view request_type, Outcome outcome,
                         int code) {
  Entry& entry = ring_[next_];
  entry.time = received;
  entry.request_type.assign(request_type);  // reuses the slot's buffer
  entry.outcome = outcome;
  entry.code = outcome == Outcome::failed ? code : 0;
  // Once the ring is full, next_ points at the oldest entry, which the next record overwrites.
  // After slot 199 it returns to 0.
  next_ = (next_ + 1) % kCapacity;
  if (size_ < kCapacity) ++size_;
  ++counts_[static_cast<std::size_t>(outcome)];

  const std::int64_t second = seconds_of(received);
  // The remainder is made non-negative because a time before the epoch gives a negative one:
  // second -1 leads to slot 299, not to an index outside the array.
  Second& slot = seconds_[static_cast<std::size_t>(
      ((second % kRecentWindow.count()) + kRecentWindow.count()) % kRecentWindow.count())];
  // Seconds 700 and 1000 both fall in slot 100. The tag shows that the count belongs to another
  // second, so it starts again from zero instead of adding to it.
  if (slot.second != second) slot = {second, 0};
  ++slot.count;
}

std::uint64_t ActivityLog::total() const {
  std::uint64_t sum = 0;
  for (auto c : counts_) sum += c;
  return sum;
}

// Sums the slots whose tag lies in the window. Stale slots are not cleared by time passing, so the
// tag check is what leaves them out.
std::uint64_t ActivityLog::recent(Clock::time_point now) const {
  const std::int64_t last = seconds_of(now);
  // Both ends are included, hence the + 1: with now at second 1000 the window is 701 to 1000,
  // exactly 300 seconds.
  const std::int64_t first = last - kRecentWindow.count() + 1;
  std::uint64_t sum = 0;
  for (const auto& slot : seconds_)
    if (slot.second >= first && slot.second <= last) sum += slot.count;
  return sum;
}

json ActivityLog::to_json(Clock::time_point now) const {
  json entries = json::array();
  for (std::size_t i = 0; i < size_; ++i) {
    // Walks backwards from the last written slot. With next_ at 3 and three entries it reads slots
    // 2, 1, 0; with next_ at 0 it starts at 199. Adding kCapacity first keeps the unsigned sum
    // from dropping below zero.
    const Entry& e = ring_[(next_ + kCapacity - 1 - i) % kCapacity];
    json item = {
        {"outcome", outcome_name(e.outcome)},
        {"requestType", e.request_type},
        {"time",
         std::chrono::duration_cast<std::chrono::milliseconds>(e.time.time_since_epoch()).count()}};
    if (e.outcome == Outcome::failed) item["code"] = e.code;
    entries.push_back(std::move(item));
  }
  json counts = json::object();
  // Relies on the Outcome values running from 0 to kOutcomeCount - 1. A new outcome needs the
  // constant and outcome_name changed too.
  for (std::size_t i = 0; i < kOutcomeCount; ++i)
    counts[std::string(outcome_name(static_cast<Outcome>(i)))] = counts_[i];
  return {{"counts", std::move(counts)},
          {"entries", std::move(entries)},
          {"lastFiveMinutes", recent(now)},
          {"total", total()}};
}

// Both junctions must be non-null, as they are written to here. They receive a plain pointer to
// this object, which the destructor takes back. An empty now falls back to the system clock.
RemoteControl::RemoteControl(std::shared_ptr<LinkJunction> relay_side,
                             std::shared_ptr<LinkJunction> obs_side,
                             std::shared_ptr<EventEmitter> events, RemoteChoices choices, Now now)
    : relay_side_(std::move(relay_side)),
      obs_side_(std::move(obs_side)),
      events_(std::move(events)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      protect_stream_key_(choices.protect_stream_key),
      protect_files_(choices.protect_files) {
  relay_side_->obs = this;
  obs_side_->relay = this;
}

RemoteControl::~RemoteControl() {
  // Clears the pointer only if it is still ours, so another gate that has registered in the
  // meantime keeps its place.
  if (relay_side_->obs == this) relay_side_->obs = nullptr;
  if (obs_side_->relay == this) obs_side_->relay = nullptr;
}

RemoteChoices RemoteControl::choices() const {
  return {protect_stream_key_.load(std::memory_order_relaxed),
          protect_files_.load(std::memory_order_relaxed)};
}

void RemoteControl::update(std::optional<bool> paused, std::optional<RemoteChoices> choices) {
  bool changed = false;
  // exchange returns the old value, so comparing it with the new one shows a real change. Setting
  // the same value again emits nothing.
  if (paused) changed |= paused_.exchange(*paused) != *paused;
  if (choices) {
    changed |=
        protect_stream_key_.exchange(choices->protect_stream_key) != choices->protect_stream_key;
    changed |= protect_files_.exchange(choices->protect_files) != choices->protect_files;
  }
  if (changed) emit_state();
}

json RemoteControl::state_json() const {
  const RemoteChoices on = choices();
  return {{"paused", paused()},
          {"protectFiles", on.protect_files},
          {"protectStreamKey", on.protect_stream_key}};
}

void RemoteControl::emit_state() {
  if (events_) events_->emit("remote-control", state_json());
}

json RemoteControl::take_activity() {
  activity_armed_ = true;
  return log_.to_json(now_());
}

void RemoteControl::record(Clock::time_point received, std::string_view request_type,
                           Outcome outcome, int code) {
  log_.record(received, request_type, outcome, code);
  // A burst of records gives one event until take_activity arms it again. The flag drops before
  // the emit, so a listener that calls take_activity from inside the event leaves it armed.
  if (activity_armed_ && events_) {
    activity_armed_ = false;
    events_->emit("activity", json::object());
  }
}

void RemoteControl::refuse(std::optional<std::string> correlation_id, std::string_view comment) {
  ResponseSink* relay = relay_side_->relay;
  if (!correlation_id || !relay) return;  // nowhere to answer
  json status = {{"code", kRefusedCode}, {"comment", comment}, {"result", false}};
  relay->deliver(ObsResponse(std::move(*correlation_id), json(), std::move(status)));
}

void RemoteControl::forward(obs_cmd::Request request) {
  // Taken before any check, so the logged time is the arrival even when the answer comes much
  // later.
  const auto received = now_();
  if (paused()) {
    record(received, request.request_type, Outcome::paused);
    return refuse(std::move(request.correlation_id), kPausedComment);
  }
  const RemoteChoices on = choices();
  if (on.protect_stream_key || on.protect_files) {
    const json* data = request.request_data ? &*request.request_data : nullptr;
    const Protection blocked = blocking_protection(request.request_type, data, on);
    if (blocked != Protection::none) {
      record(received, request.request_type, Outcome::blocked);
      return refuse(std::move(request.correlation_id),
                    blocked == Protection::stream_key ? kStreamKeyComment : kFilesComment);
    }
  }
  ObsGate* obs = obs_side_->obs;
  if (!obs) return record(received, request.request_type, Outcome::obs_down);
  // Every request gets a ticket of ours in place of its correlation id, also one that came
  // without: the OBS client ends each one in deliver or unanswered, so its outcome is known.
  const std::uint64_t ticket = next_ticket_++;
  // Stored before the request is handed on, so an answer given from within obs->forward would
  // already find it. With ticket 7 standing in for "abc", OBS is sent "7" and deliver puts "abc"
  // back.
  pending_.emplace(ticket,
                   Pending{std::move(request.correlation_id), request.request_type, received});
  request.correlation_id = std::to_string(ticket);
  obs->forward(std::move(request));
}

// Removes the entry as it returns it, so a second answer to the same ticket finds nothing and
// cannot be logged or relayed twice.
std::optional<RemoteControl::Pending> RemoteControl::take_pending(const std::string& ticket) {
  std::uint64_t number = 0;
  const char* end = ticket.data() + ticket.size();
  auto [ptr, ec] = std::from_chars(ticket.data(), end, number);
  // The whole text must be a number that fits: "12x" stops early, and an empty or too large one
  // sets ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  auto it = pending_.find(number);
  if (it == pending_.end()) return std::nullopt;
  Pending pending = std::move(it->second);
  pending_.erase(it);
  return pending;
}

void RemoteControl::deliver(ObsResponse response) {
  auto pending = take_pending(response.correlation_id);
  if (!pending) return;
  int code = 0;
  if (response.request_status) {
    const json* c = find_member(*response.request_status, "code");
    // A missing or non-integer code is logged as 0; the outcome is still failed, since the
    // presence of a status decides that.
    code = c && c->is_number_integer() ? c->get<int>() : 0;
  }
  record(pending->received, pending->request_type,
         response.request_status ? Outcome::failed : Outcome::answered, code);
  // Looked up only now, as the relay client may have changed or gone while the request was under
  // way. The outcome is already logged by then.
  ResponseSink* relay = relay_side_->relay;
  if (!pending->correlation_id || !relay) return;
  response.correlation_id = std::move(*pending->correlation_id);
  relay->deliver(std::move(response));
}

void RemoteControl::unanswered(std::string correlation_id) {
  if (auto pending = take_pending(correlation_id))
    record(pending->received, pending->request_type, Outcome::obs_down);
}

RemoteChoices load_remote_choices(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream tests false if the file could not be opened. Reading through the buffer iterators
  // does not set the end-of-file state, so a complete read still counts as good.
  auto choices = in ? read_remote_choices(text) : std::nullopt;
  if (!choices) {
    log::error("[Remote] " + path.filename().string() +
               " is unusable: both protections are off until they are chosen again");
    return {};
  }
  return *choices;
}

std::optional<std::string> save_remote_choices(const std::filesystem::path& path,
                                               RemoteChoices choices) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return platform::atomic_replace(path, remote_choices_text(choices));
}

}  // namespace sorvel
