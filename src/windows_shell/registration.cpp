/*
 * Stores and reads the registry values that start the agent at login and open its links, under the
 * hive and prefix of a `RegistryRoot`. `set_string` and `get_string` do the registry work, and
 * `quoted_command` builds the command lines. `enable` and `is_enabled` build the same command, so
 * a value counts as enabled only when it names this executable.
 */
#include "windows_shell/registration.hpp"

#include "core/platform/windows/win_text.hpp"

#include <optional>

namespace sorvel::winshell {

namespace win = platform::win;

namespace {

constexpr wchar_t kRunKey[] = L"\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kSchemeKey[] = L"\\Classes\\sorvel";

// A null `name` writes the key's default value, and a missing key is created. The size is in bytes
// with the terminator: two characters take (2 + 1) * 2 = 6.
Result<void> set_string(const RegistryRoot& root, const std::wstring& key, const wchar_t* name,
                        const std::wstring& value) {
  const std::wstring path = root.prefix + key;
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  LSTATUS status = RegSetKeyValueW(root.hive, path.c_str(), name, REG_SZ, value.c_str(), bytes);
  if (status != ERROR_SUCCESS)
    return Error{"registry " + win::to_utf8(path) + ": " + win::error_text(status)};
  return {};
}

// Asks for the size first, then the data. A missing value, one of another type, or one that
// outgrew the buffer between the calls gives nullopt.
std::optional<std::wstring> get_string(const RegistryRoot& root, const std::wstring& key,
                                       const wchar_t* name) {
  const std::wstring path = root.prefix + key;
  DWORD bytes = 0;
  if (RegGetValueW(root.hive, path.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root.hive, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The reported size counts the terminator, which would otherwise stay in the string as a
  // character.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

}  // namespace

// The quotes keep a path with spaces in one piece; the shell puts the link in place of `%1`.
std::wstring quoted_command(const std::filesystem::path& exe, bool with_link_argument) {
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (with_link_argument) command += L" \"%1\"";
  return command;
}

Result<void> register_link_scheme(const std::filesystem::path& exe, const RegistryRoot& root) {
  const std::wstring key = kSchemeKey;
  // All four writes run while the list is built, before the loop looks at them: a failure does not
  // stop the later ones, and the first error is returned.
  for (auto done :
       {set_string(root, key, nullptr, L"URL:Sorvel Agent"),
        set_string(root, key, L"URL Protocol", L""),
        set_string(root, key + L"\\DefaultIcon", nullptr, L"\"" + exe.wstring() + L"\",0"),
        set_string(root, key + L"\\shell\\open\\command", nullptr, quoted_command(exe, true))}) {
    if (!done) return done;
  }
  return {};
}

std::wstring link_scheme_command(const RegistryRoot& root) {
  return get_string(root, std::wstring(kSchemeKey) + L"\\shell\\open\\command", nullptr)
      .value_or(L"");
}

RunAtLogin RunAtLogin::for_current_user() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A full buffer means the path was cut. With 300 characters, the first call returns 260, the
    // buffer grows to 520, and the second returns 300.
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return RunAtLogin{std::filesystem::path(path), RegistryRoot{}};
}

Result<void> RunAtLogin::enable() const {
  return set_string(root, kRunKey, kRunValueName, quoted_command(executable, false));
}

Result<void> RunAtLogin::disable() const {
  const std::wstring path = root.prefix + kRunKey;
  LSTATUS status = RegDeleteKeyValueW(root.hive, path.c_str(), kRunValueName);
  // A value that is already gone counts as disabled.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return Error{"registry " + win::to_utf8(path) + ": " + win::error_text(status)};
  }
  return {};
}

// The comparison ignores case, as Windows paths do. Another copy's command gives false, which lets
// `main` write this one's.
bool RunAtLogin::is_enabled() const {
  auto value = get_string(root, kRunKey, kRunValueName);
  return value &&
         CompareStringOrdinal(value->c_str(), -1, quoted_command(executable, false).c_str(), -1,
                              TRUE) == CSTR_EQUAL;
}

}  // namespace sorvel::winshell
