/*
 * Keeps the table of open remote connections, the listings and transfers in flight, and a
 * first-come lock for coroutines. A connection is given an id only after its initial directory has
 * been asked, and disconnect drops the table's handle and stops its listings. A transfer registers
 * a cancel flag under its task id, runs as a detached coroutine, removes the flag when it ends and
 * sends a failure record on error. A listing cancel that arrives before its listing begins is
 * remembered in a bounded queue and applied when the listing begins.
 */
#include "transfer/manager.h"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/uuid.h"
#include "ssh/completion.h"
#include "transfer/progress.h"

namespace transfer {

using ssh::detail::CompletionPtr;

// ---- transfers table ---------------------------------------------------------------------------

bool TransferTable::insert(const std::string& task_id, CancelFlag flag) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched, so false means the task id is already running and
  // the caller's flag was not stored.
  return flags_.emplace(task_id, std::move(flag)).second;
}

void TransferTable::erase(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  flags_.erase(task_id);
}

void TransferTable::cancel(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  // An id that is unknown, finished or never started, is ignored.
  if (auto it = flags_.find(task_id); it != flags_.end()) it->second->store(true, std::memory_order_relaxed);
}

bool TransferTable::contains(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  return flags_.count(task_id) > 0;
}

// ---- the asynchronous lock ---------------------------------------------------------------------

struct AsyncLock::Impl {
  std::mutex mutex;
  bool held = false;
  // Pending completions; release offers the permit to the front one first.
  std::deque<CompletionPtr<bool>> waiters;  // in request order
};

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mutex);
    // Fast path: a free lock is taken without suspending.
    if (!impl->held) {
      impl->held = true;
      co_return Guard(this);
    }
  }
  // Runs when the wait begins; the lock may have been released since the fast path, so it is
  // checked again before queuing.
  std::function<void(CompletionPtr<bool>)> start = [impl](CompletionPtr<bool> done) {
    std::unique_lock lock(impl->mutex);
    if (!impl->held) {
      impl->held = true;
      lock.unlock();
      if (!done->succeed(true)) {
        // Cancelled meanwhile: the permit goes on to the next in line.
        std::lock_guard again(impl->mutex);
        impl->held = false;
      }
      return;
    }
    // A wait cancelled before it was queued is failed at once and never holds the permit.
    if (done->cancel_requested()) {
      lock.unlock();
      done->fail(ssh::detail::operation_aborted());
      return;
    }
    impl->waiters.push_back(done);
  };
  std::function<void(const CompletionPtr<bool>&)> cancel = [impl](const CompletionPtr<bool>& done) {
    {
      std::lock_guard lock(impl->mutex);
      auto it = std::find(impl->waiters.begin(), impl->waiters.end(), done);
      if (it == impl->waiters.end()) return;  // granted already
      impl->waiters.erase(it);
    }
    // Called after the mutex is released, as in start, so code run by the completion can lock it
    // again.
    done->fail(ssh::detail::operation_aborted());
  };
  co_await ssh::detail::await_completion<bool>(std::move(start), std::move(cancel));
  co_return Guard(this);
}

// The lock goes straight to the oldest waiter that still accepts it, and held stays true across
// the hand-off, so no fast-path acquire can slip in. Example: waiters A (cancelled) and B: A's
// succeed returns false and A is dropped, then B gets the lock. Only when no waiter accepts does
// the lock become free.
void AsyncLock::release() {
  std::lock_guard lock(impl_->mutex);
  while (!impl_->waiters.empty()) {
    auto next = impl_->waiters.front();
    impl_->waiters.pop_front();
    if (next->succeed(true)) return;  // the permit passes on, still held
  }
  impl_->held = false;
}

// ---- the manager -------------------------------------------------------------------------------


FileManager::FileManager(std::shared_ptr<const FtpsTrust> ftps_trust)
    : transfers_(std::make_shared<transfer::TransferTable>()), ftps_trust_(std::move(ftps_trust)) {
  // A programming error, not a user's: whoever builds the manager names what FTPS trusts.
  if (!ftps_trust_) throw std::invalid_argument("FileManager needs the FTPS roots");
}

// A shared handle, so the connection outlives a disconnect for callers already using it.
std::shared_ptr<RemoteFileOps> FileManager::get_conn(const std::string& conn_id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(conn_id);
  if (it == connections_.end()) throw core::Error(transfer::kConnectionNotFound);
  return it->second;
}

void FileManager::disconnect(const std::string& conn_id) {
  std::shared_ptr<RemoteFileOps> released;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) return;
    released = std::move(it->second);
    connections_.erase(it);
  }
  // `released` may be the last handle: the connection closes here, outside the table's lock.
  // A listing in flight holds a handle too; it would otherwise run on to its end (or forever,
  // against a server that never ends one).
  released->stop_listings();
  // The trim follows the reset, so memory freed by closing a last handle can be returned.
  released.reset();
  release_freed_memory();
}

std::shared_ptr<ListingStop> FileManager::begin_listing(const std::string& listing_id) {
  auto stop = std::make_shared<ListingStop>(kListingCancelled);
  std::lock_guard lock(mutex_);
  // An id already in flight is refused rather than having its stop replaced, which would leave the
  // first listing without a cancel.
  if (listings_.count(listing_id) > 0) throw core::Error(kListingActive);
  auto early = std::find(early_listing_cancels_.begin(), early_listing_cancels_.end(), listing_id);
  // A cancel that came first is used up here: the listing starts with its stop already stopped.
  if (early != early_listing_cancels_.end()) {
    early_listing_cancels_.erase(early);
    stop->stop();
  }
  listings_.emplace(listing_id, stop);
  return stop;
}

void FileManager::end_listing(const std::string& listing_id) {
  std::lock_guard lock(mutex_);
  listings_.erase(listing_id);
}

void FileManager::cancel_listing(const std::string& listing_id) {
  std::shared_ptr<ListingStop> stop;
  {
    std::lock_guard lock(mutex_);
    auto it = listings_.find(listing_id);
    if (it == listings_.end()) {
      // Sent before its listing began (the two commands run on different threads).
      early_listing_cancels_.push_back(listing_id);
      // Capped: the oldest are forgotten first, so a cancel whose listing never begins stays only
      // until newer ones push it out.
      if (early_listing_cancels_.size() > kRememberedListingCancels) early_listing_cancels_.pop_front();
      return;
    }
    stop = it->second;
  }
  // Outside the lock: the stop wakes the listing's wait, which may finish on this thread.
  stop->stop();
}

void FileManager::note_listing(std::size_t entries) {
  // Below this a listing's memory is small enough to be reused as it is.
  constexpr std::size_t kLargeListing = 10000;
  // Only marks the need; the trim runs later in release_freed_memory. 10000 entries set the mark,
  // 9999 do not.
  if (entries >= kLargeListing) trim_pending_.store(true, std::memory_order_relaxed);
}

void FileManager::release_freed_memory() {
  // exchange clears the mark, so a large listing causes at most one trim; the 0 leaves no padding
  // at the top of the heap.
  if (trim_pending_.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
}

std::size_t FileManager::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

// Only core::Error is caught and turned into "/"; other exceptions reach the caller.
asio::awaitable<std::string> FileManager::initial_directory(RemoteFileOps& ops) {
  try {
    auto asking = ops.home_dir();
    co_return co_await std::move(asking);
  } catch (const core::Error&) {
    // A home directory the server cannot name is not a reason to refuse the connection.
  }
  co_return "/";
}

std::string FileManager::add_connection(std::shared_ptr<RemoteFileOps> ops) {
  std::string id = core::new_id();
  std::lock_guard lock(mutex_);
  connections_.emplace(id, std::move(ops));
  return id;
}

asio::awaitable<std::pair<std::string, std::string>> FileManager::register_connection(std::shared_ptr<RemoteFileOps> ops) {
  // Asked before the table entry exists, so a connection becomes visible only once its directory
  // is known; if asking throws, the connection is not added.
  auto asking = initial_directory(*ops);
  std::string initial = co_await std::move(asking);
  std::string id = add_connection(std::move(ops));
  co_return std::make_pair(id, initial);
}

namespace {

// Rethrown to learn its type: a core::Error gives all its messages joined by ": ", anything else
// goes through err_str.
std::string error_chain_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::Error& e) {
    return e.joined(": ");
  } catch (...) {
    return core::err_str(failure);
  }
}

// Holds by value or shared pointer all that the detached coroutine needs, since start_transfer
// returns before it runs.
struct TransferJob {
  std::shared_ptr<transfer::TransferTable> table;
  std::shared_ptr<RemoteFileOps> connection;
  CancelFlag cancel;
  std::string task_id;
  models::TransferDirection direction;
  std::string local_path;
  std::string remote_path;
  bridge::Channel progress;
};

asio::awaitable<void> run_transfer_task(TransferJob job) {
  std::exception_ptr failure;
  try {
    if (job.direction == models::TransferDirection::Upload) {
      auto copying = job.connection->upload(job.local_path, job.remote_path, job.cancel, job.task_id, job.progress);
      co_await std::move(copying);
    } else {
      auto copying = job.connection->download(job.remote_path, job.local_path, job.cancel, job.task_id, job.progress);
      co_await std::move(copying);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Erased on success and failure alike, before any failure record is sent, so the task id can be
  // started again.
  job.table->erase(job.task_id);
  if (!failure) co_return;
  // Read from the flag rather than the error, so a failure after a cancel request is reported as
  // cancelled.
  bool cancelled = job.cancel->load(std::memory_order_relaxed);
  // The whole chain: the step that failed and, inside it, the server's reply or the system's error.
  job.progress.send(models::to_json(transfer::failure_record(job.task_id, cancelled, error_chain_text(failure))));
}

}  // namespace

void FileManager::start_transfer(asio::any_io_executor executor, const std::string& conn_id, const std::string& task_id,
                                 models::TransferDirection direction, const std::string& local_path,
                                 const std::string& remote_path, bridge::Channel progress) {
  // Throws before anything is registered, so an unknown connection leaves no table entry.
  auto connection = get_conn(conn_id);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // A duplicate task id throws; the new flag is discarded and the running transfer is untouched.
  if (!transfers_->insert(task_id, cancel)) throw core::Error(transfer::kTransferActive);
  TransferJob job{transfers_, std::move(connection), cancel, task_id, direction, local_path, remote_path,
                  std::move(progress)};
  // Returns at once; run_transfer_task catches every exception itself.
  asio::co_spawn(executor, run_transfer_task(std::move(job)), asio::detached);
}

// Has no effect on a task not yet registered: unlike listings, early transfer cancels are not
// remembered.
void FileManager::cancel_transfer(const std::string& task_id) { transfers_->cancel(task_id); }

}  // namespace transfer
