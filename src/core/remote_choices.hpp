#pragma once
// What the user allows the service's remote control: a profile (the ceiling) and three
// protections on top of it, kept in remote-control.json beside settings.json. Pausing is never
// kept, so it is not here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

// The ceiling: full (every request, unknown ones too), producer (run the show, change nothing
// of the setup), view (look only).
enum class Profile { full, producer, view };
std::string_view profile_name(Profile profile);  // "full", "producer", "view"
std::optional<Profile> profile_from_name(std::string_view name);
std::string_view profile_title(Profile profile);  // "Full control", "Producer", "View only"

struct RemoteChoices {
  Profile profile = Profile::full;
  bool protect_stream_key = false;
  bool protect_files = false;
  bool protect_captures = false;
  bool operator==(const RemoteChoices&) const = default;
  // True when anything limits the service: every unknown request is then refused.
  bool limited() const {
    return profile != Profile::full || protect_stream_key || protect_files || protect_captures;
  }
};

// remote-control.json: pretty-printed, keys in ascending order.
std::string remote_choices_text(const RemoteChoices& choices);
// nullopt when the text is not such an object. "protectFiles" and "protectStreamKey" are
// required booleans; "profile" (one of the three names) and "protectCaptures" (a boolean) may be
// missing (a file from before they existed) and then take their defaults. Other keys are ignored.
std::optional<RemoteChoices> read_remote_choices(std::string_view text);

// A missing file gives the defaults; an unusable one too, with a line on standard error.
RemoteChoices load_remote_choices(const std::filesystem::path& path);
// Replaces the file atomically; the error text on failure.
std::optional<std::string> save_remote_choices(const std::filesystem::path& path,
                                               const RemoteChoices& choices);

}  // namespace sorvel
