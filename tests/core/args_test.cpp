/*
 * Feeds ArgReader good and bad JSON and checks the values it returns and the error text it keeps.
 * A read with a wrong or absent argument does not throw; the reader stores the problem, and
 * error() gives it afterwards. One reader can therefore serve several reads in a row, with a
 * single check at the end.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

using nlohmann::json;

// Reads {"port": value} as a port; nullopt error means accepted.
std::optional<std::string> port_error(const json& args) {
  // The port itself is dropped: acceptance shows in error(), which stays empty after a good read.
  ArgReader r(args);
  (void)r.port("port");
  return r.error();
}

TEST(ArgReader, PortAcceptsOnlyJsonIntegersFrom0To65535) {
  const std::string range = "invalid argument: port must be an integer from 0 to 65535";
  // The range has to be checked at full width. Cut to 16 bits, 65536 would become 0, 70000 would
  // become 4464 and 18446744073709551615 (2^64 - 1) would become 65535, and all three would pass.
  // 4455.0 is refused because JSON stores it as a float, whole or not.
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"port", 0}}, std::nullopt},
      {{{"port", 65535}}, std::nullopt},
      {{{"port", 65536}}, range},
      {{{"port", 70000}}, range},
      {{{"port", -1}}, range},
      {{{"port", "4455"}}, range},
      {{{"port", 4455.0}}, range},
      {{{"port", true}}, range},
      {{{"port", nullptr}}, range},
      {{{"port", json::parse("18446744073709551615")}}, range},
      {json::object(), "missing argument: port"},
      {json::array(), "invalid arguments: expected an object"},
      {"port", "invalid arguments: expected an object"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(port_error(args), error) << args.dump();
}

TEST(ArgReader, ReadsEachTypeAndReportsTheFirstProblemOnly) {
  // 4294967295 is the top of the 32-bit range. The key "extra" is not read by any call below and
  // must not count as an error.
  json args = {{"host", "h"},        {"on", true},        {"width", 4294967295u},
               {"urls", {"a", "b"}}, {"obj", {{"k", 1}}}, {"extra", 1}};
  ArgReader r(args);
  EXPECT_EQ(r.string("host"), "h");
  EXPECT_TRUE(r.boolean("on"));
  EXPECT_EQ(r.u32("width"), 4294967295u);
  EXPECT_EQ(r.strings("urls"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.object("obj"), (json{{"k", 1}}));
  EXPECT_FALSE(r.error());

  // Three reads fail here, but the text about host, the first one, must survive the later two.
  ArgReader bad(json{{"host", 5}, {"width", -1}});
  bad.string("host");
  bad.u32("width");
  bad.string("missing");
  EXPECT_EQ(bad.error(), "invalid argument: host must be a string");
}

TEST(ArgReader, EachKindOfWrongValueHasAPlainText) {
  const std::pair<std::function<void(ArgReader&)>, std::string> cases[] = {
      {[](ArgReader& r) { r.string("x"); }, "invalid argument: x must be a string"},
      {[](ArgReader& r) { r.boolean("x"); }, "invalid argument: x must be a boolean"},
      {[](ArgReader& r) { r.u32("x"); },
       "invalid argument: x must be an integer from 0 to 4294967295"},
      {[](ArgReader& r) { r.strings("x"); }, "invalid argument: x must be an array of strings"},
      {[](ArgReader& r) { r.object("x"); }, "invalid argument: x must be an object"},
  };
  for (const auto& [read, text] : cases) {
    // The array [1] is wrong for all five reads: it is no string, boolean, integer or object, and
    // its element is not a string.
    ArgReader r(json{{"x", json::array({1})}});
    read(r);
    EXPECT_EQ(r.error(), text);
  }
  // One bad element refuses the whole list, even after a good one.
  ArgReader mixed(json{{"x", json::array({"a", 1})}});
  mixed.strings("x");
  EXPECT_EQ(mixed.error(), "invalid argument: x must be an array of strings");
}

TEST(ArgReader, NullArgumentsCountAsAnEmptyObject) {
  ArgReader r(nullptr);
  EXPECT_FALSE(r.error());
  r.string("host");
  EXPECT_EQ(r.error(), "missing argument: host");
}

TEST(ArgReader, SettingsUseTheFileRules) {
  json settings = {{"obsHost", "h"},          {"obsPort", 1},       {"obsPassword", "p"},
                   {"sorvelBackendUrl", "u"}, {"accessToken", "a"}, {"launchOnStartup", false},
                   {"apiKey", "ignored"}};
  ArgReader ok(json{{"settings", settings}});
  // An absent refreshToken reads as empty, while apiKey stays empty although the input has one.
  auto s = ok.settings("settings");
  EXPECT_FALSE(ok.error());
  EXPECT_EQ(s.refreshToken, "");
  EXPECT_EQ(s.apiKey, "");
  EXPECT_EQ(s.obsHost, "h");

  settings.erase("obsPort");
  ArgReader missing(json{{"settings", settings}});
  missing.settings("settings");
  EXPECT_EQ(missing.error(), "invalid argument: settings: obsPort is missing");

  // This puts back the key erased above, one past the top of the range.
  settings["obsPort"] = 65536;
  ArgReader range(json{{"settings", settings}});
  range.settings("settings");
  EXPECT_EQ(range.error(),
            "invalid argument: settings: obsPort must be an integer from 0 to 65535");

  // With the whole argument absent, the text has no inner "settings:" part.
  ArgReader absent(json::object());
  absent.settings("settings");
  EXPECT_EQ(absent.error(), "missing argument: settings");
}

}  // namespace
}  // namespace sorvel
