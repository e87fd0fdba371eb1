/*
 * Parses launch links, keeps their host ids in a lock-guarded queue bounded in size and age, and
 * announces them to the main window. Every entry point goes through enqueue_at, and only newly
 * queued ids lead to raise_and_notify, so duplicates and rejects raise nothing and emit no event.
 * Taking from the queue empties it. An exception while the lock is held poisons the queue
 * permanently.
 */
#include "commands/desktop_launch.h"

#include <algorithm>

#include "core/error.h"
#include "core/json.h"
#include "storage/hosts.h"

namespace desktop_launch {

namespace {

// The 24-character prefix plus a 36-character hyphenated UUID.
constexpr std::size_t kLaunchLinkLength = 60;
constexpr const char* kQueueUnavailable = "Desktop launch queue unavailable";

bool is_fresh(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now) {
  // An entry stamped after `now` counts as fresh.
  return at > now || now - at < DesktopLaunchQueue::kMaxAge;
}

// Whether one of the ids names a saved SSH host. Nothing is looked up before storage opened, and a
// failing lookup counts as no.
bool names_saved_ssh_host(commands::ManagedState& managed, const std::vector<std::string>& ids) {
  // Before the startup check registers AppState there is no store to look in, so the window is not
  // raised.
  auto state = managed.app_state();
  if (!state || !state->hosts) return false;
  // A throwing list_hosts is swallowed: the event still goes out, and only the raise is skipped.
  try {
    for (const auto& host : state->hosts->list_hosts())
      if (host.protocol == models::HostProtocol::Ssh && std::find(ids.begin(), ids.end(), host.id) != ids.end())
        return true;
  } catch (const std::exception&) {
  }
  return false;
}

// Raises the main window for a saved SSH host, then tells the main window to drain the queue.
void raise_and_notify(commands::ManagedState& managed, bridge::Shell& shell, const std::vector<std::string>& ids) {
  if (names_saved_ssh_host(managed, ids)) shell.show_main_window();
  // The event has a null payload; the interface gets the ids by draining the queue.
  shell.emit_to("main", kDesktopLaunchEvent, core::Json(nullptr));
}

}  // namespace

std::optional<core::Uuid> parse_launch_link(std::string_view text) {
  // Checking the length first rejects a longer string that shares the prefix, e.g. one with a
  // trailing slash, before any parsing.
  if (text.size() != kLaunchLinkLength || !text.starts_with(kLaunchLinkPrefix)) return std::nullopt;
  auto digits = text.substr(kLaunchLinkPrefix.size());
  auto id = core::parse_uuid(digits);
  // Only the canonical form: lower case, hyphenated.
  if (!id || id->to_string() != digits) return std::nullopt;
  return id;
}

bool DesktopLaunchQueue::enqueue_at(const core::Uuid& id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    // Expired entries are purged before the capacity check, so eight entries all older than 120 s
    // leave room for a new one.
    std::erase_if(entries_, [&](const PendingLaunch& e) { return !is_fresh(e.at, now); });
    if (entries_.size() >= kCapacity) return false;
    // The duplicate check follows the purge, so an id whose earlier entry expired can be queued
    // again.
    if (std::any_of(entries_.begin(), entries_.end(), [&](const PendingLaunch& e) { return e.id == id; }))
      return false;
    entries_.push_back({id, now});
    return true;
  } catch (...) {
    poisoned_ = true;
    return false;
  }
}

std::vector<std::string> DesktopLaunchQueue::take_at(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (poisoned_) throw core::Error(kQueueUnavailable);
  try {
    std::vector<std::string> ids;
    for (const auto& e : entries_)
      if (is_fresh(e.at, now)) ids.push_back(e.id.to_string());
    entries_.clear();
    return ids;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

void announce_launches(commands::ManagedState& managed, bridge::Shell& shell, const std::optional<core::Uuid>& id) {
  auto queue = managed.queue;
  if (!queue || !id) return;
  if (!queue->enqueue_at(*id, queue->now())) return;
  raise_and_notify(managed, shell, {id->to_string()});
}

void queue_launch_args(commands::ManagedState& managed, bridge::Shell& shell, const std::vector<std::string>& args) {
  std::optional<core::Uuid> id;
  // Any other count, e.g. the program path alone or two links, leaves the id empty, and
  // announce_launches then returns without effect.
  if (args.size() == 2) id = parse_launch_link(args[1]);
  announce_launches(managed, shell, id);
}

void queue_launch_link(commands::ManagedState& managed, bridge::Shell& shell, const std::string& link) {
  queue_launch_links(managed, shell, {link});
}

void queue_launch_links(commands::ManagedState& managed, bridge::Shell& shell, const std::vector<std::string>& links) {
  auto queue = managed.queue;
  if (!queue) return;
  std::vector<std::string> queued;
  for (const auto& link : links) {
    auto id = parse_launch_link(link);
    // Each link is parsed and queued on its own; invalid, duplicate or rejected links are skipped
    // silently.
    if (id && queue->enqueue_at(*id, queue->now())) queued.push_back(id->to_string());
  }
  // One notification covers the whole batch, and every newly queued id takes part in the
  // saved-host check.
  if (!queued.empty()) raise_and_notify(managed, shell, queued);
}

}  // namespace desktop_launch
