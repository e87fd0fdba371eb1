#pragma once
// What importing picked profiles would do to the saved hosts: one status per candidate. A label
// that is ambiguous, taken by other connection values, or whose jump route passes through such a
// label, is blocked rather than guessed at.
#include <vector>

#include "models/enum_names.h"
#include "models/hosts.h"

namespace storage {

enum class FileProfileStatus { Ready, Existing, Conflict };
inline constexpr models::EnumNames<FileProfileStatus, 3> kFileProfileStatus{{"ready", "existing", "conflict"}};

inline constexpr const char* kSavedHostsChanged = "Saved hosts changed. Preview the files again before importing.";

std::vector<FileProfileStatus> plan_file_profiles(const std::vector<models::SaveHostPayload>& profiles,
                                                  const std::vector<models::HostEntry>& saved);

}  // namespace storage
