// The relayed messages' reader and writer against nlohmann's own: the same values from the
// same text, the same text from the same values, also for odd numbers, escapes, text that is
// not UTF-8 and strings of megabytes.

#include "core/json_codec.hpp"
#include "core/json_depth.hpp"
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace sorvel {
namespace {

using nlohmann::json;
using namespace std::string_view_literals;

std::optional<json> nlohmann_read(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Equal values of equal kinds: 1 and 1.0, or 0 and -0, are different readings.
void expect_same_reading(std::string_view text) {
  auto ours = read_json(text);
  auto theirs = nlohmann_read(text);
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << "text: " << text;
  if (!ours) return;
  EXPECT_EQ(ours->type(), theirs->type()) << text;
  EXPECT_EQ(*ours, *theirs) << text;
  EXPECT_EQ(compact_json(*ours), compact_json(*theirs)) << text;
}

TEST(JsonCodec, ReadsWhatNlohmannReadsAsItReadsIt) {
  const std::string_view texts[] = {
      // numbers: kinds, signs, ranges, rounding
      "0", "-0", "7", "-1", "7.0", "7e0", "-0.0", "0.1", "1E2", "1e-2", "-1.5E+3",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
      "3.14159265358979323846264338327950288", "1.7976931348623157e308", "2.2250738585072011e-308",
      "4.9e-324", "1e400", "-1e400", "1e-400", "01", "-", "1.", "1.e1", ".5", "1e", "+1",
      // exponents of ten digits: strtod takes them, Boost.JSON alone would not
      "0e4222222200", "-0e4222222200", "1e-4222222200", "1e4222222200", "[0.0e99999999999]",
      // strings: escapes, surrogates, UTF-8 and what is not
      R"("a\u00e9")", R"("\ud83d\ude00")", R"("\ud800")", R"("\udc00")", R"("\ud83d")",
      R"("\/\b\f\n\r\t\"\\")", R"("\u0000")", R"("\x")", "\"\x01\"", "\"\x7f\"", "\"\xe2\x82\xac\"",
      "\"\xe2\x82\"", "\"\xed\xa0\x80\"", "\"\xc0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"",
      // structure
      "{}", "[]", R"({"a":1,"a":2})", R"({"b":1,"a":[1,2,{"c":null}]})", "[true,false,null]",
      " {} ", "{} x", "[1,]", "{\"a\"}", "// c\n{}", "", "  ", "nul", "truex",
      // a BOM, and a NUL byte after the value, where nlohmann stops reading
      "\xEF\xBB\xBF{}", "\xEF\xBB{}", "{}\0"sv, "{} \0 x"sv, "\"a\0b\""sv, "\0"sv};
  for (auto text : texts) expect_same_reading(text);
}

TEST(JsonCodec, ReadsShortRandomTextsAsNlohmannDoes) {
  // Fragments that make numbers, escapes and structure, and bytes that are not UTF-8.
  static constexpr std::string_view pieces[] = {
      "{", "}", "[", "]", ",", ":", "\"",   "\\",   "u",     "d8",       "00",   "e9",   "1",
      "0", "-", ".", "e", "+", " ", "true", "null", "\"k\"", "\xc3\xa9", "\x80", "\xff", "\n"};
  std::mt19937 random(20261218);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    const int n = static_cast<int>(random() % 10);
    for (int k = 0; k < n; ++k) text += pieces[random() % std::size(pieces)];
    expect_same_reading(text);
    if (::testing::Test::HasFailure()) break;  // one report, not thousands
  }
}

TEST(JsonCodec, NestingBeyondTheBoundIsRefused) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(read_json(nested(512)));
  EXPECT_FALSE(read_json(nested(513)));
}

TEST(JsonCodec, WritesWhatCompactJsonWrites) {
  const json values[] = {
      nullptr,
      true,
      json::parse("-0"),
      json::parse("18446744073709551615"),
      -9223372036854775807 - 1,
      0.1,
      -0.0,
      1e300,
      std::numeric_limits<double>::infinity(),  // null, as nlohmann writes it
      "plain",
      "quote \" backslash \\ slash / tab \t newline \n cr \r bell \x07 del \x7f",
      std::string("nul \0 inside", 12),
      "Scène 2 · 中文 · 😀",
      "\xff not UTF-8 \xc3",  // replaced, as compact_json replaces it
      json{{"z", 1}, {"a", json::array({1, "x", nullptr})}, {"k\"ey\n", {{"é", "ü"}}}},
      json::array(),
      json::object(),
  };
  for (const json& value : values) EXPECT_EQ(write_json(value), compact_json(value));
}

TEST(JsonCodec, ShortRandomStringsAndKeysAreWrittenAsCompactJsonWritesThem) {
  std::mt19937 random(7);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    const int n = static_cast<int>(random() % 40);
    for (int k = 0; k < n; ++k) {
      text += static_cast<char>(random() % 4 == 0 ? random() % 256 : 0x20 + random() % 95);
    }
    const json as_value(text);
    const json as_key = {{text, 1}};
    ASSERT_EQ(write_json(as_value), compact_json(as_value)) << text;
    ASSERT_EQ(write_json(as_key), compact_json(as_key)) << text;
  }
}

TEST(JsonCodec, LargeStringsGoThroughWholeAndExact) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (std::size_t i = 0; i < 4 * 1024 * 1024; ++i) base64 += kAlphabet[(i * 7 + i / 64) % 64];
  // The same size with something to escape or to keep as UTF-8 every few hundred bytes, and
  // one such byte at the very end (the writer's last, partial block).
  std::string mixed = base64;
  for (std::size_t i = 333, k = 0; i + 2 < mixed.size(); i += 777, ++k) {
    if (k % 5 == 4) {
      mixed.replace(i, 2, "\xc3\xa9");  // é
    } else {
      mixed[i] = "\"\\\n\x01"[k % 5];
    }
  }
  mixed.back() = '"';
  for (const std::string& text : {base64, mixed}) {
    const json message = {{"d", {{"responseData", {{"imageData", text}}}}}, {"op", 7}};
    const std::string written = write_json(message);
    ASSERT_EQ(written, compact_json(message));
    auto read = read_json(written);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, message);
    EXPECT_EQ(read->type(), message.type());
  }
}

// The shape check jumps from quote to quote; it must count exactly what a scan of every
// character counts, whatever the backslashes before a quote.
std::pair<std::size_t, std::size_t> shape_by_every_character(std::string_view text) {
  std::size_t depth = 0, deepest = 0, values = 1;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      ++values;
    } else if (c == ',' || c == ':') {
      ++values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {deepest, values};
}

void expect_same_shape(std::string_view text) {
  const auto [deepest, values] = shape_by_every_character(text);
  EXPECT_TRUE(json_shape_within(text, deepest, values)) << text;
  if (deepest > 0) {
    EXPECT_FALSE(json_shape_within(text, deepest - 1, values)) << text;
  }
  if (values > 1) {  // the text itself is one value, never refused
    EXPECT_FALSE(json_shape_within(text, deepest, values - 1)) << text;
  }
}

TEST(JsonShape, CountsDepthAndValuesOutsideStringsOnly) {
  const std::string_view texts[] = {R"({"a":[1,2,{"b":"[{,:"}]})",
                                    R"(["\"[", "\\", "\\\"{,", "\\\\"])",
                                    R"("\\\\\"[")",
                                    R"([["unterminated \"[[[)",
                                    R"(]]]{)",
                                    R"({"k\\":"v\\\\","x":[[]]})",
                                    ""};
  for (auto text : texts) expect_same_shape(text);
  std::mt19937 random(99);
  static constexpr char alphabet[] = "[]{},:\"\\ab";
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    const int n = static_cast<int>(random() % 24);
    for (int k = 0; k < n; ++k) text += alphabet[random() % (sizeof alphabet - 1)];
    expect_same_shape(text);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace sorvel
