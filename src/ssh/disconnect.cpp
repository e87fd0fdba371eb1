#include "ssh/disconnect.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#include "core/text.h"

namespace ssh {

namespace {

constexpr std::array<const char*, 15> kReasonNames = {
    "HostNotAllowedToConnect", "ProtocolError",     "KeyExchangeFailed",
    "Reserved",                "MACError",          "CompressionError",
    "ServiceNotAvailable",     "ProtocolVersionNotSupported",
    "HostKeyNotVerifiable",    "ConnectionLost",    "ByApplication",
    "TooManyConnections",      "AuthCancelledByUser", "NoMoreAuthMethodsAvailable",
    "IllegalUserName",
};

// The texts libssh 0.10 writes (packet_cb.c, session.c, socket.c).
constexpr std::string_view kDisconnectPrefix = "Received SSH_MSG_DISCONNECT: ";
constexpr std::string_view kHangUpText = "Socket error: disconnected";
constexpr std::string_view kSocketErrorPrefix = "Socket error: ";
constexpr std::string_view kWriteErrorPrefix = "Writing packet: error on socket (or connection closed): ";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The errno whose message (in this process's locale, as libssh formats it) is exactly `text`.
int errno_from_text(std::string_view text) {
  for (int e = 1; e < 200; ++e) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(e, buffer, sizeof buffer);
    if (message && text == message) return e;
  }
  return 0;
}

// Decodes one UTF-8 scalar; an invalid sequence consumes one byte and reads as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    int c = cont(k);
    if (c < 0) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string disconnect_reason_name(std::uint32_t code) {
  if (code >= 1 && code <= kReasonNames.size()) return kReasonNames[code - 1];
  return "Unknown(" + std::to_string(code) + ")";
}

TransportEnd parse_transport_error(std::string_view text) {
  TransportEnd end;
  end.text = std::string(text);
  if (starts_with(text, kDisconnectPrefix)) {
    std::string_view rest = text.substr(kDisconnectPrefix.size());
    std::size_t colon = rest.find(':');
    std::string_view digits = rest.substr(0, colon);
    bool numeric = !digits.empty() && digits.size() <= 10 &&
                   digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric && colon != std::string_view::npos) {
      std::uint64_t code = 0;
      for (char c : digits) code = code * 10 + static_cast<std::uint64_t>(c - '0');
      if (code <= 0xFFFFFFFFu) {
        end.kind = TransportEnd::Kind::ServerDisconnect;
        end.code = static_cast<std::uint32_t>(code);
        end.description = std::string(rest.substr(colon + 1));
        return end;
      }
    }
    return end;
  }
  if (text == kHangUpText) {
    end.kind = TransportEnd::Kind::HangUp;
    return end;
  }
  std::string_view detail;
  if (starts_with(text, kWriteErrorPrefix)) detail = text.substr(kWriteErrorPrefix.size());
  else if (starts_with(text, kSocketErrorPrefix)) detail = text.substr(kSocketErrorPrefix.size());
  else return end;
  end.kind = TransportEnd::Kind::IoError;
  end.os_error = errno_from_text(detail);
  return end;
}

TransportEnd keepalive_timeout_end() {
  TransportEnd end;
  end.kind = TransportEnd::Kind::KeepaliveTimeout;
  end.text = kKeepaliveTimedOut;
  return end;
}

bool is_transient_os_error(int e) {
  switch (e) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ENOTCONN:
    case ENETDOWN:
    case EPIPE:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool is_transient_network_error(std::error_code error) {
  if (error == asio::error::eof) return true;
  if (error.category() == std::generic_category() || error.category() == std::system_category() ||
      error.category() == asio::error::get_system_category())
    return is_transient_os_error(error.value());
  return false;
}

bool retryable_transport_end(const TransportEnd& end) {
  switch (end.kind) {
    case TransportEnd::Kind::KeepaliveTimeout:
    case TransportEnd::Kind::HangUp:
      return true;
    case TransportEnd::Kind::ServerDisconnect:
      return end.code == 7 || end.code == 10 || end.code == 11;
    case TransportEnd::Kind::IoError:
      return is_transient_os_error(end.os_error);
    case TransportEnd::Kind::Other:
      return false;
  }
  return false;
}

std::string transport_end_reason(const TransportEnd& end) {
  switch (end.kind) {
    case TransportEnd::Kind::KeepaliveTimeout:
      return kKeepaliveTimedOut;
    case TransportEnd::Kind::ServerDisconnect: {
      std::string name = disconnect_reason_name(end.code);
      std::string cleaned = clean_error_text(end.description, kDisconnectDescriptionChars);
      if (core::trim(cleaned).empty()) return "Server disconnected (" + name + ")";
      return "Server disconnected (" + name + "): " + cleaned;
    }
    default:
      return kTransportInterrupted;
  }
}

session::TransportDisconnect disconnect_record(std::uint64_t hop, std::uint64_t total, const TransportEnd& end) {
  return session::TransportDisconnect{
      "SSH hop " + std::to_string(hop) + "/" + std::to_string(total) + ": " + transport_end_reason(end),
      retryable_transport_end(end)};
}

void record_transport_end(session::DisconnectSlot& slot, std::uint64_t hop, std::uint64_t total,
                          const TransportEnd& end) {
  auto record = disconnect_record(hop, total, end);
  std::lock_guard lock(slot.mutex);
  if (!slot.record) slot.record = std::move(record);
}

session::TransportDisconnect read_disconnect(const std::shared_ptr<session::DisconnectSlot>& slot) {
  if (slot) {
    std::lock_guard lock(slot->mutex);
    if (slot->record) return *slot->record;
  }
  return session::TransportDisconnect{kTransportInterrupted, true};
}

std::string clean_error_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    char32_t cp = next_code_point(text, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace ssh
