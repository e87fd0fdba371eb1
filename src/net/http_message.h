#pragma once
// The HTTP/1.1 text the client writes and reads, apart from any socket: the request head, the
// response head, chunked bodies and the hexadecimal form of digests. Pure functions, so tables and
// the fuzzer drive them directly.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kUserAgent = "Ruvex/1.0.0";

// The head is read in pieces of this size and refused past the bound while its end is missing.
inline constexpr std::size_t kHeadReadSize = 4096;
inline constexpr std::size_t kMaxHeadBytes = 32768;

struct HttpResponseHead {
  std::uint16_t status = 0;
  // Names trimmed and ASCII-lower-cased, values trimmed; a repeated name keeps the later value.
  std::map<std::string, std::string> headers;
  Bytes body_prefix;  // what followed the head in the reads so far

  const std::string* header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string host_value;  // host, or host ":" port when the port is not the scheme's default
  std::vector<std::pair<std::string, std::string>> headers;  // after User-Agent and Accept
  std::vector<std::pair<std::string, std::string>> last_headers;  // after Connection: close
  std::string accept = "*/*";
  std::string body;
};

// "Host" carries the port only when it differs from the scheme's default.
std::string host_value(std::string_view host, std::uint16_t port, std::uint16_t default_port);

// The request head byte for byte (Host, User-Agent, Accept, the extra headers, Connection: close,
// the last headers), then the body.
std::string request_bytes(const HttpRequest& request);

// Where the head ends (the offset just past CR LF CR LF), or none yet.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> buffer);

// Parses the head that ends at `head_end` of `buffer`; the rest becomes the body prefix.
HttpResponseHead parse_response_head(std::span<const std::uint8_t> buffer, std::size_t head_end);

struct ChunkedMessages {
  std::string malformed = "Malformed chunked encoding";
  std::string truncated = "Truncated chunked body";
};

// Decodes a whole chunked body held in memory. A body that ends without the zero chunk gives what
// was collected; trailers are ignored.
Bytes decode_chunked(std::span<const std::uint8_t> body, const ChunkedMessages& messages = {});

// True when "transfer-encoding" names chunked.
bool is_chunked(const HttpResponseHead& head);

// Follows a response body as it arrives and tells when its framing says it is whole: a chunked
// body at its zero-size chunk, a Content-Length body at that many bytes. A body with neither (or
// with a length that cannot be read) runs to the connection's end, and only the way the
// connection ends can tell whether it arrived whole.
class BodyFraming {
 public:
  enum class Kind { Length, Chunked, ToClose };
  explicit BodyFraming(const HttpResponseHead& head);
  // Takes the next bytes of the body and answers how many of them belong to it; what follows the
  // end of a framed body is not part of it.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  Kind kind() const { return kind_; }
  // The framing has ended: nothing more belongs to the body.
  bool whole() const { return kind_ != Kind::ToClose && done_; }

 private:
  Kind kind_ = Kind::ToClose;
  bool done_ = false;
  std::uint64_t remaining_ = 0;  // Length: body bytes still due; Chunked: data and CR LF of the current chunk
  std::string size_line_;        // Chunked: the size line read so far
  bool broken_ = false;          // Chunked: a size line that does not read; the decoder reports it
};

// The framing of a response's body with the head's body prefix already fed.
BodyFraming frame_body(const HttpResponseHead& head);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

std::string ascii_lower(std::string_view text);

}  // namespace net
