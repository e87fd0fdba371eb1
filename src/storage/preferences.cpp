// The SSH preferences row of hosts.db: the keepalive interval and the connect time-out.
#include <algorithm>

#include "storage/hosts.h"

using storage::Connection;

namespace storage {

namespace {
// True only for a value in kAllowedSshIntervals; with four entries a linear search is enough.
bool allowed(std::uint16_t seconds) {
  return std::find(std::begin(kAllowedSshIntervals), std::end(kAllowedSshIntervals), seconds) !=
         std::end(kAllowedSshIntervals);
}
}  // namespace

models::SshPreferences validate_ssh_preferences(std::uint16_t keepalive_seconds, std::uint16_t connect_timeout_seconds) {
  // Keepalive is tested first, but both failures carry the same message, so the caller cannot tell
  // which value was refused: (15, 45) fails, (30, 60) passes.
  if (!allowed(keepalive_seconds) || !allowed(connect_timeout_seconds)) throw core::Error(kInvalidSshInterval);
  return models::SshPreferences{keepalive_seconds, connect_timeout_seconds};
}

}  // namespace storage

models::SshPreferences storage::HostStore::ssh_preferences() {
  return with_connection([](Connection& conn) {
    const models::SshPreferences defaults{storage::kDefaultSshInterval, storage::kDefaultSshInterval};
    std::uint16_t keepalive = 0, timeout = 0;
    try {
      auto q = conn.prepare("SELECT keepalive_seconds, connect_timeout_seconds FROM ssh_preferences WHERE id = 1");
      // No row yet means nothing was ever saved: both values are 15, with no error.
      if (!q.step()) return defaults;
      keepalive = q.u16(0);
      timeout = q.u16(1);
    } catch (core::Error& e) {
      // A failed prepare or read is reported with this context rather than answered with defaults;
      // only a stored value outside the list falls back.
      e.context("Failed to read SSH preferences");
      throw;
    }
    // One value outside the list makes both fall back: they were chosen together.
    try {
      return storage::validate_ssh_preferences(keepalive, timeout);
    } catch (const core::Error&) {
      return defaults;
    }
  });
}

models::SshPreferences storage::HostStore::save_ssh_preferences(const models::SshPreferences& preferences) {
  // Checked before taking the lock, so a refused value never reaches the database and the stored
  // row stays as it was.
  const models::SshPreferences valid =
      storage::validate_ssh_preferences(preferences.keepalive_seconds, preferences.connect_timeout_seconds);
  with_connection([&](Connection& conn) {
    try {
      // The single row with id 1 is inserted the first time and overwritten afterwards, so
      // repeated saves never add rows.
      auto q = conn.prepare(
          "INSERT INTO ssh_preferences (id, keepalive_seconds, connect_timeout_seconds)\n"
          "             VALUES (1, ?1, ?2)\n"
          "             ON CONFLICT(id) DO UPDATE SET\n"
          "               keepalive_seconds = excluded.keepalive_seconds,\n"
          "               connect_timeout_seconds = excluded.connect_timeout_seconds");
      q.bind(1, std::int64_t{valid.keepalive_seconds}).bind(2, std::int64_t{valid.connect_timeout_seconds});
      q.run();
    } catch (core::Error& e) {
      e.context("Failed to save SSH preferences");
      throw;
    }
  });
  // The validated copy, holding the same two numbers the caller passed.
  return valid;
}
