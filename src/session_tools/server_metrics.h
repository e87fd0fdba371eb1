#pragma once
// One sample of a Linux server's processor, memory and root-disk figures, taken over an exec
// channel of a live SSH terminal session's connection with a fixed script (no text of the caller
// ever reaches the remote shell). The processor figures are cumulative tick counters; turning two
// samples into a usage figure is the caller's business.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "models/sessions.h"

namespace session {
class SessionManager;
}
namespace session_tools {
class SessionToolsState;
}

namespace ssh {
class SshChannel;
}

namespace session {

// All output of one sample, standard error included.
inline constexpr std::size_t kMetricsOutputLimit = 4096;
// One deadline for opening the channel and collecting the output.
inline constexpr std::chrono::seconds kMetricsLimit{8};

inline constexpr const char* kTooManySamples = "Too many concurrent server samples";
inline constexpr const char* kMetricsNeedLinux = "Metrics require a remote Linux host with /proc available";

// The script, sent unchanged as the exec command: three lines "CPU" + 8 counters, "MEM" + total
// and available KiB, "DISK" + total and used 1024-byte blocks of /; exit 42 without a usable /proc,
// 43 when df gives no data line.
extern const std::string_view kMetricsScript;

// The standard-output bytes of the script, strictly: see the messages in the source.
models::ServerMetrics parse_metrics(std::span<const std::uint8_t> output);
// The two numbers after "MEM " or "DISK ".
std::pair<std::uint64_t, std::uint64_t> parse_metric_fields(std::string_view rest);

// Reads the script's channel to its end: output capped at 4096 bytes, the exit status decides.
asio::awaitable<models::ServerMetrics> collect_metrics(std::shared_ptr<ssh::SshChannel> channel);

// The command's body: permit, live session, one 8-second deadline, the channel closed at the end.
asio::awaitable<models::ServerMetrics> sample_server_metrics(std::shared_ptr<session_tools::SessionToolsState> tools,
                                                             session::SessionManager& sessions, std::string session_id);

}  // namespace session
