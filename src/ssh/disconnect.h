#pragma once
// Why an SSH transport ended, in words a user understands, and whether reconnecting is worth
// offering. libssh reports the end of a transport only as error text on its session; this module
// reads that text (pinned by table tests against the texts libssh 0.10 writes) and turns it into
// the connection's TransportDisconnect record. All hops of a route share one slot; the first
// record wins and names its hop.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text.h"
#include "ssh/disconnect_slot.h"

namespace ssh {

inline constexpr const char* kKeepaliveTimedOut = "SSH keepalive timed out waiting for the server";
inline constexpr const char* kTransportInterrupted = "SSH transport was interrupted";
// Server descriptions are shown up to this many characters, control characters removed.
inline constexpr std::size_t kDisconnectDescriptionChars = 160;

struct TransportEnd {
  enum class Kind {
    KeepaliveTimeout,  // our own count of unanswered keepalives ran out
    ServerDisconnect,  // the server sent SSH_MSG_DISCONNECT
    HangUp,            // the peer closed the stream (end of file)
    IoError,           // a socket error; os_error holds its errno when the text named a known one
    Other,             // any other error of the transport (protocol, MAC, out of memory, ...)
  };
  Kind kind = Kind::Other;
  std::uint32_t code = 0;   // ServerDisconnect: the reason code
  std::string description;  // ServerDisconnect: the server's description as received
  int os_error = 0;         // IoError
  std::string text;         // the library's error text
};

// Reason names of the SSH disconnect codes (RFC 4253, 11.1); "Unknown(n)" outside 1 to 15.
std::string disconnect_reason_name(std::uint32_t code);

// Reads the error text libssh left on a session whose transport ended.
TransportEnd parse_transport_error(std::string_view libssh_error);
TransportEnd keepalive_timeout_end();

// Connection refused or reset, host or network unreachable, connection aborted, not connected,
// network down, broken pipe, timed out, unexpected end of file. Not "not found".
bool is_transient_network_error(std::error_code error);
bool is_transient_os_error(int error_number);

bool retryable_transport_end(const TransportEnd& end);
// "SSH keepalive timed out waiting for the server", "Server disconnected (Name): text", ...
std::string transport_end_reason(const TransportEnd& end);
TransportDisconnect disconnect_record(std::uint64_t hop, std::uint64_t total, const TransportEnd& end);

// Stores the record when the slot is still empty; a later end (another hop) keeps the first.
void record_transport_end(DisconnectSlot& slot, std::uint64_t hop, std::uint64_t total,
                          const TransportEnd& end);
// What the terminal shows when its transport ended: the stored record, or "SSH transport was
// interrupted", retryable, when nothing was recorded.
TransportDisconnect read_disconnect(const std::shared_ptr<DisconnectSlot>& slot);

// The first max_chars characters of the text that are not control characters (C0, DEL, C1);
// invalid UTF-8 is read as U+FFFD.
using core::clean_error_text;

}  // namespace ssh
