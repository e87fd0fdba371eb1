// The pool of test accounts: processes that take slots at once never share one, a holder that dies
// frees its slot (and only its own), and the account a test process borrows is its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixtures/sshd_fixture.h"
#include "fixtures/user_pool.h"

namespace {

namespace fs = std::filesystem;
using fixtures::take_pool_slot;

// Another process holding what it took from a pool until it is killed.
struct Holder {
  pid_t pid = -1;
  fs::path log;
};

Holder start_holder(const fs::path& log, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TARNWICK_POOL_HOLDER};
  argv.insert(argv.end(), args.begin(), args.end());
  return Holder{fixtures::spawn_logged(argv, log), log};
}

// What the holder took: its slot's name, or "none".
std::string taken_by(const Holder& holder) {
  std::string text;
  EXPECT_TRUE(fixtures::eventually([&] {
    text = fixtures::read_text_file(holder.log);
    return text.find('\n') != std::string::npos;
  })) << "the holder said nothing";
  text = text.substr(0, text.find('\n'));
  if (text.rfind("taken ", 0) == 0) return text.substr(6);
  EXPECT_EQ(text, "none");
  return text;
}

void kill_holder(Holder& holder) {
  ::kill(holder.pid, SIGKILL);
  int status = 0;
  ::waitpid(holder.pid, &status, 0);
  holder.pid = -1;
}

struct SlotPool {
  fixtures::TempDir dir{"tarnwick-pool-"};
  std::vector<Holder> holders;

  Holder& start(int capacity) {
    fs::path log = dir.path() / ("holder-" + std::to_string(holders.size()) + ".log");
    holders.push_back(start_holder(log, {"slot", dir.path().string(), "slot", std::to_string(capacity)}));
    return holders.back();
  }

  ~SlotPool() {
    for (auto& h : holders)
      if (h.pid > 0) fixtures::stop_spawned(h.pid);
  }
};

TEST(UserPool, processes_taking_slots_at_once_each_get_one_of_their_own_until_none_is_left) {
  constexpr int kHolders = 8;
  SlotPool pool;
  for (int i = 0; i < kHolders; ++i) pool.start(kHolders + 2);  // all started before any is read
  std::multiset<std::string> taken;
  for (auto& h : pool.holders) taken.insert(taken_by(h));
  std::multiset<std::string> expected;
  for (int i = 0; i < kHolders; ++i) expected.insert("slot0" + std::to_string(i));
  EXPECT_EQ(taken, expected);

  // This process takes the rest (each take a lock of its own, as in another process), then none.
  auto ninth = take_pool_slot(pool.dir.path(), "slot", kHolders + 2);
  auto tenth = take_pool_slot(pool.dir.path(), "slot", kHolders + 2);
  ASSERT_TRUE(ninth && tenth);
  EXPECT_EQ(ninth->name, "slot08");
  EXPECT_EQ(tenth->index, 9);
  EXPECT_EQ(take_pool_slot(pool.dir.path(), "slot", kHolders + 2), std::nullopt);
  EXPECT_EQ(taken_by(pool.start(kHolders + 2)), "none");
}

TEST(UserPool, a_holder_that_dies_frees_its_slot_and_only_its_own) {
  SlotPool pool;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(taken_by(pool.start(8)), "slot0" + std::to_string(i));

  kill_holder(pool.holders[1]);  // as a crash would: no clean-up of its own
  auto freed = take_pool_slot(pool.dir.path(), "slot", 8);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->name, "slot01");
  auto next = take_pool_slot(pool.dir.path(), "slot", 8);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "slot03");

  // A slot this process gives back is free to the next taker, another process too.
  freed.reset();
  EXPECT_EQ(taken_by(pool.start(8)), "slot01");
}

TEST(UserPool, the_borrowed_account_is_held_by_this_process_alone_with_an_empty_home_of_its_own) {
  const auto& user = fixtures::test_user();
  struct passwd* pw = ::getpwnam(user.name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(fs::path(pw->pw_dir), user.home);
  struct stat st {};
  ASSERT_EQ(::stat(user.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_TRUE(fs::is_empty(user.home));
  EXPECT_FALSE(user.password.empty());

  // Other processes borrowing at the same time get other accounts.
  fixtures::TempDir logs("tarnwick-pool-");
  Holder first = start_holder(logs.path() / "first.log", {"account"});
  Holder second = start_holder(logs.path() / "second.log", {"account"});
  const std::string a = taken_by(first), b = taken_by(second);
  EXPECT_NE(a, "none");
  EXPECT_NE(b, "none");
  EXPECT_NE(a, b);
  EXPECT_NE(a, user.name);
  EXPECT_NE(b, user.name);
  kill_holder(first);
  fixtures::stop_spawned(second.pid);
}

}  // namespace
