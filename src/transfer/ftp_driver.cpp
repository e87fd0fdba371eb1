#include "transfer/ftp_driver.h"

#include <optional>

#include <asio/this_coro.hpp>

#include "core/error.h"
#include "transfer/ftp_connection.h"
#include "transfer/progress.h"

namespace transfer {

namespace {

// A transfer's records: the tracker starts with the client's first report, once the expected size
// is known, so a transfer that fails before any byte moves sends only its failure record.
struct TrackedProgress {
  std::string task_id;
  bridge::Channel channel;
  std::optional<ProgressTracker> tracker;

  FtpProgress callbacks() {
    FtpProgress p;
    p.started = [this](std::uint64_t total) { tracker.emplace(task_id, total, channel); };
    p.update = [this](std::uint64_t done) {
      if (tracker) tracker->update(done);
    };
    p.finished = [this](std::uint64_t done) {
      if (!tracker) tracker.emplace(task_id, done, channel);
      tracker->finish(done);
    };
    return p;
  }
};

std::shared_ptr<std::atomic<bool>> flag_of(const CancelFlag& cancel) {
  return cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
}

class FtpDriver final : public RemoteFileOps {
 public:
  explicit FtpDriver(std::shared_ptr<FtpClient> client) : conn_(std::make_shared<FtpConnection>(std::move(client))) {}

  asio::awaitable<std::string> home_dir() override {
    auto job = [](FtpClient& c) { return c.home_dir(); };
    co_return co_await conn_->run(std::move(job));
  }

  asio::awaitable<std::vector<models::FileEntry>> list_dir(std::string path) override {
    auto job = [path](FtpClient& c) { return c.list_dir(path); };
    co_return co_await conn_->run(std::move(job));
  }

  asio::awaitable<void> mkdir(std::string path) override {
    auto job = [path](FtpClient& c) { c.mkdir(path); };
    co_await conn_->run(std::move(job));
  }

  asio::awaitable<void> rename(std::string old_path, std::string new_path) override {
    auto job = [old_path, new_path](FtpClient& c) { c.rename(old_path, new_path); };
    co_await conn_->run(std::move(job));
  }

  asio::awaitable<void> remove(std::string path, bool is_dir) override {
    auto job = [path, is_dir](FtpClient& c) { c.remove(path, is_dir); };
    co_await conn_->run(std::move(job));
  }

  asio::awaitable<void> upload(std::string local_path, std::string remote_path, CancelFlag cancel,
                               std::string task_id, bridge::Channel progress) override {
    auto copy = [local_path, remote_path](FtpClient& c, const std::atomic<bool>& flag, const FtpProgress& p) {
      c.upload(local_path, remote_path, flag, p);
    };
    co_await transfer(std::move(cancel), std::move(task_id), std::move(progress), std::move(copy));
  }

  asio::awaitable<void> download(std::string remote_path, std::string local_path, CancelFlag cancel,
                                 std::string task_id, bridge::Channel progress) override {
    auto copy = [local_path, remote_path](FtpClient& c, const std::atomic<bool>& flag, const FtpProgress& p) {
      c.download(remote_path, local_path, flag, p);
    };
    co_await transfer(std::move(cancel), std::move(task_id), std::move(progress), std::move(copy));
  }

 private:
  template <class Copy>
  asio::awaitable<void> transfer(CancelFlag cancel, std::string task_id, bridge::Channel progress, Copy copy) {
    auto flag = flag_of(cancel);
    auto tracked = std::make_shared<TrackedProgress>(TrackedProgress{std::move(task_id), std::move(progress), {}});
    auto job = [flag, tracked, copy](FtpClient& c) { copy(c, *flag, tracked->callbacks()); };
    co_await conn_->run(std::move(job));
  }

  std::shared_ptr<FtpConnection> conn_;
};

}  // namespace

FtpConnectOptions ftp_connect_options(const models::ResolvedConnectConfig& config, const FtpsTrust& trust) {
  FtpConnectOptions o;
  switch (config.protocol) {
    case models::HostProtocol::Ssh:
      throw core::Error(kSshNotFtp);
    case models::HostProtocol::Ftp:
      o.security = FtpSecurity::Plain;
      break;
    case models::HostProtocol::Ftps:
      o.security = config.ftps_implicit ? FtpSecurity::ImplicitTls : FtpSecurity::ExplicitTls;
      // Made afresh for every connect, from the roots the file manager was given.
      o.tls = FtpsConnector::from_pem(trust.roots_pem());
      break;
  }
  o.host = config.host;
  o.port = config.port;
  o.username = config.username;
  if (config.password) o.password = config.password->str();
  return o;
}

asio::awaitable<std::shared_ptr<RemoteFileOps>> ftp_connect(core::Runtime& runtime,
                                                            models::ResolvedConnectConfig config,
                                                            std::shared_ptr<const FtpsTrust> trust) {
  auto options = std::make_shared<FtpConnectOptions>(ftp_connect_options(config, *trust));
  auto interrupt = std::make_shared<FtpInterrupt>();
  options->interrupt = interrupt;
  // The connect blocks a pool thread and ignores the coroutine's cancellation by itself: a caller
  // that gives up (the user cancelled the attempt) fires the interrupt, which ends the name
  // lookup, TCP connect, handshake or login wait at once instead of when the 15 s limit runs out.
  // The slot is the one the blocking call's completion clears, so the handler never outlives it.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([interrupt](asio::cancellation_type) { interrupt->fire(); });
  auto connect = [options] { return FtpClient::connect(*options); };
  std::shared_ptr<FtpClient> client = co_await runtime.run_blocking(std::move(connect));
  co_return std::make_shared<FtpDriver>(std::move(client));
}

}  // namespace transfer
