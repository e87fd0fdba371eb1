/*
 * Takes one server metrics sample. sample_server_metrics holds a permit from the shared tools
 * state, leases the live SSH session and hands the fixed script to run_exec_command, with
 * collect_metrics as the reader. collect_metrics gathers standard output under a byte cap and lets
 * the exit status choose between parsing and an error. parse_metrics turns the CPU, MEM and DISK
 * lines into tick and byte figures, and rejects any output that is malformed, duplicated, missing
 * or inconsistent. A guard object returns the permit however the sample ends.
 */
#include "session_tools/server_metrics.h"

#include <charconv>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "session/exec_channel.h"
#include "session/manager.h"
#include "session/ssh_client.h"
#include "session_tools/session_tools.h"
#include "ssh/channel.h"

namespace session {

// The body sits in single quotes as the one argument to /bin/sh -c and contains no single quote
// itself. Only the first /proc/stat line is read. The meminfo loop stops at MemAvailable, so a
// kernel without that key prints "MEM <total> ", which the parser reports as incomplete. The df
// pipeline is the last command, so its exit 43 becomes the script's status.
const std::string_view kMetricsScript =
    "/bin/sh -c '\n"
    "LC_ALL=C\n"
    "export LC_ALL\n"
    "[ -r /proc/stat ] && [ -r /proc/meminfo ] || exit 42\n"
    "read -r signature user nice system idle iowait irq softirq steal remaining < /proc/stat || exit 42\n"
    "[ \"$signature\" = cpu ] || exit 42\n"
    "printf \"CPU %s %s %s %s %s %s %s %s\\n\" \"$user\" \"$nice\" \"$system\" \"$idle\" \"$iowait\" \"$irq\" "
    "\"$softirq\" \"$steal\"\n"
    "total_memory= available_memory=\n"
    "while read -r key value rest; do\n"
    "    case \"$key\" in\n"
    "        MemTotal:) total_memory=$value ;;\n"
    "        MemAvailable:) available_memory=$value; break ;;\n"
    "    esac\n"
    "done < /proc/meminfo\n"
    "printf \"MEM %s %s\\n\" \"$total_memory\" \"$available_memory\"\n"
    "df -Pk / | {\n"
    "    read -r header && read -r filesystem total used rest || exit 43\n"
    "    printf \"DISK %s %s\\n\" \"$total\" \"$used\"\n"
    "}\n"
    "'";

namespace {

constexpr int kExitNoProc = 42;
constexpr const char* kOutputTooLong = "Server metrics output exceeded its limit";
constexpr const char* kExecRefused = "The SSH server does not allow the metrics command";
constexpr const char* kNoMetrics = "The remote host could not provide metrics";
constexpr const char* kIncomplete = "Incomplete metrics output";
constexpr const char* kUnexpected = "Unexpected metrics output";
constexpr std::uint64_t kKibibyte = 1024;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Leading, trailing and repeated whitespace yields no empty fields, so " 1  2 " gives {"1", "2"}.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// An unsigned decimal with an optional leading '+', failing with the integer reader's messages.
std::uint64_t read_number(std::string_view field) {
  if (field.empty()) throw core::Error("cannot parse integer from empty string");
  if (field.front() == '+') field.remove_prefix(1);
  if (field.empty()) throw core::Error("invalid digit found in string");
  // Every byte is checked before from_chars runs, so "-1", "1a" or a lone "+" fail here instead of
  // being read in part; after this, only overflow past 2^64 - 1 can fail.
  for (char c : field)
    if (c < '0' || c > '9') throw core::Error("invalid digit found in string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc::result_out_of_range) throw core::Error("number too large to fit in target type");
  (void)end;
  return value;
}

// The field count must match exactly: fewer is reported as incomplete and more as unexpected.
std::vector<std::uint64_t> read_numbers(std::string_view rest, std::size_t expected) {
  auto fields = split_fields(rest);
  if (fields.size() < expected) throw core::Error(kIncomplete);
  if (fields.size() > expected) throw core::Error(kUnexpected);
  std::vector<std::uint64_t> values;
  for (auto field : fields) values.push_back(read_number(field));
  return values;
}

std::uint64_t times_kibibyte(std::uint64_t value) {
  // 1024 is 2^10, so any value at or above 2^54 would reach 2^64 bytes; such a count is refused
  // instead of wrapping.
  if (value >= (std::uint64_t{1} << 54)) throw core::Error("Invalid metrics size");
  return value * kKibibyte;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> parse_metric_fields(std::string_view rest) {
  auto values = read_numbers(rest, 2);
  return {values[0], values[1]};
}

models::ServerMetrics parse_metrics(std::span<const std::uint8_t> output) {
  // The whole output must be valid UTF-8 before any line is read, and the error names the offset
  // of the first bad sequence.
  std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = core::utf8_decode(text, i, &cp);
    if (n == 0)
      throw core::Error("invalid utf-8 sequence at byte " + std::to_string(i)).context("Invalid metrics output");
    i += n;
  }
  std::optional<std::vector<std::uint64_t>> cpu;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> memory;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    // Short lines and lines with any other prefix are skipped, so stray output does nothing; a
    // bare "DISK" line is skipped too and ends as "Root disk metrics missing".
    if (line.size() < 4) continue;
    if (line.starts_with("CPU ")) {
      if (cpu) throw core::Error("Duplicate CPU output");
      cpu = read_numbers(line.substr(4), 8);
    } else if (line.starts_with("MEM ")) {
      if (memory) throw core::Error("Duplicate memory output");
      memory = parse_metric_fields(line.substr(4));
    } else if (line.starts_with("DISK ")) {
      if (disk) throw core::Error("Duplicate disk output");
      disk = parse_metric_fields(line.substr(5));
    }
  }
  if (!cpu) throw core::Error("CPU metrics missing");
  if (!memory) throw core::Error("Memory metrics missing");
  if (!disk) throw core::Error("Root disk metrics missing");

  // The counters are summed with an overflow check. For example, "CPU 10 0 5 80 5 0 0 0" gives 100
  // total ticks and 85 idle ticks, the idle and iowait fields at indexes 3 and 4.
  std::uint64_t cpu_total = 0;
  for (auto v : *cpu)
    if (__builtin_add_overflow(cpu_total, v, &cpu_total)) throw core::Error("Invalid CPU counters");
  auto [memory_total, memory_available] = *memory;
  auto [disk_total, disk_used] = *disk;
  if (cpu_total == 0 || memory_total == 0 || disk_total == 0) throw core::Error("Invalid metrics totals");
  if (memory_total < memory_available || disk_used > disk_total) throw core::Error("Inconsistent metrics");

  models::ServerMetrics m;
  m.cpu_total_ticks = cpu_total;
  m.cpu_idle_ticks = (*cpu)[3] + (*cpu)[4];  // no overflow: both are part of the sum
  // MEM is in KiB and DISK in 1024-byte blocks, so "MEM 2048 512" gives 2097152 bytes total and
  // 1572864 used.
  m.memory_total_bytes = times_kibibyte(memory_total);
  m.memory_used_bytes = times_kibibyte(memory_total - memory_available);
  m.disk_total_bytes = times_kibibyte(disk_total);
  m.disk_used_bytes = times_kibibyte(disk_used);
  return m;
}

asio::awaitable<models::ServerMetrics> collect_metrics(std::shared_ptr<ssh::SshChannel> channel) {
  std::vector<std::uint8_t> out;
  std::size_t total = 0;
  std::optional<int> status;
  for (;;) {
    auto event = co_await channel->read();
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
      total += data->bytes.size();
      // Standard error counts toward the 4096-byte cap, although only standard output is kept for
      // parsing.
      if (total > kMetricsOutputLimit) throw core::Error(kOutputTooLong);
      if (!data->is_stderr) out.insert(out.end(), data->bytes.begin(), data->bytes.end());
    } else if (auto* exit = std::get_if<ssh::ChannelExitStatus>(&event)) {
      status = exit->status;
    } else if (ssh::is_final_event(event)) {
      break;
    }
  }
  // A missing exit status compares unequal to both values. It falls to the generic message, as
  // does 43 or any other nonzero status; only 42 names the /proc requirement.
  if (status == 0) co_return parse_metrics(out);
  if (status == kExitNoProc) throw core::Error(kMetricsNeedLinux);
  throw core::Error(kNoMetrics);
}

namespace {

// Returns the permit however the sample ends.
struct SamplePermit {
  std::shared_ptr<session_tools::SessionToolsState> tools;
  // Runs on return, on a throw and when a suspended coroutine frame is destroyed.
  ~SamplePermit() { tools->return_sample_permit(); }
};

}  // namespace

asio::awaitable<models::ServerMetrics> sample_server_metrics(std::shared_ptr<session_tools::SessionToolsState> tools,
                                                             session::SessionManager& sessions, std::string session_id) {
  // If no permit is free this throws before the guard exists, so nothing is returned that was
  // never taken.
  if (!tools->try_take_sample_permit()) throw core::Error(kTooManySamples);
  SamplePermit permit{tools};
  auto lease = sessions.lease_ssh_session(session_id);
  if (!lease || lease->closed.fired()) throw core::Error(session_tools::kToolsSessionClosed);
  auto connection = ssh_connection(lease->ssh);
  if (!connection) throw core::Error(session_tools::kToolsSessionClosed);
  ExecRun run{std::string(kMetricsScript),
              kExecRefused,
              "Unable to request server metrics",
              session_tools::kToolsSessionClosed,
              core::Error(kDeadlineElapsed).context("Opening the metrics channel timed out"),
              core::Error("Collecting server metrics timed out")};
  std::function<asio::awaitable<models::ServerMetrics>(std::shared_ptr<ssh::SshChannel>)> collect = collect_metrics;
  auto sampling = run_exec_command(std::move(connection), std::move(run), lease->closed, kMetricsLimit,
                                   std::move(collect));
  // Awaiting here, inside this frame, keeps the permit and the lease held until the sample has
  // finished.
  co_return co_await std::move(sampling);
}

}  // namespace session
