// Finding obs-websocket's settings: small fixture folders laid out as OBS lays out its own, in a
// temporary folder (never the real home).

#include "obs_client/obs_settings.hpp"
#include "support/async_test.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace sorvel::obs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Relative to a config folder, so the same constant serves as a key in a Case's file maps and,
// behind ".config/" or the Flatpak prefix, as the source the answer must show.
const std::string kJsonPath = "obs-studio/plugin_config/obs-websocket/config.json";
const std::string kIniPath = "obs-studio/global.ini";
const std::string kBom = "\xEF\xBB\xBF";

// As obs-websocket 5.5 writes it.
std::string config_json(bool enabled = true, int port = 4455, std::string password = "newpass") {
  // The port goes in unchecked, which lets the cases write 0 and 70000. Authentication is always
  // on here; the case with it off goes through global_ini.
  return json{{"alerts_enabled", false},   {"auth_required", true},       {"first_load", false},
              {"server_enabled", enabled}, {"server_password", password}, {"server_port", port}}
      .dump(4);
}

// As OBS 29 (obs-websocket 5.1) writes it, with the sections around it.
std::string global_ini(std::string websocket_lines) {
  // The ServerPort=1 under [Video] is a decoy. When websocket_lines has no ServerPort, as in the
  // missing-key case, a reader that ignored sections would pick up 1 and report settings instead
  // of finding none.
  return "[General]\r\nPre19Defaults=false\r\nFirstRun=true\r\n\r\n"
         "[BasicWindow]\r\ngridMode=false\r\n\r\n[OBSWebSocket]\r\n" +
         websocket_lines + "\r\n[Video]\r\nServerPort=1\r\n";
}
// Port and password differ from config_json's defaults (4466 and "oldpass" against 4455 and
// "newpass"), so when both files exist the answer itself shows which one was read.
const std::string kIniSection =
    "FirstLoad=false\r\nServerEnabled=true\r\nServerPort=4466\r\nAlertsEnabled=false\r\n"
    "AuthRequired=true\r\nServerPassword=oldpass\r\n";

// One row of the search table: the files to lay out in each place and the whole answer expected.
// An empty map leaves that place without even its folder.
struct Case {
  std::string name;
  // Relative to the usual config folder ("home/.config") or the Flatpak one
  // ("home/.var/app/com.obsproject.Studio/config"): path -> content. A content of "/" makes the
  // path a folder.
  std::map<std::string, std::string> usual;
  std::map<std::string, std::string> flatpak;
  json answer;  // with the source relative to the home folder
};

// A path under the home folder as the answer shows it: "~", then the platform's separators.
std::string under_home(const std::string& relative) {
  std::string shown = "~";  // appended: GCC 12 at -O3 warns wrongly on a prepended literal
  // The separator is a wchar_t on Windows, so it is narrowed before it joins a std::string.
  shown += static_cast<char>(fs::path::preferred_separator);
  return shown + fs::path(relative).make_preferred().string();
}

// Answers are compared as whole JSON objects, so a key added to or dropped from the real answer
// fails every case that finds something. The host is fixed because no fixture sets one.
json found(bool enabled, int port, std::string password, bool auth, std::string source) {
  return {{"authRequired", auth},        {"enabled", enabled},   {"found", true},
          {"host", "127.0.0.1"},         {"password", password}, {"port", port},
          {"source", under_home(source)}};
}

// The equality is exact here too: an unusable file must not leave a port, a password or a source
// in the answer.
const json kNotFound = {{"found", false}};

class ObsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("sorvel-obs-settings"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes each entry below root, creating folders as needed. An empty map touches nothing, so
  // root itself may not exist afterwards.
  void lay_out(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      // An ofstream does not create missing folders. Without this the write would fail silently
      // and the case would run against an absent file.
      fs::create_directories((root / path).parent_path());
      if (content == "/") {
        fs::create_directories(root / path);
      } else {
        // Binary mode keeps the \r\n and \n of the fixtures exactly as given on every platform.
        // The temporary stream closes at the end of the statement, so the content is complete
        // before the search starts.
        std::ofstream(root / path, std::ios::binary) << content;
      }
    }
  }

  fs::path dir_;
};

// The place counts before the kind of file: global.ini in the usual folder beats config.json in
// the Flatpak one. The BOM case for global.ini also pins the parsing: spaces around keys and
// values are dropped, TRUE and 1 both mean true, " p=w " splits at the first "=" and gives "p=w",
// and the first of two ServerPassword lines wins.
TEST_F(ObsSettingsTest, FindsTheNewerFileFirstThenGlobalIniThenTheFlatpakPlace) {
  const std::string usual = ".config/";
  const std::string flatpak = ".var/app/com.obsproject.Studio/config/";
  // One byte over the limit by itself. Spaces after a JSON document are still valid JSON, so
  // config_json() + huge can be turned down only for its size.
  const std::string huge(kMaxObsSettingsFile + 1, ' ');
  const std::vector<Case> cases = {
      {"nothing there", {}, {}, kNotFound},
      {"the newer file",
       {{kJsonPath, config_json()}},
       {},
       found(true, 4455, "newpass", true, usual + kJsonPath)},
      {"global.ini of OBS 29",
       {{kIniPath, global_ini(kIniSection)}},
       {},
       found(true, 4466, "oldpass", true, usual + kIniPath)},
      {"both: the newer file wins",
       {{kJsonPath, config_json()}, {kIniPath, global_ini(kIniSection)}},
       {},
       found(true, 4455, "newpass", true, usual + kJsonPath)},
      {"server off",
       {{kJsonPath, config_json(false)}},
       {},
       found(false, 4455, "newpass", true, usual + kJsonPath)},
      {"authentication off, empty password",
       {{kIniPath, global_ini("ServerEnabled=true\nServerPort=4455\nAuthRequired=false\n"
                              "ServerPassword=\n")}},
       {},
       found(true, 4455, "", false, usual + kIniPath)},
      {"the Flatpak place when the usual one has nothing",
       {},
       {{kJsonPath, config_json()}},
       found(true, 4455, "newpass", true, flatpak + kJsonPath)},
      {"the usual place before the Flatpak one",
       {{kIniPath, global_ini(kIniSection)}},
       {{kJsonPath, config_json()}},
       found(true, 4466, "oldpass", true, usual + kIniPath)},
      {"an unusable usual file: the Flatpak one",
       {{kJsonPath, "{not json"}},
       {{kIniPath, global_ini(kIniSection)}},
       found(true, 4466, "oldpass", true, flatpak + kIniPath)},
      {"not JSON: global.ini",
       {{kJsonPath, "{\"server_port\": 4455,"}, {kIniPath, global_ini(kIniSection)}},
       {},
       found(true, 4466, "oldpass", true, usual + kIniPath)},
      {"a missing key in the newer file",
       {{kJsonPath, R"({"server_enabled":true,"server_port":4455,"auth_required":true})"}},
       {},
       kNotFound},
      {"a missing key in global.ini",
       {{kIniPath, global_ini("ServerEnabled=true\nAuthRequired=true\nServerPassword=x\n")}},
       {},
       kNotFound},
      {"a key of another section does not count",
       {{kIniPath,
         "[Video]\nServerPort=4455\n[OBSWebSocket]\nServerEnabled=true\n"
         "AuthRequired=true\nServerPassword=x\n"}},
       {},
       kNotFound},
      {"the port as text",
       {{kJsonPath, R"({"server_enabled":true,"server_port":"4455",)"
                    R"("auth_required":true,"server_password":"p"})"}},
       {},
       kNotFound},
      {"the port as a fraction",
       {{kJsonPath, R"({"server_enabled":true,"server_port":4455.0,)"
                    R"("auth_required":true,"server_password":"p"})"}},
       {},
       kNotFound},
      {"a port beyond 65535", {{kJsonPath, config_json(true, 70000)}}, {}, kNotFound},
      {"port 0", {{kJsonPath, config_json(true, 0)}}, {}, kNotFound},
      {"a number as password",
       {{kJsonPath, R"({"server_enabled":true,"server_port":4455,)"
                    R"("auth_required":true,"server_password":7})"}},
       {},
       kNotFound},
      {"a boolean that is not one in global.ini",
       {{kIniPath, global_ini("ServerEnabled=yes\nServerPort=4455\nAuthRequired=true\n"
                              "ServerPassword=x\n")}},
       {},
       kNotFound},
      {"a port that is not a number in global.ini",
       {{kIniPath, global_ini("ServerEnabled=true\nServerPort=44x5\nAuthRequired=true\n"
                              "ServerPassword=x\n")}},
       {},
       kNotFound},
      {"the newer file with a BOM",
       {{kJsonPath, kBom + config_json()}},
       {},
       found(true, 4455, "newpass", true, usual + kJsonPath)},
      {"global.ini with a BOM, comments and spaces",
       {{kIniPath, kBom + "; OBS\n[OBSWebSocket]\n ServerEnabled = TRUE \nServerPort=4477\n"
                          "AuthRequired=1\nServerPassword= p=w \nServerPassword=second\n"}},
       {},
       found(true, 4477, "p=w", true, usual + kIniPath)},
      {"a password that is not UTF-8",
       {{kIniPath, global_ini("ServerEnabled=true\nServerPort=4455\nAuthRequired=true\n"
                              "ServerPassword=\xff\xfe\n")}},
       {},
       kNotFound},
      {"a huge file is not read",
       {{kJsonPath, config_json() + huge}, {kIniPath, huge}},
       {},
       kNotFound},
      {"a folder where the file should be: the next file",
       {{kJsonPath, "/"}, {kIniPath, "/"}},
       {{kIniPath, global_ini(kIniSection)}},
       found(true, 4466, "oldpass", true, flatpak + kIniPath)},
  };
  // By reference, because the folder name below is computed from the element's address; a copy
  // would not lie inside the vector.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, "0", "1" and so on, gives each case its own home, so files from an earlier
    // row cannot be found by a later one.
    const fs::path home = dir_ / std::to_string(&c - cases.data());
    lay_out(home / ".config", c.usual);
    lay_out(home / ".var/app/com.obsproject.Studio/config", c.flatpak);
    // The order of the roots is the order of preference: the usual folder first, then Flatpak's.
    ObsSearch where{{home / ".config", home / ".var/app/com.obsproject.Studio/config"}, home};
    EXPECT_EQ(find_obs_answer(find_obs_settings(where), where.home), c.answer);
  }
}

// Works on paths alone: none of these files is created.
TEST_F(ObsSettingsTest, TheSourceShowsTheHomeFolderAsTilde) {
  const fs::path home = dir_ / "ann";
  const fs::path file = home / ".config" / "obs-studio" / "global.ini";
  EXPECT_EQ(shown_path(file, home), under_home(".config/obs-studio/global.ini"));
  // Appending an empty path leaves a trailing separator on the home folder, which must not change
  // what is shown.
  EXPECT_EQ(shown_path(file, home / ""), under_home(".config/obs-studio/global.ini"));
  // Outside the home folder, or with none known: the whole path.
  const fs::path beside = dir_ / "annie" / "global.ini";
  // "annie" starts with "ann", so comparing the paths as plain text would take this file for one
  // inside the home folder. Only whole path components may match.
  EXPECT_EQ(shown_path(beside, home), beside.string());
  EXPECT_EQ(shown_path(file, std::nullopt), file.string());
}

}  // namespace
}  // namespace sorvel::obs
