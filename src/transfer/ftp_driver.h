#pragma once
// The file manager's driver for FTP and FTPS hosts: RemoteFileOps over one FtpClient session run
// by its own FtpConnection thread, so every operation of a connection runs whole and in the order
// it was asked for, and a transfer never holds a thread of the runtime.
//
// FTPS trusts the roots it is given (transfer/ftps_trust.h) and no others.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/runtime.h"
#include "models/connect_config.h"
#include "transfer/ftp_client.h"
#include "transfer/ftps_trust.h"
#include "transfer/mod.h"

namespace transfer {

inline constexpr const char* kSshNotFtp = "SSH protocol should use SftpDriver";

// The client's options for a connect configuration: the protocol picks plain, explicit or implicit
// TLS, checked against `trust`'s roots; an absent password is sent empty. Fails for an "ssh"
// configuration.
FtpConnectOptions ftp_connect_options(const models::ResolvedConnectConfig& config, const FtpsTrust& trust);

// Connects, secures and logs in on the blocking pool, and returns the driver. The outermost message
// of a failure is the client's step message ("FTPS login failed", "FTP connection timed out", ...).
asio::awaitable<std::shared_ptr<RemoteFileOps>> ftp_connect(core::Runtime& runtime,
                                                            models::ResolvedConnectConfig config,
                                                            std::shared_ptr<const FtpsTrust> trust);

}  // namespace transfer
