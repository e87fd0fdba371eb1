#pragma once
// FileManager: the process-wide registry of open remote-file connections (by connection id) and
// running transfers (by the interface's task id, each with its cancel flag), and the lock that
// serialises remote text saves.
//
// A connection stays registered from its connect until disconnect(); nothing else removes it. A
// transfer is registered from start_transfer() until its task ends. Both tables are guarded by
// their own mutex, held only for one lookup, insertion or removal, never across a wait.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge/channel.h"
#include "core/runtime.h"
#include "models/files.h"
#include "transfer/ftps_trust.h"
#include "transfer/mod.h"

namespace transfer {

inline constexpr const char* kConnectionNotFound = "Remote file connection not found";
inline constexpr const char* kTransferActive = "Transfer task is already active";

// The transfers table, shared by the manager and every transfer task.
class TransferTable {
 public:
  // False when the id is already registered.
  bool insert(const std::string& task_id, CancelFlag flag);
  void erase(const std::string& task_id);
  // Sets the flag of a registered task; unknown ids are ignored.
  void cancel(const std::string& task_id);
  bool contains(const std::string& task_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelFlag> flags_;
};

// An asynchronous lock with one permit, granted in request order.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        if (lock_) lock_->release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    AsyncLock* lock_ = nullptr;
  };
  AsyncLock();
  ~AsyncLock();
  asio::awaitable<Guard> acquire();

 private:
  void release();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t kRememberedListingCancels = 64;
inline constexpr const char* kListingActive = "Listing is already active";

class FileManager {
 public:
  // FTPS connects trust `ftps_trust`'s roots and no others.
  explicit FileManager(std::shared_ptr<const FtpsTrust> ftps_trust);
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // A new handle to the connection; "Remote file connection not found" for an unknown id.
  std::shared_ptr<transfer::RemoteFileOps> get_conn(const std::string& conn_id) const;
  // Removes the connection; unknown ids are fine. Work holding its own handle goes on.
  void disconnect(const std::string& conn_id);

  // The connection's home directory, or "/" when it cannot be had.
  static asio::awaitable<std::string> initial_directory(transfer::RemoteFileOps& ops);
  // Registers a connection under a new id (a random UUID) and returns the id.
  std::string add_connection(std::shared_ptr<transfer::RemoteFileOps> ops);
  // initial_directory, then add_connection: (connection id, initial directory).
  asio::awaitable<std::pair<std::string, std::string>> register_connection(
      std::shared_ptr<transfer::RemoteFileOps> ops);

  // Looks the connection up, registers the task id ("Transfer task is already active") and spawns
  // the transfer task on `executor`; returns at once. The task sends the driver's records, or on
  // failure exactly one "failed" or "cancelled" record, and then leaves the table.
  void start_transfer(asio::any_io_executor executor, const std::string& conn_id, const std::string& task_id,
                      models::TransferDirection direction, const std::string& local_path,
                      const std::string& remote_path, bridge::Channel progress);
  // Sets the task's cancel flag when it runs; unknown ids are ignored.
  void cancel_transfer(const std::string& task_id);

  // Listings the interface may cancel, by the interface's own listing id. begin_listing registers
  // one ("Listing is already active" for an id in use) and gives its stop, already stopped when
  // its cancel came first (the last kRememberedListingCancels such cancels are remembered);
  // end_listing forgets it; cancel_listing stops it at once.
  std::shared_ptr<transfer::ListingStop> begin_listing(const std::string& listing_id);
  void end_listing(const std::string& listing_id);
  void cancel_listing(const std::string& listing_id);

  // A listing of many entries leaves its freed memory spread over the allocator's arenas (one per
  // thread that built part of the reply), where RSS keeps it. Noted here after such a listing and
  // handed back to the system before the next listing and on disconnect, once the reply is gone.
  void note_listing(std::size_t entries);
  void release_freed_memory();

  const std::shared_ptr<transfer::TransferTable>& transfers() const { return transfers_; }
  std::size_t connection_count() const;
  transfer::AsyncLock& edit_lock() { return edit_lock_; }

  // The roots FTPS connects check the server's certificate against, as given when it was built.
  const std::shared_ptr<const FtpsTrust>& ftps_trust() const { return ftps_trust_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<transfer::RemoteFileOps>> connections_;
  std::shared_ptr<transfer::TransferTable> transfers_;
  std::unordered_map<std::string, std::shared_ptr<transfer::ListingStop>> listings_;
  std::deque<std::string> early_listing_cancels_;
  transfer::AsyncLock edit_lock_;
  const std::shared_ptr<const FtpsTrust> ftps_trust_;
  std::atomic<bool> trim_pending_{false};
};

}  // namespace transfer
