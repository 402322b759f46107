#pragma once
// The platform seam for the computer's sleep, wake and network changes. Linux: logind's
// PrepareForSleep on the system bus with a "delay" inhibitor lock, and GIO's network monitor.
// Windows: PowerRegisterSuspendResumeNotification (or the tray window's WM_POWERBROADCAST) and
// NotifyIpInterfaceChange. Nothing here may pull in POSIX, GLib or <windows.h>.

#include <functional>
#include <memory>

namespace sorvel::platform {

// Called on a thread of the watch's own (never a runtime thread); each must return quickly.
struct PowerHandlers {
  // Sleep is coming. Call `done` (once, from any thread) when the links are closed: the sleep
  // waits for it as long as the system allows (logind's delay lock, Windows's two seconds).
  std::function<void(std::function<void()> done)> before_sleep;
  // The computer woke up.
  std::function<void()> resumed;
  // The network changed; `available`: some network (a default route) is there.
  std::function<void(bool available)> network_changed;
};

struct PowerWatchOptions {
  // False: the caller hears of sleep and wake itself (the Windows tray's window gets
  // WM_POWERBROADCAST) and this watch follows only the network.
  bool sleep = true;
  // Linux: false runs the watch on the calling thread's GLib main loop (the GTK shell's, which
  // must be running); true on a small thread of its own. Windows: unused.
  bool own_thread = true;
};

// Stops watching when destroyed (after which no handler runs). Where the system has no such
// service (no system bus, no login manager) it says so once in the log and watches what it can.
class PowerWatch {
 public:
  virtual ~PowerWatch() = default;
};

std::unique_ptr<PowerWatch> watch_power(PowerHandlers handlers, PowerWatchOptions options = {});

}  // namespace sorvel::platform
