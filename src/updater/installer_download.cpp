/*
 * Downloads an installer over HTTPS into a staged ".part" file, hashing it with SHA-256 while
 * writing, optionally checks the digest, renames it to its final name and launches it, all under
 * one deadline. download_and_launch derives the file name from the URL, then its transfer
 * coroutine reads the response in batches while the runtime's blocking pool hashes and writes the
 * previous batch. File creation, writes, close and rename all go through run_blocking. The helpers
 * pick a downloads folder from the XDG user-dirs file and open a file with xdg-open in a reaped
 * child.
 */
#include "updater/installer_download.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/evp.h>

#include "core/error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "net/numbers.h"
#include "updater/deadline.h"

extern char** environ;

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;

// File writes are gathered into pieces of this size before they go to the blocking pool.
constexpr std::size_t kWriteBatch = 1u << 20;

// '/' is not allowed, so a filtered name can never reach into a subdirectory.
bool allowed_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A missing or unparseable Content-Length both give nullopt, which callers treat as an unknown
// size.
std::optional<std::uint64_t> announced_size(const net::HttpResponseHead& head) {
  const std::string* text = head.header("content-length");
  if (!text) return std::nullopt;
  try {
    return net::parse_decimal(*text, UINT64_MAX);
  } catch (const core::Error&) {
    return std::nullopt;  // unreadable counts as absent
  }
}

// A zero or unknown total gives nullopt, so there is no division by zero. The multiply saturates
// and the result is capped at 100, so a body longer than announced still reports 100. Example:
// received 50, total 200 gives 5000 / 200 = 25.
std::optional<std::uint8_t> percent_of(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / *total));
}

// The staged file, never followed through a link and refused unless it is a regular file (a FIFO
// planted under the name would otherwise block the open or the writes).
core::UniqueFd create_staged_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO and is cleared once fstat confirms a regular
  // file. O_TRUNC discards what an earlier partial download left behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw core::os_error(errno).context("Unable to create installer file");
  core::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw core::os_error(errno).context("Unable to create installer file");
  if (!S_ISREG(st.st_mode)) throw core::Error("not a regular file").context("Unable to create installer file");
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Turns core::write_all's error number into an exception, so the blocking job throws.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  if (int err = core::write_all(fd, data, size); err != 0) throw core::os_error(err);
}

// Only expected is lowercased, so the match is case-insensitive on that side alone. A length
// mismatch fails at once.
bool digest_matches(std::string_view actual_hex, std::string_view expected) {
  if (actual_hex.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char e = expected[i];
    if (e >= 'A' && e <= 'Z') e = static_cast<char>(e - 'A' + 'a');
    if (actual_hex[i] != e) return false;
  }
  return true;
}

}  // namespace

std::string safe_filename_from_url(std::string_view url) {
  url = url.substr(0, url.find('?'));
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
  std::string name;
  for (char c : url)
    if (allowed_name_char(c)) name += c;
  if (name.empty() || name.front() == '.') return std::string(kDefaultInstallerName);
  return name;
}

std::filesystem::path downloads_folder() {
  // The XDG user-dirs file names the download folder; "$HOME/..." is the only form it writes.
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dirs_file;
  if (config && *config) dirs_file = std::filesystem::path(config) / "user-dirs.dirs";
  else if (home && *home) dirs_file = std::filesystem::path(home) / ".config" / "user-dirs.dirs";
  std::error_code ec;
  if (!dirs_file.empty()) {
    // The "e" mode flag opens the file close-on-exec.
    if (FILE* f = std::fopen(dirs_file.c_str(), "re")) {
      char line[4096];
      std::string found;
      // Every matching line overwrites found, so the last XDG_DOWNLOAD_DIR entry wins.
      while (std::fgets(line, sizeof line, f)) {
        std::string_view text = core::trim(line);
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        if (!text.starts_with(kKey) || !text.ends_with("\"")) continue;
        found = std::string(text.substr(kKey.size(), text.size() - kKey.size() - 1));
      }
      std::fclose(f);
      // substr(5) keeps the slash: "$HOME/Downloads" with HOME=/home/u becomes
      // "/home/u/Downloads".
      if (found.starts_with("$HOME/") && home && *home) found = std::string(home) + found.substr(5);
      if (found.starts_with("/") && std::filesystem::is_directory(found, ec)) return found;
    }
  }
  if (home && *home) {
    auto folder = std::filesystem::path(home) / "Downloads";
    if (std::filesystem::is_directory(folder, ec)) return folder;
  }
  // The last fallback; on failure ec is set and an empty path is returned.
  return std::filesystem::temp_directory_path(ec);
}

void launch_file(const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 3 and above are closed in the child, so the opener inherits none of the process's
  // open files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string file = path.string();
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), file.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno, hence rc.
  if (rc != 0) throw core::os_error(rc).context(kLaunchFailed);
  // The opener is not waited for; a thread of its own reaps it so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The staged file gets the .part suffix and is renamed only after a complete write and a passing
// digest check, so final_path never holds a partial file.
asio::awaitable<std::string> download_and_launch(core::Runtime& runtime, std::string url,
                                                 std::optional<std::string> expected_sha256, DownloadOptions options) {
  using namespace asio::experimental::awaitable_operators;
  net::parse_https_url(url, options.client.url);
  // Captures by reference; without a progress callback every report does nothing.
  auto report = [&](std::uint64_t received, std::optional<std::uint64_t> total, std::optional<std::uint8_t> percent,
                    const char* stage) {
    if (options.progress) options.progress(models::UpdateDownloadProgress{received, total, percent, stage});
  };
  report(0, std::nullopt, 0, "connecting");

  const std::string name = safe_filename_from_url(url);
  const std::filesystem::path final_path = options.folder / name;
  const std::filesystem::path staged_path = options.folder / (name + ".part");

  // Captures locals by reference, which holds because this coroutine awaits bounded before any of
  // them go out of scope.
  auto transfer = [&]() -> asio::awaitable<std::string> {
    auto request = net::connect_and_request(url, options.client);
    net::HttpResponse response = co_await std::move(request);
    net::BodyFraming framing = net::frame_body(response.head);
    const auto& head = response.head;
    // Status, announced size and chunked framing are all checked before any file is created.
    if (head.status < 200 || head.status > 299)
      throw core::Error("Download server returned HTTP " + std::to_string(head.status));
    const std::optional<std::uint64_t> total = announced_size(head);
    if (total && *total > options.max_bytes) throw core::Error("Installer exceeds maximum size");
    if (net::is_chunked(head))
      throw core::Error("Chunked installer download is not supported; serve static files with Content-Length");

    auto create = [staged_path] { return create_staged_file(staged_path); };
    core::UniqueFd file = co_await runtime.run_blocking(std::move(create));

    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) throw core::Error("SHA-256 unavailable");

    // Two batches: the coroutine reads into one while the blocking pool hashes and writes the other,
    // so the network and the disk work side by side and memory stays at two batches.
    std::uint64_t received = 0;
    bool ended = false;
    std::vector<std::uint8_t> filling, writing;
    // read_batch stops only once filling reaches kWriteBatch, so the last read can overshoot by up
    // to kInstallerReadSize.
    filling.reserve(kWriteBatch + kInstallerReadSize);
    writing.reserve(kWriteBatch + kInstallerReadSize);
    std::vector<std::uint8_t> buffer(kInstallerReadSize);
    const int fd = file.get();
    // The limit is checked on every byte count, including the body prefix, so a missing or false
    // Content-Length still cannot push the file past max_bytes.
    auto count = [&](std::size_t n) {
      received += n;
      if (received > options.max_bytes) throw core::Error("Installer exceeded size limit");
    };
    count(head.body_prefix.size());
    // Body bytes that arrived together with the head come first.
    filling.insert(filling.end(), head.body_prefix.begin(), head.body_prefix.end());
    auto last_report = Clock::now();

    auto read_batch = [&]() -> asio::awaitable<void> {
      while (!ended && filling.size() < kWriteBatch) {
        std::size_t n = co_await response.stream->read_body(buffer, framing);
        if (n == 0) {
          ended = true;
          break;
        }
        count(n);
        filling.insert(filling.end(), buffer.data(), buffer.data() + n);
        if (Clock::now() - last_report >= options.progress_interval) {
          last_report = Clock::now();
          report(received, total, percent_of(received, total), "downloading");
        }
      }
    };
    auto write_batch = [&]() -> asio::awaitable<void> {
      // Captures writing by reference. This holds because the loop swaps buffers only after this
      // job has finished, and it keeps the digest in file order.
      auto job = [fd, &writing, &digest] {
        EVP_DigestUpdate(digest.get(), writing.data(), writing.size());
        write_all(fd, writing.data(), writing.size());
      };
      co_await runtime.run_blocking(std::move(job));
    };

    auto first = read_batch();
    co_await std::move(first);
    // Example with a 2.5 MiB body and 1 MiB batches: the first read fills 1 MiB; then 1 MiB is
    // written while the rest is read; then the last 0.5 MiB is written alone because ended is set;
    // the emptied filling ends the loop.
    while (!filling.empty()) {
      writing.swap(filling);
      // filling now holds the buffer that was just written; clear keeps its capacity.
      filling.clear();
      auto write = write_batch();
      if (ended) {
        co_await std::move(write);
        continue;
      }
      auto read = read_batch();
      // Both must finish, and if either throws, the other is cancelled.
      co_await (std::move(write) && std::move(read));
    }
    // The close is explicit so that its error is reported; release stops UniqueFd from closing the
    // descriptor a second time.
    auto close_file = [f = std::move(file)]() mutable {
      if (::close(f.release()) != 0) throw core::os_error(errno);
    };
    co_await runtime.run_blocking(std::move(close_file));

    // A missing or whitespace-only hash skips verification.
    std::string trimmed = expected_sha256 ? std::string(core::trim(*expected_sha256)) : std::string();
    if (!trimmed.empty()) {
      report(received, total, 100, "verifying");
      std::uint8_t md[EVP_MAX_MD_SIZE];
      unsigned int md_len = 0;
      EVP_DigestFinal_ex(digest.get(), md, &md_len);
      if (!digest_matches(net::hex_encode({md, md_len}), trimmed)) {
        std::error_code ignored;
        // Removed on mismatch, so a failed check leaves no staged file behind.
        std::filesystem::remove(staged_path, ignored);
        throw core::Error("SHA-256 verification failed for downloaded update");
      }
    }
    auto finalize = [staged_path, final_path] {
      // rename replaces an existing installer of the same name.
      if (::rename(staged_path.c_str(), final_path.c_str()) != 0)
        throw core::os_error(errno).context("Failed to finalize downloaded installer");
    };
    co_await runtime.run_blocking(std::move(finalize));
    report(received, total, 100, "launching");
    options.launch(final_path);
    co_return core::to_valid_utf8(final_path.string());
  };
  // Named before the co_await: g++ 12 may destroy temporaries of the awaited expression twice.
  std::string message = "Timed out downloading update";
  // The deadline covers everything: connecting, transfer, verification, rename and launch.
  auto bounded = within(options.limit, transfer(), std::move(message));
  co_return co_await std::move(bounded);
}

}  // namespace updater
