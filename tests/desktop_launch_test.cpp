/*
 * Tests the desktop launch path: parse_launch_link accepts exactly one link text, and
 * DesktopLaunchQueue holds at most eight distinct ids for under 120 s of a caller-supplied clock.
 * The queue_launch_* helpers feed links through both into the dispatcher harness. They emit one
 * event to the main window per accepted batch, and raise the main window only when a queued id
 * names a saved SSH host. The take_desktop_launches command drains the queue. LaunchFixture wires
 * a shared queue on a fake clock into one DispatchHarness, and adds a real host store when asked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "commands/desktop_launch.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

using namespace std::chrono_literals;
using core::Json;
using testing_support::DispatchHarness;

namespace {

// kId is saved as an SSH host and kFtpId as an FTP host by LaunchFixture(true), while kUnknownId
// is never saved, so it parses but finds no host.
constexpr const char* kId = "0f8e2a44-7c1b-4d3e-9a55-b0c1d2e3f405";
constexpr const char* kFtpId = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr const char* kUnknownId = "99999999-8888-4777-a666-555555555555";

// A 36-character id makes a 60-byte link, as the first test asserts, so the prefix is 24 bytes.
std::string link(const std::string& id) { return std::string(desktop_launch::kLaunchLinkPrefix) + id; }

// The ids differ only in the last byte, and the version and variant bytes are set as a version 4
// UUID carries them, so nth(3) and nth(4) are distinct and each prints in canonical form.
core::Uuid nth(int n) {
  core::Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

// Ages become plain differences, e.g. at(220s) minus at(100s) is 120 s.
std::chrono::steady_clock::time_point at(std::chrono::seconds s) { return std::chrono::steady_clock::time_point(s); }

}  // namespace

// Matching is exact: case, missing hyphens, braces, surrounding whitespace, a trailing slash, a
// different scheme or key casing, a non-hex digit and the bare prefix all yield nullopt.
TEST(LaunchLinks, accept_only_the_canonical_60_byte_form) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {link(kId), kId},
      {link("0F8E2A44-7C1B-4D3E-9A55-B0C1D2E3F405"), std::nullopt},  // upper case
      {link("0f8e2a447c1b4d3e9a55b0c1d2e3f405"), std::nullopt},      // no hyphens
      {link("{0f8e2a44-7c1b-4d3e-9a55-b0c1d2e3f405}"), std::nullopt},
      {link(kId) + "/", std::nullopt},
      {link(kId) + " ", std::nullopt},
      {" " + link(kId), std::nullopt},
      {"Tarnwick://open?profile=" + std::string(kId), std::nullopt},
      {"tarnwick://open?Profile=" + std::string(kId), std::nullopt},
      {"tarnwick://open?host=xx" + std::string(kId), std::nullopt},
      {link("0f8e2a44-7c1b-4d3e-9a55-b0c1d2e3f40g"), std::nullopt},   // not hex
      {link("0f8e2a44-7c1b-4d3e-9a55+b0c1d2e3f405"), std::nullopt},   // wrong separator
      {link("urn:uuid:0f8e2a44-7c1b-4d3e-9a55-b0c1"), std::nullopt},
      {std::string(desktop_launch::kLaunchLinkPrefix), std::nullopt},
      {"", std::nullopt},
      {std::string(60, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = desktop_launch::parse_launch_link(c.text);
    std::optional<std::string> got;
    if (parsed) got = parsed->to_string();
    EXPECT_EQ(got, c.id) << "[" << c.text << "]";
  }
  EXPECT_EQ(link(kId).size(), 60u);
}

// Each case runs its steps on a fresh queue, with the time passed explicitly, and an entry is
// stale once its age reaches 120 s. In the third case, at 220s the entry stamped 100s is pruned
// before insertion, which makes room for id 8. Id 9 then finds ids 1 to 8 all younger and is
// refused. At 221s id 1, stamped 101s, has aged out, so the take returns 2 to 8.
TEST(DesktopLaunchQueue, keeps_eight_fresh_distinct_entries) {
  struct Step {
    std::chrono::seconds now;
    int id;          // enqueue this id; -1 takes the queue instead
    bool queued;     // for an enqueue
    std::vector<int> taken;  // for a take
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a duplicate is refused until the queue is drained",
       {{100s, 1, true, {}}, {150s, 1, false, {}}, {151s, -1, false, {1}}, {152s, 1, true, {}}}},
      {"a ninth distinct id is dropped and the eight stay",
       {{100s, 0, true, {}},
        {100s, 1, true, {}},
        {100s, 2, true, {}},
        {100s, 3, true, {}},
        {100s, 4, true, {}},
        {100s, 5, true, {}},
        {100s, 6, true, {}},
        {100s, 7, true, {}},
        {101s, 8, false, {}},
        {102s, -1, false, {0, 1, 2, 3, 4, 5, 6, 7}}}},
      {"entries 120 s old leave at the next insertion",
       {{100s, 0, true, {}},
        {101s, 1, true, {}},
        {102s, 2, true, {}},
        {103s, 3, true, {}},
        {104s, 4, true, {}},
        {105s, 5, true, {}},
        {106s, 6, true, {}},
        {107s, 7, true, {}},
        {220s, 8, true, {}},   // id 0 is 120 s old
        {220s, 9, false, {}},  // the rest are younger: full again
        {221s, -1, false, {2, 3, 4, 5, 6, 7, 8}}}},
      {"a stale id may be queued again",
       {{100s, 1, true, {}}, {219s, 1, false, {}}, {220s, 1, true, {}}, {221s, -1, false, {1}}}},
      {"a drain returns only fresh entries and empties the queue",
       {{100s, 1, true, {}}, {200s, 2, true, {}}, {225s, -1, false, {2}}, {226s, -1, false, {}}}},
      {"an entry exactly 120 s old is not returned",
       {{100s, 1, true, {}}, {219s, 2, true, {}}, {220s, -1, false, {2}}}},
      {"an entry stamped after the drain's clock reading counts as fresh",
       {{500s, 1, true, {}}, {100s, -1, false, {1}}}},
  };
  // Duplicates are checked only against entries still queued. An entry stamped after the take's
  // clock reading has a negative age and is still returned, as the last case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_launch::DesktopLaunchQueue queue;
    for (const auto& step : c.steps) {
      if (step.id >= 0) {
        EXPECT_EQ(queue.enqueue_at(nth(step.id), at(step.now)), step.queued) << "id " << step.id << " at " << step.now.count();
      } else {
        std::vector<std::string> expected;
        for (int i : step.taken) expected.push_back(nth(i).to_string());
        EXPECT_EQ(queue.take_at(at(step.now)), expected) << "take at " << step.now.count();
      }
    }
  }
}

namespace {

// The dispatcher with a launch queue on a fake clock, and optionally a real host store holding an
// SSH host (kId) and an FTP host (kFtpId).
struct LaunchFixture {
  // Advancing the fake clock from 1000 s ages the queue's entries. With a store, both hosts are
  // saved and the app state is registered so the helpers can look ids up.
  explicit LaunchFixture(bool with_store) {
    clock.mono = at(1000s);
    h.managed().queue = std::make_shared<desktop_launch::DesktopLaunchQueue>(clock);
    if (with_store) {
      env = storage_test::home_environment(dir.path());
      storage::StoreDeps deps;
      deps.env = &env;
      auto store = storage::HostStore::open(dir / "data", deps);
      save(*store, kId, models::HostProtocol::Ssh);
      save(*store, kFtpId, models::HostProtocol::Ftp);
      h.managed().register_app_state(commands::make_app_state(store));
    }
  }

  // The port follows the protocol, 22 for SSH and 21 for FTP.
  static void save(storage::HostStore& store, const std::string& id, models::HostProtocol protocol) {
    models::SaveHostPayload p;
    p.id = id;
    p.label = "host " + id.substr(0, 4);
    p.protocol = protocol;
    p.host = "127.0.0.1";
    p.port = protocol == models::HostProtocol::Ssh ? 22 : 21;
    p.username = "tester";
    store.save_host(p);
  }

  // Each launch event must go to the main window with a null payload, so the page learns the ids
  // only by calling take_desktop_launches.
  int launch_events() {
    int n = 0;
    for (const auto& e : h.shell().events())
      if (e.event == desktop_launch::kDesktopLaunchEvent) {
        EXPECT_EQ(e.window, "main");
        EXPECT_EQ(e.payload, Json(nullptr));
        ++n;
      }
    return n;
  }

  // The value is the id array on success or the error text on refusal.
  Json take(const std::string& window = "main") {
    auto r = h.call("take_desktop_launches", Json::object(), window);
    return r.value;
  }

  storage_test::TempDir dir;
  core::MapEnvironment env;
  core::FakeClock clock;
  DispatchHarness h;
};

}  // namespace

// The second identical link is a duplicate and emits no event. After a drain the same link is
// announced again, but at 1125 s its entry is 125 s old and the take returns nothing.
TEST(DesktopLaunch, queues_each_link_once_and_announces_it_to_the_main_window) {
  LaunchFixture f(false);
  desktop_launch::queue_launch_link(f.h.managed(), f.h.shell(), link(kId));
  desktop_launch::queue_launch_link(f.h.managed(), f.h.shell(), link(kId));
  EXPECT_EQ(f.launch_events(), 1);
  // No storage yet: nothing to look up, nothing raised.
  EXPECT_EQ(f.h.shell().main_window_shows(), 0);
  // The refused window does not drain the queue, so the next take from main still gets the id.
  EXPECT_EQ(f.take("settings"), Json("Desktop launches are only available in the main window"));
  EXPECT_EQ(f.take(), Json::array({kId}));
  EXPECT_EQ(f.take(), Json::array());
  desktop_launch::queue_launch_link(f.h.managed(), f.h.shell(), link(kId));
  EXPECT_EQ(f.launch_events(), 2);
  f.clock.advance(125s);
  EXPECT_EQ(f.take(), Json::array());
}

// Only a two-element list whose second element is a valid link queues. A lone link sits first and
// is ignored, and an extra argument or a trailing 0xff byte refuses the list.
TEST(DesktopLaunch, takes_a_link_only_as_the_single_argument_of_a_launch) {
  struct Case {
    std::vector<std::string> args;
    bool queued;
  };
  const Case cases[] = {
      {{"tarnwick", link(kId)}, true},
      {{"tarnwick", link(kId), "--extra"}, false},
      {{"tarnwick"}, false},
      {{link(kId)}, false},
      {{"tarnwick", "--automation"}, false},
      {{"tarnwick", link(kId) + "\xff"}, false},
  };
  for (const auto& c : cases) {
    LaunchFixture f(false);
    desktop_launch::queue_launch_args(f.h.managed(), f.h.shell(), c.args);
    EXPECT_EQ(f.launch_events(), c.queued ? 1 : 0) << c.args.size();
    EXPECT_EQ(f.take().size(), c.queued ? 1u : 0u);
  }
}

// Every well-formed link is queued and announced, but the window is shown only for an id found as
// an SSH host. A batch gives one event: with three links only kId qualifies, and two identical
// unknown ids still give one event.
TEST(DesktopLaunch, raises_the_main_window_only_for_a_saved_ssh_host) {
  struct Case {
    std::vector<std::string> links;
    int shows;
    int events;
  };
  const Case cases[] = {
      {{link(kId)}, 1, 1},
      {{link(kFtpId)}, 0, 1},
      {{link(kUnknownId)}, 0, 1},
      {{"junk"}, 0, 0},
      // Several links opened together: one event, raised when any names a saved SSH host.
      {{link(kUnknownId), link(kFtpId), link(kId)}, 1, 1},
      {{link(kUnknownId), link(kUnknownId)}, 0, 1},
  };
  for (const auto& c : cases) {
    LaunchFixture f(true);
    desktop_launch::queue_launch_links(f.h.managed(), f.h.shell(), c.links);
    EXPECT_EQ(f.h.shell().main_window_shows(), c.shows) << c.links.size();
    EXPECT_EQ(f.launch_events(), c.events) << c.links.size();
  }
}

// The ninth id is refused with neither event nor error, and the take still returns the first
// eight.
TEST(DesktopLaunch, a_full_queue_drops_the_link_silently) {
  LaunchFixture f(false);
  for (int i = 0; i < 8; ++i) desktop_launch::queue_launch_link(f.h.managed(), f.h.shell(), link(nth(i).to_string()));
  EXPECT_EQ(f.launch_events(), 8);
  desktop_launch::queue_launch_link(f.h.managed(), f.h.shell(), link(nth(8).to_string()));
  EXPECT_EQ(f.launch_events(), 8);
  EXPECT_EQ(f.take().size(), 8u);
}

// Without a queue in the managed state the helper emits nothing.
TEST(DesktopLaunch, does_nothing_without_a_queue) {
  DispatchHarness h;
  desktop_launch::queue_launch_link(h.managed(), h.shell(), link(kId));
  EXPECT_TRUE(h.shell().events().empty());
}
