#include "windows_shell/page_facilities.hpp"

#include "core/platform/windows/win_text.hpp"

#include <shellapi.h>

namespace sorvel::winshell {

Result<void> open_in_browser(const std::string& url) {
  const std::wstring wide = platform::win::to_wide(url);
  // Values above 32 mean success; below, an error code in the handle's place.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  return Error{"the browser could not be started (ShellExecute: " + std::to_string(result) + ")"};
}

}  // namespace sorvel::winshell
