/*
 * Finds embedded files and turns them into response bodies. A request path is expanded into an
 * ordered list of candidate names; the first one in the table is decoded, and its content type
 * comes from the name that matched, not the one requested. Exact reads share the lookup and the
 * decoding but have no fallbacks.
 */
#include "shell/page/assets.hpp"

#ifdef SORVEL_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include <algorithm>
#include <array>
#include <utility>

namespace sorvel::shell {
namespace {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  // Compares the text, case included; with duplicate paths the first entry wins.
  for (const auto& a : table.assets)
    if (path == a.path) return &a;
  return nullptr;
}

std::optional<std::string> decode(const EmbeddedAsset& a) {
  if (!a.brotli) return std::string(reinterpret_cast<const char*>(a.data), a.size);
#ifndef SORVEL_HAVE_BROTLI
  return std::nullopt;  // the build without Brotli embeds nothing compressed
#else
  std::string out(a.original_size, '\0');
  // Holds the buffer's capacity on entry and the bytes written on return, so output shorter than
  // the recorded size is rejected too.
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(a.size, a.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != a.original_size)
    return std::nullopt;
  return out;
#endif
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  // Only the last segment is searched for a dot: "/v1.2/readme" has no extension and gets the
  // fallback type.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<std::string> read_asset(const AssetTable& table, std::string_view path) {
  const auto* a = find_asset(table, path);
  if (!a) return std::nullopt;
  return decode(*a);
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path) {
  std::string base(path.empty() ? "/" : path);
  if (base.front() != '/') base.insert(base.begin(), '/');
  // For example "docs/" becomes "/docs", tried as "/docs", "/docs.html", "/docs/index.html", then
  // "/index.html". A lone "/" is kept.
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    const auto* a = find_asset(table, candidate);
    if (!a) continue;
    auto body = decode(*a);
    // A match that cannot be decoded ends the search; later candidates are not tried in its place.
    if (!body) return std::nullopt;
    return ServedAsset{candidate, content_type_for(candidate), std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace sorvel::shell
