#pragma once
// The file manager's driver for FTP and FTPS hosts: RemoteFileOps over one FtpClient session run
// by its own FtpConnection thread, so every operation of a connection runs whole and in the order
// it was asked for, and a transfer never holds a thread of the runtime.
//
// FTPS trusts only the web roots compiled into the executable. `test_roots_pem` exists for the
// tests alone (their CA made at test start); production callers leave it empty.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/runtime.h"
#include "models/connect_config.h"
#include "transfer/ftp_client.h"
#include "transfer/mod.h"

namespace transfer {

inline constexpr const char* kSshNotFtp = "SSH protocol should use SftpDriver";

// The client's options for a connect configuration: the protocol picks plain, explicit or implicit
// TLS; an absent password is sent empty. Fails for an "ssh" configuration.
FtpConnectOptions ftp_connect_options(const models::ResolvedConnectConfig& config,
                                      const std::string& test_roots_pem = {});

// Connects, secures and logs in on the blocking pool, and returns the driver. The outermost message
// of a failure is the client's step message ("FTPS login failed", "FTP connection timed out", ...).
asio::awaitable<std::shared_ptr<RemoteFileOps>> ftp_connect(core::Runtime& runtime,
                                                            models::ResolvedConnectConfig config,
                                                            std::string test_roots_pem = {});

}  // namespace transfer
