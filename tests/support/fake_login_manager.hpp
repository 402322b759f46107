#pragma once
// A stand-in for logind on a private bus: a dbus-daemon of its own (pointed at by
// DBUS_SYSTEM_BUS_ADDRESS while it lives) and, on a thread of its own, a service owning
// org.freedesktop.login1 whose Manager hands out inhibitor descriptors and emits
// PrepareForSleep. A lock is held while any copy of the descriptor it handed out is open, as
// with logind (it keeps the read end of a pipe and watches for the hang-up).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sorvel::test {

class FakeLoginManager {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
  };

  // serve false: the bus alone, with no login manager on it until serve_login1().
  explicit FakeLoginManager(bool serve = true);
  ~FakeLoginManager();
  FakeLoginManager(const FakeLoginManager&) = delete;
  FakeLoginManager& operator=(const FakeLoginManager&) = delete;

  const std::string& address() const;
  // The login manager comes onto the bus (when it is not there yet).
  void serve_login1();

  // Every Inhibit call so far, in order.
  std::vector<Inhibit> inhibits() const;
  // Locks handed out whose descriptor is still open somewhere.
  int held() const;
  // Waits (bounded) until held() == count and at least `taken` locks were handed out in all.
  bool wait_held(int count, std::size_t taken,
                 std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  // Emits PrepareForSleep(going) from the login manager's name.
  void prepare_for_sleep(bool going);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sorvel::test
