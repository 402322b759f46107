// The installation's relay API key on Windows: a string value that the installer writes to the
// machine's registry, readable by every user and writable by administrators only:
//   HKEY_LOCAL_MACHINE\SOFTWARE\Sorvel\Agent  value "ApiKey" (REG_SZ)

#include "core/api_key.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/platform/windows/win_text.hpp"

#include <windows.h>

namespace sorvel::platform {

namespace {

constexpr wchar_t kKey[] = L"SOFTWARE\\Sorvel\\Agent";
constexpr wchar_t kValue[] = L"ApiKey";
constexpr char kSource[] = "HKLM\\SOFTWARE\\Sorvel\\Agent\\ApiKey";
constexpr DWORD kMaxBytes = 4096;

}  // namespace

std::string installation_api_key() {
  std::wstring text(kMaxBytes / sizeof(wchar_t), L'\0');
  DWORD bytes = kMaxBytes;
  // RRF_RT_REG_SZ: any other type is refused; the text comes back terminated.
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
  if (status == ERROR_FILE_NOT_FOUND) return {};  // no key configured
  if (status != ERROR_SUCCESS) {
    log::error(std::string("[Store] API key ignored: cannot read ") + kSource + ": " +
               win::error_text(static_cast<DWORD>(status)));
    return {};
  }
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return api_key_from_text(win::to_utf8(text), kSource);
}

}  // namespace sorvel::platform
