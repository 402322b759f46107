#pragma once
// The reader and writer of the relayed messages: the same values and the same text as
// nlohmann's parse and compact_json, at the speed of the large strings they carry. A screenshot
// answer is a megabyte of Base64 in one string, and nlohmann reads and writes strings one
// character at a time; here Boost.JSON's lexer reads them (whole unescaped runs at once) into
// nlohmann values, and the writer copies a string that needs no escape as it is.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

// The value of `text` exactly as nlohmann::json::parse gives it (same number kinds, the last of
// duplicate keys, a leading UTF-8 BOM skipped), or nothing where nlohmann throws. Nesting
// beyond kMaxJsonDepth is refused; readers of peers check the text's shape first.
std::optional<nlohmann::json> read_json(std::string_view text);

// Byte for byte compact_json(value): keys in the value's order, strings escaped as nlohmann
// escapes them (bytes that are not UTF-8 replaced).
std::string write_json(const nlohmann::json& value);
void write_json(const nlohmann::json& value, std::string& out);

}  // namespace sorvel
