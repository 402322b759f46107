// The open-link check: any text is answered without recursion, links longer than the cap are
// refused, and up to the cap the answer is the one the shell's default pattern gives (checked
// with std::regex on short texts, where its backtracking matcher is safe).

#include "fuzz_check.hpp"
#include "shell/page/scope.hpp"

#include <regex>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sorvel::shell::is_openable_link;
  using sorvel::shell::kMaxOpenableLink;
  const std::string_view text = sorvel::fuzz::as_text(data, size);
  const bool allowed = is_openable_link(text);
  sorvel::fuzz::context = std::string(text.substr(0, 200));
  if (text.size() > kMaxOpenableLink) FUZZ_CHECK(!allowed, "a link over the cap is refused");

  // Short enough for the recursive matcher: the two agree.
  static constexpr std::size_t kRegexSafe = 512;
  if (text.size() <= kRegexSafe) {
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    FUZZ_CHECK(allowed == std::regex_search(text.begin(), text.end(), pattern),
               "the same answer as the pattern");
  }

  // The same text past the cap is refused, whatever it starts with.
  if (allowed && text.size() <= kRegexSafe) {
    std::string long_link(text);
    long_link.resize(kMaxOpenableLink + 1, 'a');
    FUZZ_CHECK(!is_openable_link(long_link), "grown past the cap, it is refused");
  }
  return 0;
}
