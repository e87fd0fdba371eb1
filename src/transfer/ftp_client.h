#pragma once
// Our FTP and FTPS client: one logged-in control session to one server, with the file operations
// the file manager needs. Every operation takes the session's lock for its whole run (transfers
// included), and the lock is granted in the order it was asked for, so the commands, replies and
// the single data connection of one session never interleave.
//
// The calls block the calling thread. A session's waits are bounded (15 s for the connect, then an
// idle limit of 30 s on every read and write), a transfer stops at its next checkpoint once its
// cancel flag is set, and interrupt() makes the operation in progress give up at once.
//
//   auto trust = transfer::FtpsConnector::from_pem(pem);  // or build_ftps_connector(store)
//   transfer::FtpConnectOptions o{.host = "ftp.example", .port = 21, .username = "u",
//                                 .password = "p", .security = transfer::FtpSecurity::ExplicitTls,
//                                 .tls = trust};
//   auto client = transfer::FtpClient::connect(o);
//   auto entries = client->list_dir(client->home_dir());
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/files.h"
#include "transfer/ftp_stream.h"
#include "transfer/ftps_connector.h"

namespace transfer {

enum class FtpSecurity { Plain, ExplicitTls, ImplicitTls };

struct FtpConnectOptions {
  // Leading and trailing "[" and "]" are removed; the rest is both the address and the TLS name.
  std::string host;
  std::uint16_t port = 21;
  std::string username;
  std::optional<std::string> password;  // absent: an empty PASS
  FtpSecurity security = FtpSecurity::Plain;
  std::shared_ptr<const FtpsConnector> tls;  // required unless Plain
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds idle_limit{30000};
  // Firing it stops the connect at once (and, later, the session); one is made when absent.
  std::shared_ptr<FtpInterrupt> interrupt;
};

// A transfer's progress, in bytes: started once with the expected total (0 when unknown), updated
// after every chunk, finished once the file is in place. Each member may be empty.
struct FtpProgress {
  std::function<void(std::uint64_t total)> started;
  std::function<void(std::uint64_t done)> update;
  std::function<void(std::uint64_t done)> finished;
};

// Granted in the order asked for; held across a whole operation.
class FifoLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

class FtpClient {
 public:
  // Connects, secures (per `security`), logs in and sets the binary type. The error's outermost
  // message names the step that failed, in the FTP or the FTPS wording.
  static std::shared_ptr<FtpClient> connect(const FtpConnectOptions& options);
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  std::string home_dir();
  std::vector<models::FileEntry> list_dir(const std::string& path);  // sorted by sort_file_entries
  void mkdir(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  // A directory is removed with everything in it.
  void remove(const std::string& path, bool is_dir);

  void upload(const std::string& local_path, const std::string& remote_path, const std::atomic<bool>& cancel,
              const FtpProgress& progress);
  void download(const std::string& remote_path, const std::string& local_path, const std::atomic<bool>& cancel,
                const FtpProgress& progress);

  // Makes the operation in progress (and every later one) fail at its next wait; from any thread.
  void interrupt() { interrupt_->fire(); }

  // What the server saw of the secured session, for tests: whether the last data connection
  // resumed the control connection's TLS session.
  bool last_data_resumed_tls() const { return last_data_resumed_; }

 private:
  struct Reply {
    int code = 0;
    std::string text;  // every line, joined by "\n"
  };
  class Data;

  explicit FtpClient(const FtpConnectOptions& options);
  FtpWaitRules rules(const std::atomic<bool>* cancel = nullptr) const;
  Reply read_reply(const FtpWaitRules& r);
  Reply command(const std::string& line, const FtpWaitRules& r);
  Reply command(const std::string& line) { return command(line, rules()); }
  Reply expect(const std::string& line, std::initializer_list<int> codes);
  void ensure_in_step() const;
  void lose_step(const std::string& why);

  std::string pwd();
  Data open_data(const std::string& line, const std::atomic<bool>* cancel);
  void finish_data(Data& data, const std::atomic<bool>* cancel);
  // Drops the data connection and sends ABOR; the server's refusal among the replies, if any.
  std::optional<std::string> abort_data(Data& data);
  std::string list_current_dir();  // LIST over a data connection, the whole text
  std::string read_listing(const std::string& dir_for_cwd, std::string* base);
  void delete_tree(const std::string& dir);
  bool remote_file_exists(const std::string& path);

  FtpConnectOptions options_;
  std::string host_;
  FifoLock lock_;
  FtpStream control_;
  std::string inbox_;  // control bytes read but not yet parsed
  // Set once a reply could not be read in full: the replies no longer match the commands.
  std::optional<std::string> out_of_step_;
  std::shared_ptr<FtpInterrupt> interrupt_;
  bool last_data_resumed_ = false;
};

}  // namespace transfer
