// Text at the Win32 boundary. Run in a French locale, whose system messages are not ASCII (the
// ANSI code page would turn "Accès refusé" into bytes that are not UTF-8 and break JSON).

#include "core/platform/windows/win_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

namespace sorvel {
namespace {

using platform::win::to_utf8;
using platform::win::to_wide;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(WindowsText, ConvertsBetweenUtf8AndUtf16) {
  const std::vector<std::pair<std::string, std::wstring>> table = {
      {"", L""},
      {"plain", L"plain"},
      {"Z\xC3\xBCrich \xE2\x82\xAC", L"Z\u00fcrich \u20ac"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const auto& [utf8, wide] : table) {
    EXPECT_EQ(to_wide(utf8), wide) << utf8;
    EXPECT_EQ(to_utf8(wide), utf8) << utf8;
  }
  // Broken input on either side becomes U+FFFD instead of invalid output.
  EXPECT_EQ(to_utf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(to_wide("a\xFF"), L"a\uFFFD");
  // The standard library's narrow paths are UTF-8 here, so path.string() is safe in lines.
  EXPECT_EQ(std::filesystem::path(L"Z\u00fcrich").string(), "Z\xC3\xBCrich");
}

TEST(WindowsText, ErrorTextsAreUtf8WithTheirCode) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                     DWORD{ERROR_NOT_FOUND}, DWORD{WSAECONNREFUSED}, DWORD{0xDEADBEEF}}) {
    const auto text = platform::win::error_text(code);
    EXPECT_THAT(text, EndsWith(" (" + std::to_string(code) + ")"));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NO_THROW((void)nlohmann::json(text).dump()) << text;
  }
  // The locale took effect: "Accès refusé" with its accents in UTF-8.
  EXPECT_THAT(platform::win::error_text(ERROR_ACCESS_DENIED), HasSubstr("\xC3\xA8"));
}

TEST(WindowsText, AsioErrorTextsAreUtf8) {
  // Asio's errors come through Boost.System, built to take them as UTF-16 as well.
  for (int code : {int{ERROR_ACCESS_DENIED}, WSAECONNREFUSED, WSAETIMEDOUT}) {
    const auto text = boost::system::error_code(code, boost::system::system_category()).message();
    EXPECT_NO_THROW((void)nlohmann::json(text).dump()) << code;
  }
  EXPECT_THAT(
      boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category()).message(),
      HasSubstr("\xC3\xA8"));
}

}  // namespace
}  // namespace sorvel
