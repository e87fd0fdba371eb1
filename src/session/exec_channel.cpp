/*
 * Opens an SSH session channel that starts one command and recasts its failures: a refused exec
 * becomes `refused` alone, another start-request failure becomes the library's text after the
 * prefix under `request_context`, and any other error is rethrown unchanged.
 */
#include "session/exec_channel.h"

#include <optional>
#include <string_view>

#include "core/error.h"
#include "ssh/channel.h"
#include "ssh/connection.h"

namespace session {

namespace {
// What SshConnection::open_session reports when the server refused the start request.
constexpr std::string_view kStartRequestFailed = "SSH channel request failed: ";
constexpr std::string_view kExecDenied = "Channel request exec failed";
}  // namespace

asio::awaitable<std::shared_ptr<ssh::SshChannel>> open_exec_channel(std::shared_ptr<ssh::SshConnection> connection,
                                                                    std::string command, const char* refused,
                                                                    const char* request_context) {
  ssh::SessionChannelRequest request;
  request.start = ssh::SessionChannelRequest::Start::Exec;
  request.command = std::move(command);
  std::shared_ptr<ssh::SshChannel> channel;
  std::optional<core::Error> failure;
  try {
    auto opening = connection->open_session(std::move(request));
    channel = co_await std::move(opening);
  } catch (const core::Error& e) {
    failure = e;
  }
  if (failure) {
    // The whole chain is joined, so "SSH channel request failed: Channel request exec failed"
    // matches the prefix and then the denial, giving `refused`.
    std::string message = failure->joined(": ");
    if (message.starts_with(kStartRequestFailed)) {
      if (message.find(kExecDenied) != std::string::npos) throw core::Error(refused);
      // Drops the prefix, so only the library's own words sit under `request_context`.
      throw core::Error(message.substr(kStartRequestFailed.size())).context(request_context);
    }
    throw std::move(*failure);
  }
  co_return channel;
}

}  // namespace session
