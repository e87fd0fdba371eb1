/*
 * Turns the error text libssh leaves on a session into a TransportEnd, judges whether reconnecting
 * is worth offering, and builds the user-facing TransportDisconnect. parse_transport_error
 * classifies the text. retryable_transport_end and transport_end_reason then read the result, and
 * disconnect_record joins both with the hop number. record_transport_end stores that record in the
 * shared slot only while it is empty, and read_disconnect falls back to a retryable "interrupted"
 * record when nothing was stored.
 */
#include "ssh/disconnect.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#include "core/text.h"

namespace ssh {

namespace {

// Indexed by code minus one, so code 1 is HostNotAllowedToConnect and code 15 is IllegalUserName.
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
// This must be compared before kSocketErrorPrefix is tried, because it begins with that prefix and
// would otherwise be read as an IoError.
constexpr std::string_view kHangUpText = "Socket error: disconnected";
constexpr std::string_view kSocketErrorPrefix = "Socket error: ";
constexpr std::string_view kWriteErrorPrefix = "Writing packet: error on socket (or connection closed): ";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The errno whose message (in this process's locale, as libssh formats it) is exactly `text`.
int errno_from_text(std::string_view text) {
  // Tries each errno from 1 to 199 in turn and returns the first whose message equals the text
  // exactly. It returns 0 when none match, which is_transient_os_error treats as not transient.
  for (int e = 1; e < 200; ++e) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(e, buffer, sizeof buffer);
    if (message && text == message) return e;
  }
  return 0;
}

}  // namespace

std::string disconnect_reason_name(std::uint32_t code) {
  // The guard keeps the index inside the table, so 0 and 16 both become "Unknown(0)" and
  // "Unknown(16)".
  if (code >= 1 && code <= kReasonNames.size()) return kReasonNames[code - 1];
  return "Unknown(" + std::to_string(code) + ")";
}

TransportEnd parse_transport_error(std::string_view text) {
  TransportEnd end;
  end.text = std::string(text);
  // For "Received SSH_MSG_DISCONNECT: 11:bye" the digits are "11", so the kind becomes
  // ServerDisconnect with code 11 and description "bye". A rest with no colon or with non-digits
  // keeps kind Other, but the text is still kept.
  if (starts_with(text, kDisconnectPrefix)) {
    std::string_view rest = text.substr(kDisconnectPrefix.size());
    std::size_t colon = rest.find(':');
    std::string_view digits = rest.substr(0, colon);
    // At most ten digits can be summed into the 64-bit value without overflow. The 32-bit check
    // below then rejects values such as 4294967296, which stay Other.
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
  // The write prefix is tried first. What follows either prefix is the strerror text, mapped back
  // to an errno.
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
  // Asio's eof is counted as a hang-up. For errors of the three system-like categories, the value
  // is read as an errno.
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
      // Traced through kReasonNames, these codes are ServiceNotAvailable (7), ConnectionLost (10)
      // and ByApplication (11).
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
      // When the description is blank after control characters are removed, the name is shown
      // alone, with no trailing colon.
      if (core::trim(cleaned).empty()) return "Server disconnected (" + name + ")";
      return "Server disconnected (" + name + "): " + cleaned;
    }
    // HangUp, IoError and Other all share the generic interrupted text. The retryable flag still
    // tells them apart.
    default:
      return kTransportInterrupted;
  }
}

TransportDisconnect disconnect_record(std::uint64_t hop, std::uint64_t total, const TransportEnd& end) {
  // Example: hop 2 of 3 ending with code 11 and "bye" gives "SSH hop 2/3: Server disconnected
  // (ByApplication): bye", retryable.
  return TransportDisconnect{
      "SSH hop " + std::to_string(hop) + "/" + std::to_string(total) + ": " + transport_end_reason(end),
      retryable_transport_end(end)};
}

void record_transport_end(DisconnectSlot& slot, std::uint64_t hop, std::uint64_t total,
                          const TransportEnd& end) {
  // The record is built before the lock is taken, so the critical section holds only the check and
  // the move.
  auto record = disconnect_record(hop, total, end);
  std::lock_guard lock(slot.mutex);
  if (!slot.record) slot.record = std::move(record);
}

TransportDisconnect read_disconnect(const std::shared_ptr<DisconnectSlot>& slot) {
  if (slot) {
    std::lock_guard lock(slot->mutex);
    if (slot->record) return *slot->record;
  }
  // This is used for a null slot as well as an empty one.
  return TransportDisconnect{kTransportInterrupted, true};
}

}  // namespace ssh
