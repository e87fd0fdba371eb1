#include "transfer/sftp_session.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/completion.h"

namespace transfer::sftp {

using Clock = std::chrono::steady_clock;
using ssh::detail::CompletionPtr;

namespace {

// How often the deadlines of the requests in flight are looked at, at most.
constexpr std::chrono::milliseconds kSweepInterval{1000};
// Held requests go out once this share of max_requests_sent can go at once (see release_held).
constexpr std::size_t kReleaseBatchShare = 4;

// Where one request's reply lands: kept by the waiter's ticket and by the table of requests in
// flight. Guarded by State::mutex.
struct Slot {
  std::uint32_t id = 0;
  Clock::time_point deadline;  // queued + the time-out; past it, the request waits on the server's silence
  std::optional<Reply> reply;
  std::exception_ptr error;
  CompletionPtr<Reply> waiter;
};

// (A signature of only an error code is ambiguous to Asio's channel traits, hence the bool.)
using Doorbell = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// The executor under the session's strand. Work handed to the strand from a thread of its own
// executor (a reply for a waiter on the strand, the writer's doorbell, the strand taking its next
// handler) stays on that thread, queued behind what it runs now, as Asio does for a continuation:
// a plain post would wake another worker thread (or interrupt the one in the reactor) each time,
// and a small file's few round trips would each pay for several wake-ups. Work from other threads
// (the SSH thread's reads, the blocking pool) is posted as usual and wakes a worker.
class ContinuingExecutor {
 public:
  // (A constructor of one any_io_executor would make Asio's executor checks of this type recurse.)
  struct Over {
    asio::any_io_executor inner;
  };
  explicit ContinuingExecutor(Over over) : inner_(std::move(over.inner)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  ContinuingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  ContinuingExecutor prefer(asio::execution::outstanding_work_t::tracked_t tracked) const {
    return ContinuingExecutor(Over{asio::prefer(inner_, tracked)});
  }
  ContinuingExecutor prefer(asio::execution::outstanding_work_t::untracked_t untracked) const {
    return ContinuingExecutor(Over{asio::prefer(inner_, untracked)});
  }

  template <class Function>
  void execute(Function&& f) const {
    asio::prefer(asio::require(inner_, asio::execution::blocking.never), asio::execution::relationship.continuation)
        .execute(std::forward<Function>(f));
  }

  friend bool operator==(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
};

}  // namespace

// Everything the session knows, behind one mutex; shared by the session object, its reader, its
// writer and its deadline sweeper.
struct Session::State {
  std::mutex mutex;
  std::uint32_t next_id = 1;
  struct InFlight {
    std::uint32_t expected = 0;  // reply_bit() of every type the request may get
    std::shared_ptr<Slot> slot;
    bool sent = false;  // in the outbox or past it; otherwise still held
  };
  // Every request not yet answered, held or sent.
  std::unordered_map<std::uint32_t, InFlight> in_flight;
  // Requests that gave up waiting: their late replies are dropped, not taken as strangers.
  std::unordered_set<std::uint32_t> abandoned;
  std::optional<std::string> ended;  // why the session ended
  std::vector<std::uint8_t> outbox;  // encoded requests not yet handed to the transport
  // Requests sent and neither answered nor given up, at most `max_sent`; the ones past that wait
  // in `held`, in the order they were queued, and go out as replies come back.
  std::size_t sent = 0;
  std::size_t max_sent;
  bool at_limit = false;  // `max_sent` were out: held requests wait for room for a batch
  struct Held {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> packet;
  };
  std::deque<Held> held;

  std::shared_ptr<Transport> transport;
  asio::strand<asio::any_io_executor> strand;
  Doorbell doorbell;
  std::chrono::milliseconds timeout;
  // When the server last sent anything. A request whose own deadline has passed still waits while
  // this is more recent than the time-out: the replies ahead of it are still coming.
  Clock::time_point heard = Clock::now();

  State(asio::any_io_executor executor, std::shared_ptr<Transport> t, const SessionOptions& options)
      : max_sent(std::max<std::size_t>(1, options.max_requests_sent)),
        transport(std::move(t)),
        strand(asio::make_strand(asio::any_io_executor(ContinuingExecutor({std::move(executor)})))),
        doorbell(strand, 1),
        timeout(options.request_timeout) {}

  // Moves held requests to the outbox while fewer than `max_sent` are out; once the limit has been
  // reached, only when there is room for a batch of them again. A request given up while held is
  // dropped unsent. True when the outbox was empty and now is not: the writer needs the doorbell.
  //
  // Releasing one held request per reply would let the exchange fall into lock-step: each reply
  // sends one request in a write and a packet of its own, the server reads it alone and answers it
  // alone, and every request pays the wake-ups of this process, sshd and the server on its own.
  // 1,000 small uploads started at once then took several times as long as when replies (and so
  // requests) went in batches. A batch keeps the requests grouped whatever the replies do.
  bool release_held() {
    const bool was_empty = outbox.empty();
    if (at_limit && max_sent - std::min(sent, max_sent) < release_batch()) return false;
    at_limit = false;
    while (sent < max_sent && !held.empty()) {
      Held next = std::move(held.front());
      held.pop_front();
      auto it = in_flight.find(next.id);
      if (it == in_flight.end()) continue;
      it->second.sent = true;
      ++sent;
      if (outbox.empty()) outbox = std::move(next.packet);
      else outbox.insert(outbox.end(), next.packet.begin(), next.packet.end());
    }
    at_limit = sent >= max_sent;
    return was_empty && !outbox.empty();
  }

  std::size_t release_batch() const { return std::max<std::size_t>(1, max_sent / kReleaseBatchShare); }

  void ring() { doorbell.try_send(std::error_code{}, true); }

  // Takes a request out of the table unanswered: a sent one's late reply is to be dropped and it
  // no longer counts as out.
  std::unordered_map<std::uint32_t, InFlight>::iterator forget(std::unordered_map<std::uint32_t, InFlight>::iterator it) {
    if (it->second.sent) {
      abandoned.insert(it->first);
      --sent;
    }
    return in_flight.erase(it);
  }

  // Completes a slot with a reply or an error (the waiter outside the lock).
  static void settle(std::unique_lock<std::mutex>& lock, Slot& slot, std::optional<Reply> reply, std::exception_ptr error) {
    CompletionPtr<Reply> waiter = std::exchange(slot.waiter, nullptr);
    if (!waiter) {
      slot.reply = std::move(reply);
      slot.error = error;
      return;
    }
    lock.unlock();
    if (reply) waiter->succeed(std::move(*reply));
    else waiter->fail(error);
    lock.lock();
  }

  // Ends the session once: every request in flight fails with the reason.
  void end(const std::string& reason) {
    std::unique_lock lock(mutex);
    if (ended) return;
    ended = reason;
    outbox.clear();
    held.clear();
    auto failing = std::move(in_flight);
    in_flight.clear();
    auto error = std::make_exception_ptr(core::Error(reason));
    for (auto& [id, entry] : failing) settle(lock, *entry.slot, std::nullopt, error);
    lock.unlock();
    doorbell.close();
    transport->close();
  }

  // The one place replies arrive: the id must be in flight and the type one it may get.
  void dispatch(Reply reply) {
    std::unique_lock lock(mutex);
    auto it = in_flight.find(reply.id);
    if (it == in_flight.end() || !it->second.sent) {
      if (it == in_flight.end() && abandoned.erase(reply.id) > 0) return;
      lock.unlock();
      end(std::string(kUnexpectedReply) + ": no request " + std::to_string(reply.id) + " in flight");
      return;
    }
    auto entry = std::move(it->second);
    in_flight.erase(it);
    --sent;
    if (release_held()) {
      lock.unlock();
      ring();
      lock.lock();
    }
    if (!(entry.expected & reply_bit(reply.type))) {
      auto error = std::make_exception_ptr(
          core::Error(std::string(kUnexpectedReply) + " type " + std::to_string(reply.type) + " to request " +
                      std::to_string(reply.id)));
      settle(lock, *entry.slot, std::nullopt, error);
      return;
    }
    settle(lock, *entry.slot, std::move(reply), nullptr);
  }

  void hear(Clock::time_point now) {
    std::lock_guard lock(mutex);
    heard = now;
  }

  // Fails the requests whose time is up: once the server has been silent for the time-out, the
  // ones queued at least that long ago.
  void expire(Clock::time_point now) {
    std::unique_lock lock(mutex);
    if (now - heard < timeout) return;
    std::vector<std::shared_ptr<Slot>> expired;
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (it->second.slot->deadline <= now) {
        expired.push_back(std::move(it->second.slot));
        it = forget(it);
      } else {
        ++it;
      }
    }
    if (release_held()) {
      lock.unlock();
      ring();
      lock.lock();
    }
    auto error = std::make_exception_ptr(core::Error(kRequestTimedOut));
    for (auto& slot : expired) settle(lock, *slot, std::nullopt, error);
  }

  // Fails one request still in flight with `error`, as its deadline would; its late reply is
  // dropped. A request already answered keeps its reply.
  void give_up(Slot& slot, std::exception_ptr error) {
    std::unique_lock lock(mutex);
    auto it = in_flight.find(slot.id);
    if (it == in_flight.end()) return;
    forget(it);
    if (release_held()) {
      lock.unlock();
      ring();
      lock.lock();
    }
    settle(lock, slot, std::nullopt, error);
  }
};

namespace {

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return core::err_str(e);
  } catch (...) {
    return kSessionEnded;
  }
}

asio::awaitable<void> reader_loop(std::shared_ptr<Session::State> state) {
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;
  try {
    for (;;) {
      auto bytes = co_await state->transport->read();
      if (bytes.empty()) break;
      state->hear(Clock::now());
      if (head > 0 && head == buffer.size()) {
        buffer.clear();
        head = 0;
      }
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      for (;;) {
        std::span<const std::uint8_t> pending(buffer.data() + head, buffer.size() - head);
        std::size_t size = complete_packet_size(pending);
        if (size == 0) break;
        Reply reply = decode_reply(pending.subspan(4, size - 4));
        head += size;
        state->dispatch(std::move(reply));
      }
      if (head > 0 && head * 2 >= buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
    }
    state->end(kSessionEnded);
  } catch (...) {
    state->end(error_text(std::current_exception()));
  }
}

asio::awaitable<void> writer_loop(std::shared_ptr<Session::State> state) {
  try {
    for (;;) {
      std::error_code ec;
      (void)co_await state->doorbell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(state->mutex);
        if (state->ended) break;
        bytes.swap(state->outbox);
      }
      if (!bytes.empty()) co_await state->transport->write(std::move(bytes));
    }
  } catch (...) {
    state->end(error_text(std::current_exception()));
  }
}

asio::awaitable<void> deadline_sweeper(std::weak_ptr<Session::State> weak) {
  std::chrono::milliseconds interval{0};
  std::optional<asio::steady_timer> timer;
  {
    auto state = weak.lock();
    if (!state) co_return;
    interval = std::min(kSweepInterval, std::max(std::chrono::milliseconds(10), state->timeout / 4));
    timer.emplace(state->strand);
  }
  for (;;) {
    timer->expires_after(interval);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = weak.lock();
    if (!state) co_return;
    {
      std::lock_guard lock(state->mutex);
      if (state->ended) co_return;
    }
    state->expire(Clock::now());
  }
}

// Before the reader runs: one whole packet straight from the transport.
asio::awaitable<std::vector<std::uint8_t>> read_first_packet(Transport& transport) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::size_t size = complete_packet_size(buffer);
    if (size > 0) {
      if (size != buffer.size()) throw core::Error(kMalformedReply);  // nothing may follow VERSION unasked
      co_return buffer;
    }
    auto bytes = co_await transport.read();
    if (bytes.empty()) throw core::Error(kSessionEnded);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
}

}  // namespace

core::Error status_error(const Status& status) {
  std::string text = status.message.empty() ? status_text(status.code) : status.message;
  return core::Error(kStatusKind, text).with_payload(core::Json(status.code));
}

std::optional<std::uint32_t> status_code(const core::Error& error) {
  if (!error.is(kStatusKind) || !error.payload() || !error.payload()->is_number_unsigned()) return std::nullopt;
  return error.payload()->get<std::uint32_t>();
}

void expect_ok(const Reply& reply) {
  const auto* status = std::get_if<Status>(&reply.body);
  if (!status) throw core::Error(kUnexpectedReply);
  if (status->code != kOk) throw status_error(*status);
}

asio::awaitable<std::shared_ptr<Session>> Session::start(asio::any_io_executor executor,
                                                         std::shared_ptr<Transport> transport, SessionOptions options) {
  auto state = std::make_shared<State>(executor, transport, options);
  auto init = encode_init();
  co_await transport->write(std::move(init));
  auto first = co_await read_first_packet(*transport);
  Version version = decode_version(std::span<const std::uint8_t>(first).subspan(4));
  if (version.version != kProtocolVersion)
    throw core::Error("Unsupported SFTP protocol version " + std::to_string(version.version));
  Extensions extensions;
  extensions.posix_rename = version.has_extension(kPosixRenameExtension, "1");
  extensions.fsync = version.has_extension(kFsyncExtension, "1");
  extensions.limits = version.has_extension(kLimitsExtension, "1");

  asio::co_spawn(state->strand, reader_loop(state), asio::detached);
  asio::co_spawn(state->strand, writer_loop(state), asio::detached);
  asio::co_spawn(state->strand, deadline_sweeper(state), asio::detached);
  std::shared_ptr<Session> session(new Session(state, extensions, Limits{}));

  if (extensions.limits) {
    auto encode = [](std::uint32_t id) { return encode_limits(id); };
    Reply reply = co_await session->call(kExtended, encode, kLimitsExtension);
    if (const auto* ext = std::get_if<ExtendedReply>(&reply.body)) session->limits_ = decode_limits(ext->payload);
    // A server that refuses its own announced limits request keeps the defaults.
  }
  co_return session;
}

Session::Session(std::shared_ptr<State> state, Extensions extensions, Limits limits)
    : state_(std::move(state)), extensions_(extensions), limits_(limits) {}

Session::~Session() { state_->end(kSessionEnded); }

asio::any_io_executor Session::executor() const { return state_->strand; }

bool Session::is_open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->ended;
}

void Session::shutdown() { state_->end(kSessionEnded); }

std::uint32_t Session::next_id() {
  std::lock_guard lock(state_->mutex);
  return state_->next_id++;
}

Session::Ticket Session::queue(std::uint32_t id, std::uint32_t expected, std::vector<std::uint8_t> packet) {
  auto slot = std::make_shared<Slot>();
  slot->id = id;
  bool ring = false;
  {
    std::lock_guard lock(state_->mutex);
    slot->deadline = Clock::now() + state_->timeout;
    if (state_->ended) {
      slot->error = std::make_exception_ptr(core::Error(*state_->ended));
    } else {
      state_->in_flight.emplace(id, State::InFlight{expected, slot});
      state_->held.push_back({id, std::move(packet)});
      ring = state_->release_held();
    }
  }
  // A full doorbell already means the writer will look at the outbox.
  if (ring) state_->ring();
  return Ticket{slot};
}

asio::awaitable<Reply> Session::wait(Ticket ticket) {
  auto slot = std::static_pointer_cast<Slot>(ticket.slot);
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (slot->reply) co_return std::move(*slot->reply);
    if (slot->error) std::rethrow_exception(slot->error);
  }
  std::function<void(CompletionPtr<Reply>)> start = [state, slot](CompletionPtr<Reply> done) {
    std::optional<Reply> reply;
    std::exception_ptr error;
    {
      std::lock_guard lock(state->mutex);
      if (slot->reply) reply = std::move(slot->reply);
      else if (slot->error) error = slot->error;
      else if (!done->cancel_requested()) slot->waiter = done;
    }
    if (reply) done->succeed(std::move(*reply));
    else if (error) done->fail(error);
    else if (done->cancel_requested()) done->fail(ssh::detail::operation_aborted());
  };
  std::function<void(const CompletionPtr<Reply>&)> cancel = [state, slot](const CompletionPtr<Reply>& done) {
    {
      std::lock_guard lock(state->mutex);
      if (slot->waiter != done) return;  // the reader took it and completes it
      slot->waiter = nullptr;
    }
    done->fail(ssh::detail::operation_aborted());
  };
  co_return co_await ssh::detail::await_completion<Reply>(std::move(start), std::move(cancel));
}

void Session::close_detached(std::string handle) {
  auto encode = [&](std::uint32_t id) { return encode_handle(kClose, id, handle); };
  send(kClose, encode);
  // Nobody waits: the reply lands in a slot nobody holds and is dropped with it. The request stays
  // in the table, so a CLOSE still held goes out in its turn.
}

// ---- typed requests ----

namespace {

template <class Body>
const Body& body_or_status(const Reply& reply) {
  if (const auto* status = std::get_if<Status>(&reply.body)) {
    if (status->code == kOk) throw core::Error(kUnexpectedReply);
    throw status_error(*status);
  }
  const auto* body = std::get_if<Body>(&reply.body);
  if (!body) throw core::Error(kUnexpectedReply);
  return *body;
}

}  // namespace

Attributes attrs_of(const Reply& reply) { return body_or_status<AttrsReply>(reply).attrs; }
std::string handle_of(const Reply& reply) { return body_or_status<Handle>(reply).handle; }

asio::awaitable<std::vector<NameEntry>> Session::realpath(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_path(kRealpath, id, path); };
  Reply reply = co_await call(kRealpath, encode);
  co_return body_or_status<Names>(reply).entries;
}

asio::awaitable<std::string> Session::open(std::string path, std::uint32_t flags, Attributes attrs) {
  auto encode = [&](std::uint32_t id) { return encode_open(id, path, flags, attrs); };
  Reply reply = co_await call(kOpen, encode);
  co_return body_or_status<Handle>(reply).handle;
}

asio::awaitable<std::string> Session::opendir(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_path(kOpendir, id, path); };
  Reply reply = co_await call(kOpendir, encode);
  co_return body_or_status<Handle>(reply).handle;
}

asio::awaitable<std::vector<NameEntry>> Session::read_dir(std::string path, ListingBounds bounds) {
  auto stopped_by = [&]() -> const ListingStop* {
    for (const auto& stop : bounds.stops)
      if (stop && stop->stopped()) return stop.get();
    return nullptr;
  };
  if (const auto* stop = stopped_by()) throw core::Error(stop->reason());
  // The OPENDIR is awaited even past a stop: given up, its handle would arrive unowned and stay
  // open on the server. A stop met meanwhile fails the first READDIR's wait, which closes it.
  auto opening = opendir(path);
  std::string handle = co_await std::move(opening);
  std::vector<NameEntry> entries;
  std::size_t bytes = 0;
  // READDIRs of one handle are answered in order, batch after batch, so a large directory keeps a
  // few in flight; the window opens one batch at a time so that a small one costs no extra request.
  std::deque<Ticket> in_flight;
  std::size_t window = 1;
  bool at_end = false;
  std::exception_ptr failure;
  auto encode = [&](std::uint32_t id) { return encode_handle(kReaddir, id, handle); };
  for (;;) {
    while (!at_end && !failure && in_flight.size() < window) in_flight.push_back(send(kReaddir, encode));
    if (in_flight.empty()) break;
    Ticket oldest = std::move(in_flight.front());
    in_flight.pop_front();
    try {
      auto waiting = wait_unless_stopped(std::move(oldest), bounds.stops);
      Reply reply = co_await std::move(waiting);
      if (failure || at_end) continue;
      if (const auto* stop = stopped_by()) throw core::Error(stop->reason());
      if (const auto* status = std::get_if<Status>(&reply.body); status && status->code == kEof) {
        at_end = true;
        continue;
      }
      (void)body_or_status<Names>(reply);
      auto& names = std::get<Names>(reply.body);
      std::erase_if(names.entries, [](const NameEntry& n) { return n.filename == "." || n.filename == ".."; });
      for (auto& name : names.entries) {
        // The long form is never shown: it is dropped here and does not count against the limit,
        // which bounds what the listing holds.
        bytes += name.filename.size() + attributes_size(name.attrs);
        std::string().swap(name.longname);
      }
      if (entries.size() + names.entries.size() > bounds.max_entries) throw core::Error(bounds.entries_error);
      if (bytes > bounds.max_bytes) throw core::Error(bounds.bytes_error);
      entries.insert(entries.end(), std::make_move_iterator(names.entries.begin()),
                     std::make_move_iterator(names.entries.end()));
      window = std::min(window * 2, kReaddirWindow);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      // The replies still in flight are dropped when they come; nothing waits for them.
      in_flight.clear();
    }
  }
  if (failure) {
    std::vector<NameEntry>().swap(entries);
    close_detached(handle);
    std::rethrow_exception(failure);
  }
  auto closing = close(handle);
  co_await std::move(closing);
  co_return entries;
}

asio::awaitable<Reply> Session::wait_unless_stopped(Ticket ticket,
                                                   const std::vector<std::shared_ptr<ListingStop>>& stops) {
  // A stop gives the request up as its deadline would: the wait ends at once.
  auto slot = std::static_pointer_cast<Slot>(ticket.slot);
  std::vector<std::pair<ListingStop*, std::uint64_t>> watches;
  for (const auto& stop : stops) {
    if (!stop) continue;
    std::weak_ptr<State> weak = state_;
    auto reason = std::make_exception_ptr(core::Error(stop->reason()));
    watches.emplace_back(stop.get(), stop->watch([weak, slot, reason] {
      if (auto state = weak.lock()) state->give_up(*slot, reason);
    }));
  }
  std::optional<Reply> reply;
  std::exception_ptr failure;
  try {
    auto waiting = wait(std::move(ticket));
    reply = co_await std::move(waiting);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& [stop, token] : watches) stop->unwatch(token);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*reply);
}

asio::awaitable<void> Session::close(std::string handle) {
  auto encode = [&](std::uint32_t id) { return encode_handle(kClose, id, handle); };
  Reply reply = co_await call(kClose, encode);
  expect_ok(reply);
}

asio::awaitable<Attributes> Session::stat(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_path(kStat, id, path); };
  Reply reply = co_await call(kStat, encode);
  co_return body_or_status<AttrsReply>(reply).attrs;
}

asio::awaitable<Attributes> Session::lstat(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_path(kLstat, id, path); };
  Reply reply = co_await call(kLstat, encode);
  co_return body_or_status<AttrsReply>(reply).attrs;
}

asio::awaitable<Attributes> Session::fstat(std::string handle) {
  auto encode = [&](std::uint32_t id) { return encode_handle(kFstat, id, handle); };
  Reply reply = co_await call(kFstat, encode);
  co_return body_or_status<AttrsReply>(reply).attrs;
}

asio::awaitable<std::vector<std::uint8_t>> Session::read(std::string handle, std::uint64_t offset,
                                                         std::uint32_t length) {
  auto encode = [&](std::uint32_t id) { return encode_read(id, handle, offset, length); };
  Reply reply = co_await call(kRead, encode);
  if (const auto* status = std::get_if<Status>(&reply.body); status && status->code == kEof)
    co_return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> bytes = body_or_status<Data>(reply).bytes;
  if (bytes.size() > length) throw core::Error(kMalformedReply);
  co_return bytes;
}

asio::awaitable<void> Session::write(std::string handle, std::uint64_t offset, std::vector<std::uint8_t> data) {
  auto encode = [&](std::uint32_t id) { return encode_write(id, handle, offset, data); };
  Reply reply = co_await call(kWrite, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::setstat(std::string path, Attributes attrs) {
  auto encode = [&](std::uint32_t id) { return encode_setstat(id, path, attrs); };
  Reply reply = co_await call(kSetstat, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::fsetstat(std::string handle, Attributes attrs) {
  auto encode = [&](std::uint32_t id) { return encode_fsetstat(id, handle, attrs); };
  Reply reply = co_await call(kFsetstat, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::mkdir(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_mkdir(id, path, Attributes{}); };
  Reply reply = co_await call(kMkdir, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::rmdir(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_path(kRmdir, id, path); };
  Reply reply = co_await call(kRmdir, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::remove(std::string path) {
  auto encode = [&](std::uint32_t id) { return encode_path(kRemove, id, path); };
  Reply reply = co_await call(kRemove, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::rename(std::string from, std::string to) {
  auto encode = [&](std::uint32_t id) { return encode_rename(id, from, to); };
  Reply reply = co_await call(kRename, encode);
  expect_ok(reply);
}

asio::awaitable<void> Session::posix_rename(std::string from, std::string to) {
  auto encode = [&](std::uint32_t id) { return encode_posix_rename(id, from, to); };
  Reply reply = co_await call(kExtended, encode, kPosixRenameExtension);
  expect_ok(reply);
}

asio::awaitable<void> Session::fsync(std::string handle) {
  auto encode = [&](std::uint32_t id) { return encode_fsync(id, handle); };
  Reply reply = co_await call(kExtended, encode, kFsyncExtension);
  expect_ok(reply);
}

}  // namespace transfer::sftp
