/*
 * Builds HTTP/1.1 request text and reads response heads and bodies from byte spans, with no socket
 * involved. find_head_end locates CR LF CR LF. parse_response_head then reads the status and
 * headers and keeps the bytes after the head as the body prefix. BodyFraming decides, one piece at
 * a time, how many arriving bytes belong to the body, and decode_chunked turns a chunked body held
 * whole in memory into its data. Both read chunk-size lines the same way (UTF-8 check, cut at ';',
 * trim, hexadecimal), so the framing stops where the decoder would.
 */
#include "net/http_message.h"

#include <algorithm>

#include "core/error.h"
#include "core/text.h"
#include "net/numbers.h"

namespace net {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Reinterprets the bytes as characters without copying, so the view is valid only while the span's
// memory lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reason a byte sequence is not UTF-8, worded as the decoder states it.
std::optional<std::string> utf8_fault(std::string_view text) {
  // core::utf8_decode returns the length of the sequence at i, or 0 when it is invalid. The
  // message names the index of the first byte of the bad sequence.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = core::utf8_decode(text, i, &cp);
    if (n == 0) return "invalid utf-8 sequence from index " + std::to_string(i);
    i += n;
  }
  return std::nullopt;
}

// The same six characters that isspace accepts in the C locale, with no dependence on the locale
// or on the sign of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The name is looked up as given, while stored keys are lower-cased, so callers must pass
// lower-case names; header("Location") finds nothing.
const std::string* HttpResponseHead::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

// Only A to Z change, so bytes of multibyte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// For example, ("example.com", 8443, 443) gives "example.com:8443", and port 443 gives
// "example.com". The host is copied as given, brackets included.
std::string host_value(std::string_view host, std::uint16_t port, std::uint16_t default_port) {
  std::string v(host);
  if (port != default_port) v += ":" + std::to_string(port);
  return v;
}

// No Content-Length is added here, so a request that carries a body needs that header in headers
// or last_headers.
std::string request_bytes(const HttpRequest& request) {
  std::string out;
  out.reserve(256 + request.body.size());
  out += request.method + " " + request.path + " HTTP/1.1\r\n";
  out += "Host: " + request.host_value + "\r\n";
  out += "User-Agent: " + std::string(kUserAgent) + "\r\n";
  if (!request.accept.empty()) out += "Accept: " + request.accept + "\r\n";
  for (const auto& [name, value] : request.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [name, value] : request.last_headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += request.body;
  return out;
}

// Scans the whole buffer on every call, so a terminator split across reads is still found. For
// "HTTP/1.1 200 OK\r\n\r\nxy", the terminator starts at 15 and 19 is returned.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> buffer) {
  auto text = as_text(buffer);
  auto at = text.find(kHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHeadEnd.size();
}

HttpResponseHead parse_response_head(std::span<const std::uint8_t> buffer, std::size_t head_end) {
  // The final CR LF CR LF is cut off, so the loop sees only the status and header lines. head_end
  // must be at least 4, as find_head_end guarantees.
  std::string_view head = as_text(buffer.first(head_end - kHeadEnd.size()));
  if (auto fault = utf8_fault(head)) throw core::Error(*fault).context("Invalid UTF-8 in HTTP response headers");

  HttpResponseHead out;
  std::size_t line_start = 0;
  bool first = true;
  // The comparison uses <= so the last line, which has no CR LF after the cut, is still read.
  // Stepping past it sets line_start to size + 2, which ends the loop.
  while (line_start <= head.size()) {
    auto line_end = head.find(kCrlf, line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    line_start = line_end + kCrlf.size();
    if (first) {
      first = false;
      // The second field of the status line, split at runs of white space.
      std::size_t i = 0;
      auto skip_space = [&] { while (i < line.size() && is_space(line[i])) ++i; };
      auto field = [&] {
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        return line.substr(start, i - start);
      };
      // Skips leading white space and the protocol field, then takes the code; "HTTP/1.1 404 Not
      // Found" gives "404", and the reason phrase is ignored.
      skip_space();
      field();
      skip_space();
      std::string_view code = field();
      if (code.empty()) throw core::Error("Invalid HTTP status code");
      try {
        // Any core::Error from the parse is replaced by the same status message, dropping the
        // parser's own wording.
        out.status = static_cast<std::uint16_t>(parse_decimal(code, UINT16_MAX));
      } catch (const core::Error&) {
        throw core::Error("Invalid HTTP status code");
      }
      continue;
    }
    auto colon = line.find(':');
    // A line without a colon, the status line aside, is dropped silently.
    if (colon == std::string_view::npos) continue;
    // For example, "Content-Length :  12 " is stored under the key "content-length" with the value
    // "12".
    out.headers[ascii_lower(core::trim(line.substr(0, colon)))] = std::string(core::trim(line.substr(colon + 1)));
  }
  out.body_prefix.assign(buffer.begin() + static_cast<std::ptrdiff_t>(head_end), buffer.end());
  return out;
}

Bytes decode_chunked(std::span<const std::uint8_t> body, const ChunkedMessages& messages) {
  std::string_view text = as_text(body);
  Bytes out;
  std::size_t p = 0;
  while (p < text.size()) {
    auto line_end = text.find(kCrlf, p);
    if (line_end == std::string_view::npos) throw core::Error(messages.malformed);
    std::string_view line = text.substr(p, line_end - p);
    if (auto fault = utf8_fault(line)) throw core::Error(*fault);
    // Chunk extensions after ';' are discarded before the size is read.
    line = line.substr(0, line.find(';'));
    std::uint64_t size = 0;
    try {
      size = parse_hex(core::trim(line));
    } catch (core::Error& e) {
      throw std::move(e).context("Invalid chunk size");
    }
    // The zero chunk ends decoding, so any trailers and the final CR LF are never examined.
    if (size == 0) break;
    std::size_t data = line_end + kCrlf.size();
    // Comparing with the bytes left, rather than computing data + size, avoids overflow. A size of
    // 10 with 4 bytes left is reported as truncated.
    if (size > text.size() - data) throw core::Error(messages.truncated);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(data),
               body.begin() + static_cast<std::ptrdiff_t>(data + size));
    // The CR LF after the data is skipped unexamined.
    p = data + static_cast<std::size_t>(size) + kCrlf.size();
  }
  return out;
}

// A substring match, so a value such as "gzip, chunked" also counts as chunked.
bool is_chunked(const HttpResponseHead& head) {
  const std::string* te = head.header("transfer-encoding");
  return te && ascii_lower(*te).find("chunked") != std::string::npos;
}

BodyFraming::BodyFraming(const HttpResponseHead& head) {
  // Chunked encoding takes precedence, so any Content-Length beside it is ignored.
  if (is_chunked(head)) {
    kind_ = Kind::Chunked;
    return;
  }
  if (const std::string* length = head.header("content-length")) {
    try {
      remaining_ = parse_decimal(*length, UINT64_MAX);
      kind_ = Kind::Length;
      // A zero length marks the body whole before any byte is fed.
      done_ = remaining_ == 0;
    } catch (const core::Error&) {
      // An unreadable length frames nothing: the body runs to the connection's end.
    }
  }
}

std::size_t BodyFraming::feed(std::span<const std::uint8_t> bytes) {
  if (kind_ == Kind::ToClose) return bytes.size();
  if (kind_ == Kind::Length) {
    // For example, with 5 bytes remaining and 8 fed, 5 are taken and the framing is done, so the
    // other 3 are not part of the body.
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    remaining_ -= taken;
    done_ = remaining_ == 0;
    return taken;
  }
  // A size line longer than this is no chunk header; the decoder refuses the body later.
  constexpr std::size_t kMaxSizeLine = 4096;
  std::size_t at = 0;
  // In chunked mode, remaining_ covers the current chunk's data plus its CR LF. Only when it
  // reaches 0 are bytes collected into a size line.
  while (at < bytes.size() && !done_ && !broken_) {
    if (remaining_ > 0) {
      const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - at));
      remaining_ -= taken;
      at += taken;
      continue;
    }
    // Size lines are collected one byte at a time until they end in CR LF, so a line split across
    // feeds still reads as one.
    size_line_.push_back(static_cast<char>(bytes[at++]));
    if (!size_line_.ends_with(kCrlf)) {
      // Once a size line exceeds the bound, the framing stops looking for chunk boundaries.
      if (size_line_.size() > kMaxSizeLine) broken_ = true;
      continue;
    }
    std::string_view line(size_line_.data(), size_line_.size() - kCrlf.size());
    if (utf8_fault(line)) {
      broken_ = true;  // as the decoder, which refuses such a line
      break;
    }
    line = line.substr(0, line.find(';'));
    try {
      const std::uint64_t size = parse_hex(core::trim(line));
      // A line "5;ext\r\n" gives size 5, so remaining_ becomes 7: five data bytes and the CR LF. A
      // line "0\r\n" marks the body done instead.
      if (size == 0) done_ = true;
      // The data and the two bytes after it, which the decoder skips unexamined.
      else remaining_ = size > UINT64_MAX - kCrlf.size() ? UINT64_MAX : size + kCrlf.size();
    } catch (const core::Error&) {
      broken_ = true;
    }
    size_line_.clear();
  }
  // A broken framing claims every byte, so the caller passes it all on and decode_chunked reports
  // the fault. When the body is done, anything after the zero-size line, such as trailers and the
  // final CR LF, is not counted.
  return broken_ ? bytes.size() : at;
}

BodyFraming frame_body(const HttpResponseHead& head) {
  BodyFraming framing(head);
  // The count feed returns is dropped here; whole() and kind() carry the framing's state.
  framing.feed(head.body_prefix);
  return framing;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so {0x0a, 0xff} gives "0aff".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace net
