#pragma once
// What the FtpClient sources share and nobody else needs: the data connection of one transfer,
// the chunk size, the cancel message and the guard on text that goes into a command line.
//   ftp_client.cpp           connect and login, the control connection's commands and replies
//   ftp_data_connection.cpp  passive data connections, their TLS, finishing and aborting them
//   ftp_directories.cpp      working directory, listings, make, rename, remove
//   ftp_transfers.cpp        uploads and downloads through staged files
#include <atomic>
#include <cstddef>
#include <string_view>

#include "core/checked_text.h"
#include "core/error.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_stream.h"

namespace transfer {

class FtpClient::Data {
 public:
  FtpStream stream;
};

namespace ftp_detail {

inline constexpr std::size_t kChunk = 64 * 1024;

inline constexpr const char* kCancelled = "Transfer cancelled";

inline bool is_cancelled(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

// CR and LF would end the command early and start another one; NUL cuts it short on many servers.
inline void check_command_text(std::string_view text, std::string_view what = "Remote path") {
  core::check_text(text, core::TextUse::ProtocolArg, what);
}

}  // namespace ftp_detail
}  // namespace transfer
