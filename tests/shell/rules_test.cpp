// The shell's rules: the page's permission table, the HTTP URL scope, the open-link pattern, the
// message format and the asset server.

#include "shell/page/arguments.hpp"
#include "shell/page/assets.hpp"
#include "shell/page/bridge.hpp"
#include "shell/page/permissions.hpp"
#include "shell/page/scope.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace sorvel::shell {
namespace {

// Both names are matched exactly: `HTTP`, `http ` with a trailing space and the window `Main` are
// all refused, so neither case folding nor trimming may creep into the check. The refused rows
// matter as much as the granted ones, since a new grant for one of them fails here.
TEST(PermissionTable, GrantsTheWindowMainExactlyWhatThePageUses) {
  struct Case {
    const char* window;
    const char* op;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "listen", true},
      {"main", "unlisten", true},
      {"main", "http", true},
      {"main", "platform", true},
      {"main", "version", true},
      {"main", "open_link", true},
      {"main", "start_dragging", true},
      {"main", "toggle_maximize", true},
      {"main", "autostart_enable", true},
      {"main", "autostart_disable", true},
      {"main", "autostart_is_enabled", true},
      // Never granted to the page: windows, files, programs, logging through the agent.
      {"main", "create_window", false},
      {"main", "hide", false},
      {"main", "show", false},
      {"main", "close", false},
      {"main", "read_file", false},
      {"main", "write_file", false},
      {"main", "execute", false},
      {"main", "spawn", false},
      {"main", "log", false},
      {"main", "emit", false},
      {"main", "", false},
      {"main", "HTTP", false},
      {"main", "http ", false},
      // Rights belong to the window `main` only.
      {"settings", "http", false},
      {"", "listen", false},
      {"Main", "listen", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_operation_allowed(c.window, c.op), c.allowed) << c.window << " " << c.op;
}

// Equal sizes together with membership make the grants and kShellOperations the same set, as long
// as allowed_operations repeats no name. An operation added to only one of the two lists therefore
// fails this test.
TEST(PermissionTable, EveryGrantIsAnOperationTheShellRuns) {
  std::set<std::string_view> known(std::begin(kShellOperations), std::end(kShellOperations));
  const auto granted = allowed_operations("main");
  EXPECT_EQ(granted.size(), known.size());
  for (auto op : granted) EXPECT_TRUE(known.count(op)) << op;
  // A window without rights gets an empty list.
  EXPECT_TRUE(allowed_operations("other").empty());
}

TEST(HttpScope, AllowsTheProductionOriginAndTheLocalServiceOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.sorvel.com/user/profile", true},
      {"https://api.sorvel.com/", true},
      {"https://api.sorvel.com", true},
      {"https://API.Sorvel.com/user/profile?x=1#f", true},
      {"HTTPS://api.sorvel.com/user", true},
      {"https://api.sorvel.com:443/user/profile", true},
      {"http://localhost:8080/user/profile", true},
      {"http://localhost:8080/", true},
      {"http://localhost:8080", true},
      {"http://LOCALHOST:8080/a/b/c", true},
      // Plain HTTP to the production host, and other ports.
      {"http://api.sorvel.com/user/profile", false},
      {"http://api.sorvel.com:443/user/profile", false},
      {"https://api.sorvel.com:8443/user/profile", false},
      {"http://localhost/user/profile", false},
      {"http://localhost:8081/user/profile", false},
      {"http://localhost:80/", false},
      {"https://localhost:8080/", false},
      {"http://localhost:08080/", true},
      {"http://localhost:/", false},
      // Other hosts, including look-alikes.
      {"https://sorvel.com/user", false},
      {"https://evil.com/api.sorvel.com/", false},
      {"https://api.sorvel.com.evil.com/", false},
      {"https://api.sorvel.com@evil.com/", false},
      {"https://user:pw@api.sorvel.com/", false},
      {"https://evil.com#@api.sorvel.com/", false},
      {"https://api%2Esorvel%2Ecom/", true},
      {"http://127.0.0.1:8080/", false},
      {"http://[::1]:8080/", false},
      {"http://localhost.:8080/", false},
      // Not absolute http(s) URLs.
      {"/user/profile", false},
      {"api.sorvel.com/user", false},
      {"ftp://api.sorvel.com/", false},
      {"wss://api.sorvel.com/", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"https://", false},
      {"https://api.sorvel.com:99999999999/", false},
  };
  // The local service as tests and the demo configure it.
  const auto scope = http_scope_for("ws://localhost:8080");
  for (const auto& c : cases) EXPECT_EQ(is_url_in_scope(c.url, scope), c.allowed) << c.url;
}

// The scope follows the configured service: its origin and the production one, nothing else,
// whatever the service's address looks like.
TEST(HttpScope, FollowsTheConfiguredServicePlusProduction) {
  // Here `backend` is the relay address from the settings, and `url` is what the page asks for
  // under the scope built from it.
  struct Case {
    const char* backend;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      // The configured origin, with its scheme from the relay address and its port.
      {"wss://relay.example.net", "https://relay.example.net/user/profile", true},
      {"wss://relay.example.net/", "https://relay.example.net:443/user/obs-agent/whitelist", true},
      {"ws://192.168.1.20:9000", "http://192.168.1.20:9000/user/profile", true},
      {"ws://Staging.Example.NET:8443/base", "http://staging.example.net:8443/base/user", true},
      {"wss://relay.example.net:8443", "https://relay.example.net:8443/user", true},
      // Production stays in scope with any configured service.
      {"ws://192.168.1.20:9000", "https://api.sorvel.com/user/profile", true},
      {"", "https://api.sorvel.com/user/profile", true},
      // The local service is no longer in scope once another one is configured.
      {"wss://relay.example.net", "http://localhost:8080/user/profile", false},
      {"wss://api.sorvel.com", "http://localhost:8080/user/profile", false},
      // Another scheme or port than the configured one.
      {"wss://relay.example.net", "http://relay.example.net/user/profile", false},
      {"ws://192.168.1.20:9000", "https://192.168.1.20:9000/user/profile", false},
      {"ws://192.168.1.20:9000", "http://192.168.1.20/user/profile", false},
      {"wss://relay.example.net:8443", "https://relay.example.net/user", false},
      // Look-alike hosts.
      {"wss://relay.example.net", "https://relay.example.net.evil.com/", false},
      {"wss://relay.example.net", "https://evil-relay.example.net/", false},
      {"wss://relay.example.net", "https://example.net/", false},
      {"wss://relay.example.net", "https://relay.example.net@evil.com/", false},
      {"wss://relay.example.net", "https://evil.com/relay.example.net/", false},
      {"wss://relay.example.net", "https://api.sorvel.com.evil.com/", false},
      {"ws://192.168.1.20:9000", "http://192.168.1.200:9000/", false},
      // Configured addresses that name no service origin add nothing.
      {"https://relay.example.net", "https://relay.example.net/user", false},
      {"ftp://relay.example.net", "http://relay.example.net/user", false},
      {"wss://user:pw@relay.example.net", "https://relay.example.net/user", false},
      {"wss://relay.example.net:99999", "https://relay.example.net/user", false},
      {"relay.example.net", "http://relay.example.net/user", false},
      {"wss://", "https://relay.example.net/user", false},
  };
  // The scope is built anew for each row because it depends on that row's configured address.
  for (const auto& c : cases)
    EXPECT_EQ(is_url_in_scope(c.url, http_scope_for(c.backend)), c.allowed)
        << c.backend << " -> " << c.url;
  // Production configured is one origin, not two.
  EXPECT_EQ(http_scope_for("wss://api.sorvel.com").size(), 1u);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(service_origin("ws://localhost:8080"), (HttpOrigin{"http", "localhost", 8080}));
}

TEST(OpenScope, OpensOnlyWebMailAndPhoneLinks) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://sorvel.com/download", true},
      {"http://example.org", true},
      {"mailto:support@sorvel.com", true},
      {"tel:+15551234", false},  // "+" is not a word character
      {"tel:5551234", true},
      {"https://x", false},  // the pattern needs one more character after the word one
      {"https://xy", true},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"sorvel://auth?token=x", false},
      {"smb://host/share", false},
      {" https://sorvel.com", false},
      {"HTTPS://sorvel.com", false},
      {"mailto:", false},
      {"", false},
      {"https://x\ny", false},  // "." does not match a line break
      {"https://x\ry", false},
      {"https://xy\n", true},  // only the first character after the word one counts
      {"https://_\t", true},
      {"https://\xc3\xa9t\xc3\xa9", false},  // a word character is an ASCII one
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.allowed) << c.url;
}

// The service sends download links; a long one used to overflow the GTK thread's stack in the
// pattern's backtracking matcher. Long links are answered at once, whatever their content.
TEST(OpenScope, LongLinksAreCheckedWithoutRecursionAndCappedInLength) {
  const std::string base = "https://sorvel.com/download?file=";
  // Filled up to exactly kMaxOpenableLink characters: the base has 33, the rest is `a`. The
  // subtraction is unsigned, so the cap must not drop below the length of the base.
  std::string at_cap = base + std::string(kMaxOpenableLink - base.size(), 'a');
  EXPECT_TRUE(is_openable_link(at_cap));
  // The cap is inclusive: one character more is refused.
  EXPECT_FALSE(is_openable_link(at_cap + "a"));
  // The base alone already satisfies the pattern, so these links of 30,033 characters can only be
  // refused for their length. The fills cover a word character, another printable one and a line
  // break.
  for (char fill : {'a', '/', '\n'}) {
    std::string link = base + std::string(30'000, fill);
    EXPECT_FALSE(is_openable_link(link)) << "fill " << int(fill);
  }
}

// The arguments lie one after another in the memory that /proc/<pid>/cmdline shows.
TEST(Arguments, TakesCopiesAndBlanksEveryArgumentButTheProgramInPlace) {
  // Three arguments, each ended by a zero byte. It is an array and not a pointer, so that sizeof
  // covers the inner zeros and the last terminator, 55 bytes in all.
  static constexpr char kLine[] = "sorvel-agent\0sorvel://auth?token=t0k&refresh_token=r\0x";
  char memory[sizeof kLine];
  // The arguments are blanked in place, so the test needs a writable copy of the constant.
  std::memcpy(memory, kLine, sizeof kLine);
  // The program name takes 12 bytes and its terminator, so the second argument starts at 13. That
  // one has 39 characters, which puts the third at 13 + 39 + 1 = 53. The list ends with a null
  // pointer as main's argv does.
  char* argv[] = {memory, memory + 13, memory + 13 + std::strlen(memory + 13) + 1, nullptr};
  auto args = take_arguments(3, argv);
  // Compared after the memory has been blanked: the returned strings must own their text and not
  // point into argv.
  EXPECT_EQ(args, (std::vector<std::string>{"sorvel-agent",
                                            "sorvel://auth?token=t0k&refresh_token=r", "x"}));
  // Built with an explicit size, since a string made from the pointer alone would stop at the
  // first zero byte.
  const std::string after(memory, sizeof memory);
  // The program name stays readable, and the other 55 - 12 = 43 bytes are zero, separators
  // included.
  EXPECT_EQ(after, std::string("sorvel-agent") + std::string(sizeof memory - 12, '\0'));
}

TEST(PageMessage, ReadsBothKindsAndRejectsEverythingElse) {
  auto invoke = parse_page_message(R"({"kind":"invoke","cmd":"connect_obs","args":{"port":1}})");
  // The kind is asserted first because std::get throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<InvokeMessage>(invoke));
  EXPECT_EQ(std::get<InvokeMessage>(invoke).cmd, "connect_obs");
  EXPECT_EQ(std::get<InvokeMessage>(invoke).args, nlohmann::json({{"port", 1}}));

  auto shell = parse_page_message(R"({"kind":"shell","op":"platform"})");
  ASSERT_TRUE(std::holds_alternative<ShellMessage>(shell));
  EXPECT_EQ(std::get<ShellMessage>(shell).op, "platform");
  // A message without `args` still yields an object, so the code that handles it can look up keys
  // without testing for null first.
  EXPECT_TRUE(std::get<ShellMessage>(shell).args.is_object());

  // The rows go from text that is no JSON, over JSON that is no object, to objects with a missing
  // or unknown kind, a missing or non-string name, or arguments that are not an object. Each must
  // come back as BadMessage; an exception would fail the test as well.
  for (const char* bad :
       {"", "null", "[]", "\"invoke\"", R"({"cmd":"get_settings"})", R"({"kind":"invoke"})",
        R"({"kind":"invoke","cmd":7})", R"({"kind":"shell","op":null})",
        R"({"kind":"other","cmd":"x"})", R"({"kind":"invoke","cmd":"x","args":[1]})",
        R"({"kind":"invoke","cmd":"x","args":"a"})"})
    EXPECT_TRUE(std::holds_alternative<BadMessage>(parse_page_message(bad))) << bad;
}

TEST(PageMessage, AnswersAreOneOfOkOrError) {
  // Success without a value still writes the `ok` key, with null, so the page can tell the outcome
  // by which key is present.
  EXPECT_EQ(Answer::success().to_json(), R"({"ok":null})");
  // A plain nlohmann::json object sorts its keys, so b and a come out as a and b.
  EXPECT_EQ(Answer::success(nlohmann::json{{"b", 1}, {"a", true}}).to_json(),
            R"({"ok":{"a":true,"b":1}})");
  // The settings object keeps its own order through the bridge.
  JsonValue settings = {{"obsHost", "h"}, {"obsPort", 4455}, {"launchOnStartup", false}};
  // JsonValue keeps insertion order; sorted keys would have put launchOnStartup first.
  EXPECT_EQ(Answer::success(settings).to_json(),
            R"({"ok":{"obsHost":"h","obsPort":4455,"launchOnStartup":false}})");
  EXPECT_EQ(Answer::failure("channel closed").to_json(), R"({"error":"channel closed"})");
  // Bytes that are not UTF-8 (an HTTP body, say) must not break the answer.
  auto answer = Answer::success(std::string("a\xff"
                                            "b"))
                    .to_json();
  // Only validity is checked, not what replaces the bad byte. The literal above is split in two
  // because `\xffb` would be read as a single hex escape.
  EXPECT_TRUE(nlohmann::json::accept(answer)) << answer;
}

TEST(PageMessage, EventScriptCarriesNameAndPayloadAsJson) {
  // The script tests for `window.__sorvelEvent` before calling it, so running it in a page that
  // has not defined the function does nothing.
  EXPECT_EQ(
      event_script("status-update", JsonValue({{"obsConnected", true}, {"relayConnected", false}})),
      R"(window.__sorvelEvent && window.__sorvelEvent("status-update", )"
      R"({"obsConnected":true,"relayConnected":false});)");
  // A hostile name cannot break out of its string.
  auto script = event_script("x\");alert(1);(\"", nullptr);
  // The quotes inside the name come out escaped, so the whole name remains one string literal and
  // `alert(1)` is only text within it.
  EXPECT_NE(script.find(R"("x\");alert(1);(\"")"), std::string::npos) << script;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty,
// which then shows up as a difference in the comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Checks both directions: each file in the folder is served with its own bytes, and the equal
// counts at the end show that the table holds nothing beyond them. It returns void because
// ASSERT_TRUE leaves the function with a plain return.
void expect_table_matches_folder(const AssetTable& table, const std::filesystem::path& folder) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Appended: GCC 12 at -O3 warns wrongly on a literal put before a temporary.
    const auto path =
        std::string("/").append(std::filesystem::relative(entry.path(), folder).generic_string());
    auto served = serve_asset(table, path);
    ASSERT_TRUE(served) << path;
    // Needed because an unknown path falls back to the index page: without this check a missing
    // file could be answered by another one.
    EXPECT_EQ(served->path, path);
    // Compared inside EXPECT_TRUE so that a failure names the file instead of printing two whole
    // bodies.
    EXPECT_TRUE(served->body == read_file(entry.path())) << path << " differs from its file";
    EXPECT_EQ(served->content_type, content_type_for(path));
  }
  // An empty folder would let the loop pass without checking anything.
  EXPECT_GT(files, 0u);
  EXPECT_EQ(table.assets.size(), files);
}

TEST(AssetServer, ServesEveryEmbeddedPageFileByteIdentical) {
  expect_table_matches_folder(page_assets(), SORVEL_PAGE_DIR);
}

TEST(AssetServer, ServesEveryEmbeddedIconByteIdentical) {
  expect_table_matches_folder(icon_assets(), SORVEL_ICON_DIR);
  EXPECT_EQ(serve_asset(icon_assets(), "/32x32.png")->content_type, "image/png");
}

TEST(AssetServer, TextIsCompressedAndPicturesAreStoredAsTheyAre) {
  for (const auto& a : page_assets().assets) {
    const std::string path = a.path;
    const auto type = content_type_for(path);
    // PNG data is already compressed, so it has to be embedded as it is.
    if (type == "image/png") {
      EXPECT_FALSE(a.brotli) << path;
    }
    // Only HTML above 512 bytes must be compressed; smaller pages may be stored either way.
    if (type == "text/html" && a.original_size > 512) {
      EXPECT_TRUE(a.brotli) << path;
    }
    // Whatever the type, compression has to pay off: an asset marked as compressed must be
    // strictly smaller than its original.
    if (a.brotli) {
      EXPECT_LT(a.size, a.original_size) << path;
    }
  }
}

TEST(AssetServer, FallsBackToHtmlIndexAndThePage) {
  // Brace lists instead of string literals, so sizeof counts the content alone, without a
  // terminator.
  const unsigned char index[] = {'<', 'p', '>'};
  const unsigned char about[] = {'a', 'b'};
  const unsigned char docs[] = {'d'};
  const unsigned char script[] = {'j', 's'};
  const EmbeddedAsset assets[] = {
      {"/index.html", index, sizeof index, sizeof index, false},
      {"/about.html", about, sizeof about, sizeof about, false},
      {"/docs/index.html", docs, sizeof docs, sizeof docs, false},
      {"/assets/app.js", script, sizeof script, sizeof script, false},
  };
  const AssetTable table{assets};
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // A path is served as itself, with `.html` added, or as a folder's index.html; anything else
  // gets the root page, which lets the page handle its own routes such as `/settings/route`. The
  // type follows the file served and not the request: `/assets/missing.js` is answered as
  // text/html.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/settings/route", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/../etc/passwd", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
  // The span leaves out the first entry, `/index.html`. With no root page to fall back to, an
  // unknown path gets no answer at all.
  EXPECT_FALSE(serve_asset(AssetTable{std::span(assets + 1, 3)}, "/nothing"));
}

TEST(AssetServer, ACorruptCompressedAssetIsNotServed) {
  const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef};
  // Four bytes that claim to be the compressed form of 100. When they cannot be unpacked the
  // result must be empty; neither the raw bytes nor a partial body may reach the page.
  const EmbeddedAsset assets[] = {{"/index.html", garbage, sizeof garbage, 100, true}};
  EXPECT_FALSE(serve_asset(AssetTable{assets}, "/index.html"));
}

TEST(AssetServer, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case, as `/a.SVG` shows, and is looked for in the
  // last path segment only: the dot in `/dir.d/noext` belongs to the folder, so the file counts as
  // having none and gets the general binary type.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-BxbulgAT.js", "text/javascript"},
      {"/assets/index-BLmy1eiX.css", "text/css"},
      {"/assets/logo-H4RQ.png", "image/png"},
      {"/a.SVG", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace sorvel::shell
