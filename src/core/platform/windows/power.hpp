#pragma once
// Sleep and wake as Windows tells them, for the two programs: the tray's window gets
// WM_POWERBROADCAST, the console program a PowerRegisterSuspendResumeNotification callback;
// both end up here.

#include "core/power_watch.hpp"

#include <windows.h>

#include <chrono>

namespace sorvel::platform::win {

// How long a suspend notification waits for the links: Windows sleeps once it returns, and
// allows an application about two seconds.
inline constexpr std::chrono::milliseconds kSleepWait{1800};

// One power broadcast (PBT_APMSUSPEND: before_sleep, waiting for its done at most `wait`;
// PBT_APMRESUMEAUTOMATIC: resumed). True when the event was one of those two.
bool take_power_event(const PowerHandlers& handlers, WPARAM event,
                      std::chrono::milliseconds wait = kSleepWait);

}  // namespace sorvel::platform::win
