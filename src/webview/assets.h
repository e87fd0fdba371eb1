#pragma once
// The interface's files, compiled into the executable Brotli-compressed (the table is generated at
// build time by tools/embed_assets from ui/dist), and the CSP sources of its scripts.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace webview {

struct EmbeddedAsset {
  std::string_view path;  // request path, "/index.html", "/assets/index-….js"
  std::string_view content_type;
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;
  std::size_t original_size;
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-<base64>'" for every script asset, in table order.
std::span<const std::string_view> script_hashes();

// The asset for a request path; "/" means "/index.html". Null for anything not in the table.
const EmbeddedAsset* find_asset(std::string_view path);

// The asset's original bytes. Throws core::Error when the compressed data is damaged.
std::string decompress_asset(const EmbeddedAsset& asset);

}  // namespace webview
