#pragma once
// The agent's entries in the current user's registry: the sorvel: link scheme
// (HKCU\Software\Classes\sorvel) and start at login (the Run key). Per user, so no
// administrator is needed; the installer writes the same values and its uninstaller removes them.

#include "core/result.hpp"

#include <windows.h>

#include <filesystem>
#include <string>

namespace sorvel::winshell {

// Where the entries live; tests point it at a key of their own.
struct RegistryRoot {
  HKEY hive = HKEY_CURRENT_USER;
  std::wstring prefix = L"Software";  // Classes and Microsoft\...\Run are under it
};

inline constexpr wchar_t kRunValueName[] = L"Sorvel Agent";

// "\"<exe>\"" plus, for the scheme, " \"%1\"": a path with spaces stays one argument.
std::wstring quoted_command(const std::filesystem::path& exe, bool with_link_argument);

Result<void> register_link_scheme(const std::filesystem::path& exe, const RegistryRoot& root = {});
// The command the scheme opens, empty when it is not registered.
std::wstring link_scheme_command(const RegistryRoot& root = {});

struct RunAtLogin {
  std::filesystem::path executable;
  RegistryRoot root;

  // The running executable, in the real Run key.
  static RunAtLogin for_current_user();

  Result<void> enable() const;
  Result<void> disable() const;
  // True when the Run value starts this executable.
  bool is_enabled() const;
};

}  // namespace sorvel::winshell
