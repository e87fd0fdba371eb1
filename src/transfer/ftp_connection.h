#pragma once
// An FTP session for coroutines: the blocking FtpClient driven by a thread of its own, one per
// connection (like the SSH connection actor), so a long transfer never holds a thread of the
// runtime or of the shared blocking pool. Jobs run one at a time in the order they were asked
// for, which is the session's lock as the async side sees it: a listing asked for during an
// upload runs after the upload.
//
//   auto conn = std::make_shared<transfer::FtpConnection>(transfer::FtpClient::connect(options));
//   auto job = [](transfer::FtpClient& c) { return c.home_dir(); };
//   std::string home = co_await conn->run(std::move(job));
#include <memory>
#include <type_traits>

#include <asio.hpp>

#include "core/runtime.h"
#include "transfer/ftp_client.h"

namespace transfer {

class FtpConnection {
 public:
  explicit FtpConnection(std::shared_ptr<FtpClient> client) : client_(std::move(client)) {}
  // Makes the job in progress fail at its next wait, then waits for the thread.
  ~FtpConnection() {
    client_->interrupt();
    worker_.join();
  }
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;

  // Runs fn(client) on the connection's thread and resumes the caller on its own executor with the
  // result or the exception. Name the callable before the co_await (see Runtime::run_blocking).
  template <class F>
  auto run(F fn) -> asio::awaitable<std::invoke_result_t<F, FtpClient&>>;

  FtpClient& client() { return *client_; }

 private:
  std::shared_ptr<FtpClient> client_;
  asio::thread_pool worker_{1};  // one thread: jobs run in the order they were posted
};

template <class F>
auto FtpConnection::run(F fn) -> asio::awaitable<std::invoke_result_t<F, FtpClient&>> {
  auto job = [fn = std::move(fn), client = client_]() mutable { return fn(*client); };
  return core::run_on(worker_, std::move(job));
}

}  // namespace transfer
