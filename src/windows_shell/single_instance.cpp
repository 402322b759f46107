/*
 * Keeps one agent per user and session, and carries a later start's links to it over a named pipe.
 * The first process to create the pipe in InstanceServer::claim is the agent, and its thread
 * serves one client at a time. A later start calls hand_over, which checks the pipe's owner, sends
 * one JSON message with the links, waits for "ok" and hangs up. Both sides do their overlapped
 * reads and writes through finish_io, which bounds them by a deadline and, on the server, by the
 * stop event.
 */
#include "windows_shell/single_instance.hpp"

#include "core/json_depth.hpp"
#include "core/platform/windows/win_text.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace sorvel::winshell {

namespace win = platform::win;
using Clock = std::chrono::steady_clock;

namespace {

// Sent through a string_view, so without the terminator: 2 bytes, while sizeof is 3.
constexpr char kReply[] = "ok";

// Closes its handle at the end of the scope. It tests two values because CreateEventW reports
// failure as null and CreateFileW as INVALID_HANDLE_VALUE.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Owns memory that the security functions allocate with LocalAlloc; they fill p through its
// address.
template <class T>
struct LocalMemory {
  T p = nullptr;
  ~LocalMemory() {
    if (p) LocalFree(p);
  }
};

// Past the deadline this is 0, which turns a wait into a mere poll.
DWORD remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// Waits for an overlapped operation started on `h`; cancels it at the deadline or when `stop`
// is set. The byte count, or nothing with the reason in `error`.
std::optional<DWORD> finish_io(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop,
                               Clock::time_point deadline, DWORD& error) {
  DWORD bytes = 0;
  if (started) {
    if (GetOverlappedResult(h, &ov, &bytes, FALSE)) return bytes;
    error = GetLastError();
    return std::nullopt;
  }
  // Reads the error of the caller's own I/O call, so nothing that may change the last error can
  // come between that call and this one.
  error = GetLastError();
  if (error != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {ov.hEvent, stop};
  // The I/O event comes first, so when both events are set the finished operation wins. Without a
  // stop event only the first is waited for.
  DWORD woke = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, remaining_ms(deadline));
  if (woke != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &bytes, TRUE);  // the buffer stays ours until it ends
    // A set stop event becomes ERROR_OPERATION_ABORTED, which serve_one takes as the sign to end
    // its thread.
    error = woke == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    return std::nullopt;
  }
  if (GetOverlappedResult(h, &ov, &bytes, FALSE)) return bytes;
  error = GetLastError();
  return std::nullopt;
}

// One message from a message-mode pipe, at most `limit` bytes.
std::optional<std::string> read_message(HANDLE h, std::size_t limit, HANDLE stop,
                                        Clock::time_point deadline, DWORD& error) {
  // The spare byte shows up a message that is too long. With a limit of 3, one of 4 bytes fits the
  // buffer and fails the size check below, while one of 5 already fails in the read. It also gives
  // a limit of 0 a real buffer.
  std::string buffer(limit + 1, '\0');
  OVERLAPPED ov{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = event.h;
  BOOL started = ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov);
  auto bytes = finish_io(h, ov, started, stop, deadline, error);
  if (!bytes) return std::nullopt;  // ERROR_MORE_DATA: larger than the limit
  if (*bytes > limit) {
    error = ERROR_MORE_DATA;
    return std::nullopt;
  }
  buffer.resize(*bytes);
  return buffer;
}

// True only when the whole text was written. After a success `error` may still hold
// ERROR_IO_PENDING, so it means something only on failure.
bool write_message(HANDLE h, std::string_view text, HANDLE stop, Clock::time_point deadline,
                   DWORD& error) {
  OVERLAPPED ov{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = event.h;
  BOOL started = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov);
  auto bytes = finish_io(h, ov, started, stop, deadline, error);
  return bytes && *bytes == text.size();
}

Result<std::vector<std::string>> parse_hand_over(const std::string& text) {
  // Parsing runs with exceptions off: bad JSON, like text that json_depth_within turns down,
  // becomes a discarded value, which is not an object and fails the check below.
  auto json = json_depth_within(text) ? nlohmann::json::parse(text, nullptr, false)
                                      : nlohmann::json(nlohmann::json::value_t::discarded);
  auto urls = json.is_object() ? json.find("urls") : json.end();
  if (!json.is_object() || urls == json.end() || !urls->is_array()) {
    return Error{"not a hand-over"};
  }
  std::vector<std::string> out;
  for (const auto& url : *urls) {
    // One entry that is not a string rejects the whole message. An empty array is valid and yields
    // no links, which is how a start without links arrives.
    if (!url.is_string()) return Error{"not a hand-over"};
    out.push_back(url.get<std::string>());
  }
  return out;
}

Result<std::string> sid_text(PSID sid) {
  LocalMemory<LPWSTR> text;
  if (!ConvertSidToStringSidW(sid, &text.p)) return Error{win::last_error("ConvertSidToStringSid")};
  return win::to_utf8(text.p);
}

}  // namespace

Result<std::string> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error{win::last_error("OpenProcessToken")};
  }
  Handle token(raw);
  DWORD size = 0;
  // This call is expected to fail and only reports the size needed, so the size is tested and not
  // its result.
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) {
    return Error{win::last_error("GetTokenInformation")};
  }
  // The SID lies inside the buffer, so it is turned into text before the buffer goes.
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The name holds the SID and the session number, so one user signed in to two sessions gets an
// agent in each: the name ends in ".1" in session 1 and ".2" in session 2.
Result<std::wstring> instance_pipe_name() {
  auto sid = current_user_sid();
  if (!sid) return Error{sid.error()};
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return win::to_wide("\\\\.\\pipe\\com.sorvel.agent." + sid.value() + "." +
                      std::to_string(session));
}

// The owner is named outright because an elevated process may by default create objects owned by
// the Administrators group, and hand_over accepts only a pipe owned by the user.
Result<std::wstring> instance_pipe_sddl() {
  auto sid = current_user_sid();
  if (!sid) return Error{sid.error()};
  // Owned by the user, a protected DACL (nothing inherited) that admits the user alone.
  return win::to_wide("O:" + sid.value() + "D:P(A;;GA;;;" + sid.value() + ")");
}

Result<std::wstring> security_of(HANDLE object) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD status = GetSecurityInfo(object, SE_KERNEL_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, nullptr, nullptr, &raw);
  // Takes ownership before the status is looked at, so each return below frees the descriptor.
  LocalMemory<PSECURITY_DESCRIPTOR> descriptor{raw};
  if (status != ERROR_SUCCESS) return Error{"GetSecurityInfo: " + win::error_text(status)};
  LocalMemory<LPWSTR> text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.p, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text.p, nullptr)) {
    return Error{win::last_error("ConvertSecurityDescriptorToStringSecurityDescriptor")};
  }
  return std::wstring(text.p);
}

// Creating the pipe is itself the single-instance test: FILE_FLAG_FIRST_PIPE_INSTANCE makes the
// call fail when the name already exists. The pipe has one instance, so further clients find it
// busy while one is served.
Result<std::unique_ptr<InstanceServer>> InstanceServer::claim(
    const std::wstring& name, Deliver deliver, std::chrono::milliseconds client_bound) {
  auto sddl = instance_pipe_sddl();
  if (!sddl) return Error{sddl.error()};
  LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.value().c_str(), SDDL_REVISION_1,
                                                            &descriptor.p, nullptr)) {
    return Error{win::last_error("ConvertStringSecurityDescriptorToSecurityDescriptor")};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.p, FALSE};
  HANDLE pipe = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
      static_cast<DWORD>(kMaxHandOverBytes), 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      return Error{"another agent is running"};
    }
    return Error{"CreateNamedPipe: " + win::error_text(error)};
  }
  // Manual reset, so that once set it ends every later wait of the thread as well.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) {
    auto error = win::last_error("CreateEvent");
    CloseHandle(pipe);
    return Error{error};
  }
  // From here the server owns both handles and closes them in its destructor.
  return std::unique_ptr<InstanceServer>(
      new InstanceServer(pipe, stop, name, std::move(deliver), client_bound));
}

// The thread starts inside the initializer list and uses the other members at once. Members are
// initialized in the order the class declares them, so thread_ has to be declared after all that
// serve uses.
InstanceServer::InstanceServer(HANDLE pipe, HANDLE stop, std::wstring name, Deliver deliver,
                               std::chrono::milliseconds client_bound)
    : pipe_(pipe),
      stop_(stop),
      name_(std::move(name)),
      deliver_(std::move(deliver)),
      client_bound_(client_bound),
      thread_([this] { serve(); }) {}

InstanceServer::~InstanceServer() {
  // The order matters: the event wakes the thread from its waits, join lets it finish, and only
  // then are the handles it uses closed. A deliver_ call in progress is waited for, so it must not
  // destroy the server itself.
  SetEvent(stop_);
  thread_.join();
  CloseHandle(pipe_);
  CloseHandle(stop_);
}

void InstanceServer::serve() {
  while (serve_one()) {
  }
}

// One client: connect, read its hand-over, deliver, reply, and wait for it to hang up, each
// step bounded so that a client that stalls cannot keep the next one out. False once stopped.
bool InstanceServer::serve_one() {
  OVERLAPPED ov{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = event.h;
  DWORD error = 0;
  BOOL connected = ConnectNamedPipe(pipe_, &ov);
  // ERROR_PIPE_CONNECTED means that a client connected before this call, which is as good as a
  // connection.
  if (!connected && GetLastError() != ERROR_PIPE_CONNECTED) {
    auto done = finish_io(pipe_, ov, FALSE, stop_, Clock::time_point::max(), error);
    if (!done) {
      if (error == ERROR_OPERATION_ABORTED) return false;
      // A client that came and went before the connection completed; the pause keeps a
      // lasting failure from spinning.
      DisconnectNamedPipe(pipe_);
      return WaitForSingleObject(stop_, 50) != WAIT_OBJECT_0;
    }
  }
  // One deadline covers reading, replying and the hang-up together, so slow steps do not add up
  // beyond client_bound_.
  const auto deadline = Clock::now() + client_bound_;
  auto message = read_message(pipe_, kMaxHandOverBytes, stop_, deadline, error);
  if (message) {
    auto urls = parse_hand_over(*message);
    if (urls) {
      // Delivery comes before the reply, so "ok" tells the client that the links were passed on.
      // It runs on the server's thread, and the next client waits until it returns.
      deliver_(std::move(urls).value());
      if (write_message(pipe_, kReply, stop_, deadline, error)) {
        // The reply is lost if the pipe is disconnected before the client has read it.
        read_message(pipe_, 0, stop_, deadline, error);
      }
    }
  }
  // The only pipe instance must be disconnected before ConnectNamedPipe can take another client. A
  // message that did not parse ends here too, with no reply.
  DisconnectNamedPipe(pipe_);
  return error != ERROR_OPERATION_ABORTED;
}

Result<bool> hand_over(const std::wstring& name, const std::vector<std::string>& urls,
                       std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  const std::string message =
      nlohmann::json{{"urls", urls}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The server reads with the same limit, so a longer message is refused here before connecting.
  if (message.size() > kMaxHandOverBytes) return Error{"the links are too long to hand over"};
  HANDLE raw = INVALID_HANDLE_VALUE;
  // WaitNamedPipeW reserves nothing: another start may take the pipe first, so the open is tried
  // again until the deadline. The separate test for 0 is needed because that function reads a
  // timeout of 0 as the pipe's default wait.
  for (;;) {
    // Identification only: the running agent learns who we are, it cannot act as us.
    raw = CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (raw != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return Error{"CreateFile: " + win::error_text(error)};
    // Another start is being served: wait for the pipe, within the bound.
    if (remaining_ms(deadline) == 0 || !WaitNamedPipeW(name.c_str(), remaining_ms(deadline))) {
      return Error{"the running agent did not answer in time"};
    }
  }
  Handle pipe(raw);
  // A client's handle starts in byte mode; read_message needs message mode to get the reply as one
  // unit.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe.h, &mode, nullptr, nullptr)) {
    return Error{win::last_error("SetNamedPipeHandleState")};
  }
  // A pipe made by anyone else is not our agent's, whatever its name says.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  DWORD status = GetSecurityInfo(pipe.h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                 nullptr, nullptr, nullptr, &raw_descriptor);
  // `owner` points into this descriptor, so it has to stay alive until sid_text has run.
  LocalMemory<PSECURITY_DESCRIPTOR> descriptor{raw_descriptor};
  if (status != ERROR_SUCCESS) return Error{"GetSecurityInfo: " + win::error_text(status)};
  auto owner_text = sid_text(owner);
  auto user = current_user_sid();
  // This comes before the write, so no link reaches a pipe with another owner. If either SID
  // cannot be read, the pipe is refused as well.
  if (!owner_text || !user || owner_text.value() != user.value()) {
    return Error{"the pipe belongs to another user"};
  }
  DWORD error = 0;
  if (!write_message(pipe.h, message, nullptr, deadline, error)) {
    return Error{"the running agent did not take the links: " + win::error_text(error)};
  }
  auto reply = read_message(pipe.h, sizeof kReply, nullptr, deadline, error);
  if (!reply) return Error{"the running agent did not answer in time"};
  if (*reply != kReply) return Error{"the running agent refused the links"};
  // Returning closes the pipe, which ends the server's last read and frees it for the next client.
  return true;
}

}  // namespace sorvel::winshell
