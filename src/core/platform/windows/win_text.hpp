#pragma once
// Text at the Win32 boundary: the agent's strings are UTF-8, the system's are UTF-16. Windows
// error texts are taken as UTF-16 and converted here, never through the ANSI code page, so they
// are valid UTF-8 when they reach JSON or a log line.

#include <windows.h>

#include <string>
#include <string_view>

namespace sorvel::platform::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// The system's message for a Win32 error code, e.g. "Element not found. (1168)".
std::string error_text(DWORD code);

// "<what>: <the message for GetLastError()>".
std::string last_error(std::string_view what);

}  // namespace sorvel::platform::win
