// Build-time tool: compresses every file of the interface's dist directory with Brotli and writes
// the asset table the shell serves from (request path, content type, compressed bytes, original
// size), plus the CSP source of every script ("'sha256-<base64>'").
//
//   embed_assets <dist dir> <output .cpp>
//
// A missing dist directory gives a table holding a one-line fallback page, so the shell still
// builds before the interface has been. The output is rewritten only when its text changes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackPage =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Ruvex</title>"
    "<body style=\"background:#09090b;color:#e4e4e7\">The interface has not been built (run make ui).</body></html>\n";

struct Asset {
  std::string path;  // request path, starting with "/"
  std::string content_type;
  std::string bytes;
  std::string compressed;
  std::string script_hash;  // empty for non-scripts
};

std::string content_type_for(const std::string& path) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static const Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".otf", "font/otf"},
      {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
  };
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& e : kTypes)
    if (ext == e.ext) return e.type;
  return "application/octet-stream";
}

bool is_script(const std::string& content_type) { return content_type.rfind("text/javascript", 0) == 0; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  // Check the round trip here so a broken table never reaches the app.
  std::string back(bytes.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes)
    throw std::runtime_error("brotli round trip failed");
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal for arbitrary text.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::vector<Asset> collect(const fs::path& dist) {
  std::vector<Asset> assets;
  std::error_code ec;
  if (fs::is_directory(dist, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      Asset a;
      a.path = "/" + fs::relative(entry.path(), dist).generic_string();
      a.bytes = read_file(entry.path());
      assets.push_back(std::move(a));
    }
  }
  bool has_index = std::any_of(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/index.html"; });
  if (!has_index) {
    Asset a;
    a.path = "/index.html";
    a.bytes = kFallbackPage;
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  for (auto& a : assets) {
    a.content_type = content_type_for(a.path);
    bool text = a.content_type.rfind("text/", 0) == 0 || a.content_type == "application/json" ||
                a.content_type == "image/svg+xml";
    a.compressed = compress(a.bytes, text);
    if (is_script(a.content_type)) a.script_hash = sha256_source(a.bytes);
  }
  return assets;
}

std::string generate(const std::vector<Asset>& assets) {
  std::ostringstream o;
  o << "// Generated by tools/embed_assets from the interface's dist directory. Do not edit.\n"
    << "#include \"webview/assets.h\"\n\nnamespace webview {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    o << "// " << assets[i].path << "\nconst unsigned char kAsset" << i << "[] = {";
    const std::string& c = assets[i].compressed;
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) o << "\n ";
      o << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
    }
    o << "\n};\n\n";
  }
  o << "const EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    o << "    {" << literal(assets[i].path) << ", " << literal(assets[i].content_type) << ", kAsset" << i
      << ", sizeof kAsset" << i << ", " << assets[i].bytes.size() << "},\n";
  o << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  std::size_t hashes = 0;
  for (const auto& a : assets)
    if (!a.script_hash.empty()) {
      o << "    " << literal(a.script_hash) << ",\n";
      ++hashes;
    }
  if (hashes == 0) o << "    \"\",\n";
  o << "};\n\n}  // namespace\n\n"
    << "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n"
    << "std::span<const std::string_view> script_hashes() { return std::span(kScriptHashes, " << hashes
    << "); }\n\n}  // namespace webview\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <dist dir> <output.cpp>\n";
    return 2;
  }
  try {
    std::string text = generate(collect(argv[1]));
    fs::path out = argv[2];
    std::error_code ec;
    if (fs::exists(out, ec) && read_file(out) == text) return 0;
    fs::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
