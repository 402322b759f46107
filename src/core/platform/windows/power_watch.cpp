// Sleep and wake through PowerRegisterSuspendResumeNotification (no window needed), the network
// through NotifyIpInterfaceChange. Both call back on threads of the system's.

// Before <windows.h>, in this order: the IP helper wants the socket headers first.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "core/platform/windows/power.hpp"

#include "core/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// powrprof.h of the Windows SDK; mingw-w64's headers lack them (its import library has them).
extern "C" {
typedef ULONG CALLBACK SorvelDeviceNotifyCallback(PVOID context, ULONG type, PVOID setting);
struct SorvelDeviceNotifySubscribeParameters {
  SorvelDeviceNotifyCallback* callback;
  PVOID context;
};
DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient,
                                                    HPOWERNOTIFY* registration);
DWORD WINAPI PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration);
}

namespace sorvel::platform {
namespace {

constexpr DWORD kDeviceNotifyCallback = 2;  // DEVICE_NOTIFY_CALLBACK

// Some interface other than the loopback one is connected.
bool network_available() {
  MIB_IPINTERFACE_TABLE* table = nullptr;
  if (GetIpInterfaceTable(AF_UNSPEC, &table) != NO_ERROR || !table) return true;  // cannot tell
  bool any = false;
  for (ULONG i = 0; i < table->NumEntries && !any; ++i) {
    const auto& row = table->Table[i];
    any = row.Connected && row.InterfaceLuid.Info.IfType != IF_TYPE_SOFTWARE_LOOPBACK;
  }
  FreeMibTable(table);
  return any;
}

class WindowsPowerWatch final : public PowerWatch {
 public:
  WindowsPowerWatch(PowerHandlers handlers, PowerWatchOptions options)
      : handlers_(std::move(handlers)) {
    if (options.sleep && (handlers_.before_sleep || handlers_.resumed)) {
      parameters_.callback = on_power;
      parameters_.context = this;
      const DWORD error =
          PowerRegisterSuspendResumeNotification(kDeviceNotifyCallback, &parameters_, &power_);
      if (error != ERROR_SUCCESS) {
        power_ = nullptr;
        log::info(
            "[Power] sleep and wake are not watched (PowerRegisterSuspendResumeNotification: " +
            std::to_string(error) + ")");
      }
    }
    if (handlers_.network_changed) {
      const auto error = NotifyIpInterfaceChange(AF_UNSPEC, on_interface, this, FALSE, &network_);
      if (error != NO_ERROR) {
        network_ = nullptr;
        log::info("[Power] network changes are not watched (NotifyIpInterfaceChange: " +
                  std::to_string(error) + ")");
      }
    }
  }

  // Both cancellations wait for a callback under way.
  ~WindowsPowerWatch() override {
    if (network_) CancelMibChangeNotify2(network_);
    if (power_) PowerUnregisterSuspendResumeNotification(power_);
  }

 private:
  static ULONG CALLBACK on_power(PVOID context, ULONG type, PVOID) {
    auto* self = static_cast<WindowsPowerWatch*>(context);
    win::take_power_event(self->handlers_, type);
    return ERROR_SUCCESS;
  }

  // One change comes as a callback per interface and address family: the same answer again
  // within a second says nothing new.
  static VOID NETIOAPI_API_ on_interface(PVOID context, PMIB_IPINTERFACE_ROW,
                                         MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WindowsPowerWatch*>(context);
    const bool available = network_available();
    {
      std::lock_guard lock(self->mutex_);
      const ULONGLONG now = GetTickCount64();
      if (self->told_ && self->last_available_ == available && now - self->last_at_ < 1000) return;
      self->told_ = true;
      self->last_available_ = available;
      self->last_at_ = now;
    }
    self->handlers_.network_changed(available);
  }

  PowerHandlers handlers_;
  SorvelDeviceNotifySubscribeParameters parameters_{};
  HPOWERNOTIFY power_ = nullptr;
  HANDLE network_ = nullptr;
  std::mutex mutex_;
  bool told_ = false;
  bool last_available_ = false;
  ULONGLONG last_at_ = 0;
};

}  // namespace

namespace win {

bool take_power_event(const PowerHandlers& handlers, WPARAM event, std::chrono::milliseconds wait) {
  if (event == PBT_APMSUSPEND) {
    if (!handlers.before_sleep) return true;
    // Shared with `done`, which may come after the wait gave up.
    struct Signal {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      ~Signal() {
        if (event) CloseHandle(event);
      }
    };
    auto signal = std::make_shared<Signal>();
    handlers.before_sleep([signal] {
      if (signal->event) SetEvent(signal->event);
    });
    if (signal->event) WaitForSingleObject(signal->event, static_cast<DWORD>(wait.count()));
    return true;
  }
  // PBT_APMRESUMESUSPEND follows this one when a user is present: one wake, not two.
  if (event == PBT_APMRESUMEAUTOMATIC) {
    if (handlers.resumed) handlers.resumed();
    return true;
  }
  return false;
}

}  // namespace win

std::unique_ptr<PowerWatch> watch_power(PowerHandlers handlers, PowerWatchOptions options) {
  return std::make_unique<WindowsPowerWatch>(std::move(handlers), options);
}

}  // namespace sorvel::platform
