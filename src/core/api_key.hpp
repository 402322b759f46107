#pragma once
// The installation's relay API key: 43 characters of URL-safe Base64, kept in a file outside
// settings.json (Linux: /etc/sorvel-agent/api-key, root-owned, readable by the agent's users).

#include <filesystem>
#include <string>
#include <string_view>

namespace sorvel {

bool is_valid_api_key(std::string_view key);

// The trimmed key, or "" when the file is missing, unreadable or holds anything else; writes a
// line saying why (never the value) unless the file is simply absent.
std::string read_api_key(const std::filesystem::path& path);

// The trimmed key, or "" when `text` holds anything else; then writes a line saying why that
// names `source` (never the value).
std::string api_key_from_text(std::string_view text, std::string_view source);

}  // namespace sorvel
