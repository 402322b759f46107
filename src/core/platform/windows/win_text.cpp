/*
 * Converts text with paired Win32 calls, one to measure and one to fill, and builds error messages
 * on top: last_error takes the thread's code and error_text words it through to_utf8.
 */
#include "core/platform/windows/win_text.hpp"

#include <climits>

namespace sorvel::platform::win {

std::wstring to_wide(std::string_view utf8) {
  // The API takes int lengths and fails on zero, so empty and oversized input both give an empty
  // string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree; IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer ? buffer : L"", buffer ? n : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = text.empty() ? "Unknown error" : to_utf8(text);
  if (buffer) LocalFree(buffer);
  return out + " (" + std::to_string(code) + ")";
}

std::string last_error(std::string_view what) {
  // Read before the strings are built, since that work may overwrite the code.
  const DWORD code = GetLastError();
  return std::string(what) + ": " + error_text(code);
}

}  // namespace sorvel::platform::win
