#pragma once
// One agent per user and session. The first start owns a named pipe that only its own user may
// open; a later start hands its command line's sorvel: links (or, with none, a wish to see the
// settings) to it and exits.

#include "core/result.hpp"

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::winshell {

// Larger hand-overs are refused: a command line holds at most 32,767 characters.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

// The current user's SID as text ("S-1-5-21-…").
Result<std::string> current_user_sid();

// \\.\pipe\com.sorvel.agent.<SID>.<session id>: pipes share one namespace across users and
// sessions, so the name separates them; the pipe's security is what keeps others out.
Result<std::wstring> instance_pipe_name();

// The running agent's end. Each hand-over reaches `deliver` on the server's own thread, in
// order; an empty list means "show the settings".
class InstanceServer {
 public:
  using Deliver = std::function<void(std::vector<std::string> urls)>;

  // Error if the pipe exists already (another agent runs) or cannot be made. `client_bound`
  // is how long one client may take to send its links and to read the reply.
  static Result<std::unique_ptr<InstanceServer>> claim(
      const std::wstring& name, Deliver deliver,
      std::chrono::milliseconds client_bound = std::chrono::seconds(5));
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // The pipe instance waiting for the next client (for tests of its security).
  HANDLE pipe() const { return pipe_; }

 private:
  InstanceServer(HANDLE pipe, HANDLE stop, std::wstring name, Deliver deliver,
                 std::chrono::milliseconds client_bound);
  void serve();
  bool serve_one();

  HANDLE pipe_;
  HANDLE stop_;
  std::wstring name_;
  Deliver deliver_;
  std::chrono::milliseconds client_bound_;
  std::thread thread_;
};

// A later start's end: gives the urls to the agent that owns `name` and waits for its reply,
// at most `bound`. Refuses a pipe whose owner is not the current user (someone else made it
// first to catch the links' tokens).
Result<bool> hand_over(const std::wstring& name, const std::vector<std::string>& urls,
                       std::chrono::milliseconds bound = std::chrono::seconds(5));

// The security descriptor the pipe is made with, as SDDL (for tests and the log).
Result<std::wstring> instance_pipe_sddl();

// The pipe's owner and DACL, read back from an open handle, as SDDL.
Result<std::wstring> security_of(HANDLE object);

}  // namespace sorvel::winshell
