// The session table's matching, liveness and lease rules. The SSH connection is represented by the
// smallest stand-in of its handle (it only answers whether its task still runs); everything else is
// the real table, queues and signals.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "session/manager.h"

using session::Latch;
using session::SshSession;

namespace {

// Answers is_open from the atomic open flag; a test clears the flag to model a connection that
// ended while its task still runs.
class Connection final : public session::SshConnectionHandle {
 public:
  bool is_open() const override { return open; }
  std::atomic<bool> open{true};
};

// A registered session together with the parts its task would hold.
struct Registered {
  std::string id;
  // Kept in an optional so a test can reset it, dropping the task's end of the control queue,
  // after which the table stops offering the session.
  std::optional<session::ControlReceiver> control;
  // Fires when the table sends shutdown on the stop sender or drops it; tests read it to see that
  // removal or reaping reached the task.
  session::StopReceiver stop;
  // A copy of the latch given to register_session; firing this copy is seen by the table, which
  // then reaps the entry.
  session::TaskHandle task;
  // The session's handle cast back to Connection, null for a local shell; a lease still holding it
  // keeps transport_open true after removal.
  std::shared_ptr<Connection> connection;
};

// Registers a session as its task would: the senders go to the table, the receivers stay in the
// returned record, and the table's id is filled in last. Passing std::nullopt registers a session
// with no SSH part, such as a local shell.
Registered add(session::SessionManager& table, std::optional<SshSession> ssh) {
  auto [sender, receiver] = session::make_control_queue();
  auto [stop_sender, stop_receiver] = session::make_stop_signal();
  // The id starts empty and the task is a fresh, unfired latch; register_session below supplies
  // the real id.
  Registered r{"", std::move(receiver), stop_receiver, Latch(), nullptr};
  // Read the handle before ssh is moved into the registration on the next line; the cast holds
  // only for handles made by ssh_entry.
  if (ssh) r.connection = std::static_pointer_cast<Connection>(ssh->handle);
  r.id = table.register_session({std::move(ssh), std::move(sender), std::move(stop_sender), r.task});
  return r;
}

// Builds an SSH entry with a fresh open Connection and its own disconnect slot; host and user are
// kept exactly as given, which the matching cases rely on.
SshSession ssh_entry(std::string host, std::uint16_t port, std::string user, std::optional<std::string> host_id) {
  SshSession s;
  s.host = std::move(host);
  s.port = port;
  s.username = std::move(user);
  s.host_id = std::move(host_id);
  s.handle = std::make_shared<Connection>();
  s.disconnect = std::make_shared<ssh::DisconnectSlot>();
  return s;
}

models::QuickConnectConfig quick(models::HostProtocol protocol, std::string host, std::uint16_t port, std::string user) {
  models::QuickConnectConfig q;
  q.protocol = protocol;
  q.host = std::move(host);
  q.port = port;
  q.username = std::move(user);
  return q;
}

}  // namespace

// saved and adhoc differ only in the host's letter case and in having a host id, so each case
// isolates one matching rule; local has no SSH part at all.
TEST(SessionTable, finds_ssh_sessions_by_host_id_first_then_exact_quick_configuration) {
  session::SessionManager table;
  auto saved = add(table, ssh_entry("Example.COM", 22, "root", "host-1"));
  auto adhoc = add(table, ssh_entry("example.com", 22, "root", std::nullopt));
  auto local = add(table, std::nullopt);
  using P = models::HostProtocol;
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> host_id;
    std::optional<models::QuickConnectConfig> quick;
    bool found;
  };
  const Case cases[] = {
      {"saved host by its id", saved.id, "host-1", std::nullopt, true},
      {"another host id", saved.id, "host-2", std::nullopt, false},
      {"host id wins over a quick configuration that does not match", saved.id, "host-1",
       quick(P::Ftp, "x", 1, "y"), true},
      {"a quick configuration never finds a saved host's session", saved.id, std::nullopt,
       quick(P::Ssh, "Example.COM", 22, "root"), false},
      {"a host id never finds a quick session", adhoc.id, "host-1", quick(P::Ssh, "example.com", 22, "root"), false},
      {"quick configuration equal in host, port and user", adhoc.id, std::nullopt,
       quick(P::Ssh, "example.com", 22, "root"), true},
      {"ftp never matches", adhoc.id, std::nullopt, quick(P::Ftp, "example.com", 22, "root"), false},
      {"ftps never matches", adhoc.id, std::nullopt, quick(P::Ftps, "example.com", 22, "root"), false},
      {"host compared exactly", adhoc.id, std::nullopt, quick(P::Ssh, "Example.com", 22, "root"), false},
      {"no trimming", adhoc.id, std::nullopt, quick(P::Ssh, "example.com ", 22, "root"), false},
      {"port compared", adhoc.id, std::nullopt, quick(P::Ssh, "example.com", 2222, "root"), false},
      {"user compared", adhoc.id, std::nullopt, quick(P::Ssh, "example.com", 22, "Root"), false},
      {"neither given: any ssh session", adhoc.id, std::nullopt, std::nullopt, true},
      {"neither given: a saved one too", saved.id, std::nullopt, std::nullopt, true},
      {"a local shell is never an ssh session", local.id, std::nullopt, std::nullopt, false},
      {"an unknown id", "nope", std::nullopt, std::nullopt, false},
  };
  // Each case carries its rule's name, so a failing expectation prints which rule broke.
  for (const auto& c : cases) {
    auto found = table.get_ssh_session(c.id, c.host_id, c.quick);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
  }
  auto found = table.get_ssh_session(saved.id, "host-1", std::nullopt);
  // Asserted so the handle comparison below never reads an empty result.
  ASSERT_TRUE(found);
  // A copy shares the connection and the disconnect slot.
  EXPECT_EQ(found->handle, saved.connection);
  // A local shell has no SSH part, so it cannot be leased either.
  EXPECT_FALSE(table.lease_ssh_session(local.id));
}

// Two ways a registered session stops being offered: its transport closes, or the task's control
// receiver is dropped.
TEST(SessionTable, offers_only_sessions_whose_task_and_transport_still_run) {
  session::SessionManager table;
  auto a = add(table, ssh_entry("h", 22, "u", std::nullopt));
  auto b = add(table, ssh_entry("h", 22, "u", std::nullopt));
  EXPECT_TRUE(table.get_ssh_session(a.id, std::nullopt, std::nullopt));
  EXPECT_TRUE(table.lease_ssh_session(a.id));
  a.connection->open = false;  // the connection ended, the task has not yet
  EXPECT_FALSE(table.get_ssh_session(a.id, std::nullopt, std::nullopt));
  EXPECT_FALSE(table.lease_ssh_session(a.id));
  // control does not look at the transport, so the queue of a session whose connection closed is
  // still reachable.
  EXPECT_TRUE(table.control(a.id));
  b.control.reset();  // the task's end of the control queue is gone
  EXPECT_FALSE(table.get_ssh_session(b.id, std::nullopt, std::nullopt));
  EXPECT_FALSE(table.lease_ssh_session(b.id));
}

TEST(SessionTable, leases_learn_when_the_session_leaves_by_close_or_by_its_task_ending) {
  session::SessionManager table;
  auto closed = add(table, ssh_entry("h", 22, "u", std::nullopt));
  auto ended = add(table, ssh_entry("h", 22, "u", std::nullopt));
  // Two leases on one session are allowed, and both must learn of its removal.
  auto lease1 = table.lease_ssh_session(closed.id);
  auto lease2 = table.lease_ssh_session(closed.id);
  auto lease3 = table.lease_ssh_session(ended.id);
  ASSERT_TRUE(lease1 && lease2 && lease3);
  EXPECT_FALSE(lease1->closed.fired());
  // Leasing removes nothing: both entries are still in the table.
  EXPECT_EQ(table.size(), 2u);

  // close_session: removal fires the stop signal and, once dropped, every lease.
  auto removed = table.remove(closed.id);
  ASSERT_TRUE(removed);
  removed->shutdown.send();
  EXPECT_TRUE(closed.stop.fired());
  // The leases fire only once the removed entry itself is dropped, not when shutdown is sent.
  removed.reset();
  EXPECT_TRUE(lease1->closed.fired());
  EXPECT_TRUE(lease2->closed.fired());
  EXPECT_FALSE(table.lease_ssh_session(closed.id));
  // After removal the id is unknown: no lease, and a second remove finds nothing.
  EXPECT_FALSE(table.remove(closed.id));
  // The lease still holds the connection.
  EXPECT_TRUE(lease1->ssh.transport_open());

  // The reaper: the task ended on its own.
  EXPECT_FALSE(lease3->closed.fired());
  // Firing the copy of the task latch is enough for the table to reap the entry without any call
  // to remove.
  ended.task.fire();
  EXPECT_TRUE(lease3->closed.fired());
  EXPECT_TRUE(ended.stop.fired());  // the dropped entry dropped its stop sender
  EXPECT_FALSE(table.control(ended.id));
  EXPECT_EQ(table.size(), 0u);
}

TEST(SessionTable, a_task_that_ended_before_registration_is_reaped_at_once) {
  session::SessionManager table;
  auto [sender, receiver] = session::make_control_queue();
  auto [stop_sender, stop_receiver] = session::make_stop_signal();
  Latch task;
  // A latch fired before register_session stands for a task that already ended.
  task.fire();
  auto id = table.register_session({std::nullopt, std::move(sender), std::move(stop_sender), task});
  // An id of 36 characters is still returned even though the entry is reaped at once.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_FALSE(table.control(id));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(stop_receiver.fired());
}

TEST(SessionTable, the_control_queue_closes_with_its_last_sender) {
  session::SessionManager table;
  auto r = add(table, std::nullopt);
  auto copy = table.control(r.id);
  ASSERT_TRUE(copy);
  // Removing the entry and dropping it at once releases the table's sender; the copy taken above
  // is now the only one.
  table.remove(r.id).reset();
  // A command still holds a copy: the task may still take what it sends.
  EXPECT_TRUE(copy->is_open());
  copy.reset();
  // With both the table's sender and the copy gone, receive_blocking yields a value that tests
  // false, which is how the task learns the queue closed.
  EXPECT_FALSE(r.control->receive_blocking());
}
