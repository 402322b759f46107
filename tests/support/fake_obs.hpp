#pragma once
// A small obs-websocket v5 server for tests, the benchmark and the soak: Hello (with or without
// authentication), Identify checked like OBS checks it (wrong or missing password: close 4009),
// Identified, and answers to requests. Behaviours a test can switch on:
//   - never_hello: accept the WebSocket and say nothing (a peer that freezes a naive client);
//   - refuse_identify: close every Identify with 4009, even with the right password;
//   - identify_close_code: close every Identify with this code instead (4010: an RPC version it
//     does not support);
//   - reverse_batches = n: hold answers until n requests are in, then answer them last first;
//   - interleave_events: an Event (op 5) before every answer;
// and actions on every identified connection: ping, a binary frame, an event (of a type given:
// "ExitStarted" is OBS's word that it is quitting), a close with a code, or a drop without a
// close frame (stop() does that and closes the listener too).
//
// Requests: "GetVersion" answers OBS 29's version data; "Echo" answers its requestData as
// responseData; "CreateScene" succeeds without responseData; "GetInputList" (none),
// "GetSceneCollectionList" and "GetProfileList" ("Untitled") answer at once, outside any batch;
// "GetSourceScreenshot" answers
// {"imageData":"data:image/png;base64,…"} with screenshot_bytes of Base64 (written once, then
// reused, so that the server costs the same on every path); any other type fails like OBS with
// requestStatus {"code":204,"comment":...,"result":false} and no responseData. A test's
// answer_text, when it gives a text, is sent instead.

#include "net/server.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sorvel::test {

struct FakeObsOptions {
  std::string password;  // empty: authentication off (Hello without "authentication")
  std::vector<std::string> addresses{"127.0.0.1"};
  std::uint16_t port = 0;
  bool never_hello = false;
  bool refuse_identify = false;
  std::uint16_t identify_close_code = 0;
  unsigned reverse_batches = 0;
  bool interleave_events = false;
  std::size_t screenshot_bytes = 256 * 1024;
  std::function<std::optional<std::string>(const nlohmann::json& request)> answer_text = nullptr;
};

class FakeObs {
 public:
  // Throws std::runtime_error when it cannot listen.
  FakeObs(boost::asio::any_io_executor ex, FakeObsOptions options);
  ~FakeObs();

  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:port

  // Actions on every identified connection, at once.
  void ping_all(std::string payload = "fake-obs");
  void send_binary_all();
  void send_event_all(std::string event_type = "CurrentProgramSceneChanged");
  void close_all(std::uint16_t code, std::string reason = {});
  // The event, then the close, in that order on each connection (as a quitting OBS does).
  void send_event_then_close_all(std::string event_type, std::uint16_t code);
  void drop_all();
  // While on, requests are recorded and never answered (an OBS that froze).
  void hold_answers(bool hold);
  // While on, identified connections read nothing (an OBS that stopped reading: busy, or deaf).
  void deafen(bool deaf);
  // Identified connections wait this long before each read (an OBS that reads slowly).
  void read_pace(std::chrono::milliseconds gap);
  // Closes the listener and drops every connection (an OBS that was killed).
  void stop();

  // What happened so far.
  int connections() const;                         // WebSocket connections accepted
  int identified() const;                          // connections that completed Identify
  int pongs() const;                               // pongs received for ping_all
  std::vector<nlohmann::json> identifies() const;  // every Identify message received
  std::vector<nlohmann::json> requests() const;    // every Request message received

  struct State;  // shared with the connections' coroutines

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<net::Server> server_;
  boost::asio::any_io_executor ex_;
};

}  // namespace sorvel::test
