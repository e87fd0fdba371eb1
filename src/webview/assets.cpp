/*
 * Looks up request paths in the generated asset table by binary search and restores an asset's
 * bytes with one-shot Brotli decoding into a buffer of its recorded original size.
 */
#include "webview/assets.h"

#include <algorithm>

#include <brotli/decode.h>

#include "core/error.h"

namespace webview {

const EmbeddedAsset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  auto table = embedded_assets();
  // lower_bound depends on the table being sorted by path; the exact comparison below rejects the
  // nearest larger path.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::string decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  // A decoded length that differs from original_size counts as damage, just like a decoder error.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size)
    throw core::Error("embedded asset " + std::string(asset.path) + " is damaged");
  return out;
}

}  // namespace webview
