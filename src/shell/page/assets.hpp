#pragma once
// Web assets embedded in the executable at build time (see embed_assets.cpp), keyed by absolute
// path, stored Brotli-compressed unless the file was already compressed; the Windows build has
// no Brotli and stores every file as it is (embed_assets.cmake).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::shell {

struct EmbeddedAsset {
  const char* path;  // absolute, e.g. "/index.html"
  const unsigned char* data;
  std::size_t size;           // stored bytes
  std::size_t original_size;  // bytes after decompression
  bool brotli;                // false: stored as it is
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
};

// The page (ui/dist, or the built-in page when the front end was not built) and the icons.
const AssetTable& page_assets();
const AssetTable& icon_assets();

struct ServedAsset {
  std::string path;  // the asset actually served (after fallbacks)
  std::string content_type;
  std::string body;  // decompressed bytes
};

// The content type for a path, from its extension.
std::string content_type_for(std::string_view path);

// The asset stored under exactly `path`, decompressed; nothing when absent or corrupt.
std::optional<std::string> read_asset(const AssetTable& table, std::string_view path);

// Serves a request path: the asset under the path, else path + ".html", else
// path + "/index.html", else "/index.html". Nothing only when the table has no index.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

}  // namespace sorvel::shell
