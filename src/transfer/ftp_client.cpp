#include "transfer/ftp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/checked_text.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_listing.h"
#include "transfer/mod.h"
#include "transfer/progress.h"

namespace transfer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxReplyBytes = 1 << 20;     // one control reply, all its lines
constexpr int kMaxRepliesAfterAbort = 8;

const char* kCancelled = "Transfer cancelled";

bool is_cancelled(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

// CR and LF would end the command early and start another one; NUL cuts it short on many servers.
void check_command_text(std::string_view text, std::string_view what = "Remote path") {
  core::check_text(text, core::TextUse::ProtocolArg, what);
}

// The last guard on a whole command line, which may carry the password: its text never goes into
// the message.
void check_line_unquoted(std::string_view text, const char* message) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) throw core::Error(message);
}

std::string strip_brackets(std::string host) {
  std::size_t a = 0, b = host.size();
  while (a < b && (host[a] == '[' || host[a] == ']')) ++a;
  while (b > a && (host[b - 1] == '[' || host[b - 1] == ']')) --b;
  return host.substr(a, b - a);
}

// The path a 257 reply quotes, with doubled quotes undone.
std::optional<std::string> quoted_path(const std::string& text) {
  auto open = text.find('"');
  if (open == std::string::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      return out;
    }
  }
  return std::nullopt;
}

// The port of a 227 reply "... (h1,h2,h3,h4,p1,p2)". The address is not used: data connections
// go to the control connection's peer, so a server cannot point the client at another host.
std::optional<std::uint16_t> pasv_port(const std::string& text) {
  auto open = text.find('(');
  std::size_t i = open == std::string::npos ? text.find_first_of("0123456789", 4) : open + 1;
  int parts[6];
  for (int k = 0; k < 6; ++k) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    int v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= 255) v = v * 10 + (text[i++] - '0');
    if (v > 255) return std::nullopt;
    parts[k] = v;
    if (k < 5) {
      if (i >= text.size() || text[i] != ',') return std::nullopt;
      ++i;
    }
  }
  int port = parts[4] * 256 + parts[5];
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// `error` with `cause` inside it: the messages of both, outermost first; the kind of `error`.
core::Error with_cause(const core::Error& error, const core::Error& cause) {
  core::Error out = cause;
  const auto& outer = error.messages();
  for (auto it = outer.rbegin(); it != outer.rend(); ++it) out.context(*it);
  if (error.kind()) out.with_kind(*error.kind());
  return out;
}

}  // namespace

// ---- FIFO lock ----

void FifoLock::lock() {
  std::unique_lock g(mutex_);
  auto ticket = next_ticket_++;
  turn_.wait(g, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
  {
    std::lock_guard g(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

// ---- data connection ----

class FtpClient::Data {
 public:
  FtpStream stream;
};

// ---- connect ----

FtpClient::FtpClient(const FtpConnectOptions& options)
    : options_(options),
      host_(strip_brackets(options.host)),
      interrupt_(options.interrupt ? options.interrupt : std::make_shared<FtpInterrupt>()) {}

FtpClient::~FtpClient() = default;

FtpWaitRules FtpClient::rules(const std::atomic<bool>* cancel) const {
  FtpWaitRules r;
  r.idle = options_.idle_limit;
  r.cancel = cancel;
  r.interrupt = interrupt_.get();
  return r;
}

std::shared_ptr<FtpClient> FtpClient::connect(const FtpConnectOptions& options) {
  const bool tls = options.security != FtpSecurity::Plain;
  const bool implicit = options.security == FtpSecurity::ImplicitTls;
  const char* timed_out = !tls ? "FTP connection timed out"
                          : implicit ? "FTPS implicit connection timed out"
                                     : "FTPS connection timed out";
  const char* failed = !tls ? "Failed to connect to FTP server"
                       : implicit ? "Failed to connect implicit FTPS server"
                                  : "Failed to connect to FTPS server";
  if (tls && !options.tls) throw core::Error("No TLS configuration for FTPS").context(failed);
  std::shared_ptr<FtpClient> c(new FtpClient(options));
  SSL_CTX* ctx = tls ? options.tls->ctx() : nullptr;

  // Step 1: the connection and the greeting, within the connect limit.
  try {
    auto r = c->rules();
    r.deadline = Clock::now() + options.connect_limit;
    if (c->host_.empty()) throw core::Error("No server address");
    c->control_ = FtpStream::connect(c->host_, options.port, r);
    if (implicit) c->control_.start_tls(ctx, c->host_, nullptr, r);
    Reply greeting = c->read_reply(r);
    while (greeting.code == 120) greeting = c->read_reply(r);  // "ready in a few minutes"
    if (greeting.code != 220) throw core::Error("FTP server replied: " + greeting.text);
  } catch (core::Error& e) {
    throw std::move(e).context(e.is(kFtpTimeout) ? timed_out : failed);
  }

  // Step 2 (explicit TLS): secure the control connection before the password crosses it.
  if (options.security == FtpSecurity::ExplicitTls) {
    try {
      c->expect("AUTH TLS", {234});
      c->control_.start_tls(ctx, c->host_, nullptr, c->rules());
      c->expect("PBSZ 0", {200});
      c->expect("PROT P", {200});
    } catch (core::Error& e) {
      throw std::move(e).context("Failed to upgrade FTPS TLS connection");
    }
  }

  // Step 3: login.
  try {
    check_command_text(options.username, "User name");
    check_line_unquoted(options.password.value_or(""), "Password contains a line break or NUL byte");
    Reply user = c->command("USER " + options.username);
    if (user.code == 331) {
      c->expect("PASS " + options.password.value_or(""), {230});
    } else if (user.code != 230) {
      throw core::Error("FTP server replied: " + user.text);
    }
  } catch (core::Error& e) {
    throw std::move(e).context(tls ? "FTPS login failed" : "FTP login failed");
  }

  // Implicit TLS: many servers refuse encrypted data connections until PBSZ and PROT have been
  // given, so they are sent here too; a server that refuses them keeps its own default.
  if (implicit) {
    try {
      c->command("PBSZ 0");
      c->command("PROT P");
    } catch (core::Error& e) {
      throw std::move(e).context(failed);
    }
  }

  // Step 4: binary type, once.
  try {
    c->expect("TYPE I", {200});
  } catch (core::Error& e) {
    throw std::move(e).context(tls ? "Failed to set FTPS binary transfer mode" : "Failed to set FTP binary transfer mode");
  }
  return c;
}

// ---- control replies ----

FtpClient::Reply FtpClient::read_reply(const FtpWaitRules& r) {
  try {
    Reply reply;
    std::string code;
    std::size_t consumed = 0;
    for (;;) {
      auto nl = inbox_.find('\n', consumed);
      if (nl == std::string::npos) {
        if (inbox_.size() > kMaxReplyBytes) throw core::Error("FTP server reply is too long");
        char buf[4096];
        std::size_t n = control_.read_some(buf, sizeof buf, r);
        if (n == 0) throw core::Error("FTP server closed the control connection");
        inbox_.append(buf, n);
        continue;
      }
      std::string line = inbox_.substr(consumed, nl - consumed);
      consumed = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bool starts_with_code = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                              std::isdigit(static_cast<unsigned char>(line[1])) &&
                              std::isdigit(static_cast<unsigned char>(line[2]));
      if (code.empty()) {
        if (!starts_with_code) throw core::Error("Malformed FTP reply: " + line.substr(0, 200));
        code = line.substr(0, 3);
        reply.text = line;
        if (line.size() == 3 || line[3] != '-') break;
      } else {
        reply.text += "\n" + line;
        if (line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ') break;
        if (line.size() == 3 && line == code) break;
      }
    }
    inbox_.erase(0, consumed);
    reply.code = std::stoi(code);
    return reply;
  } catch (const core::Error& e) {
    // Whatever the server says next can no longer be matched to a command.
    if (!out_of_step_) out_of_step_ = e.outermost();
    throw;
  }
}

FtpClient::Reply FtpClient::command(const std::string& line, const FtpWaitRules& r) {
  ensure_in_step();
  check_line_unquoted(line, "Command contains a line break or NUL byte");
  std::string wire = line + "\r\n";
  try {
    control_.write_all(wire.data(), wire.size(), r);
  } catch (const core::Error& e) {
    if (!out_of_step_) out_of_step_ = e.outermost();
    throw;
  }
  return read_reply(r);
}

FtpClient::Reply FtpClient::expect(const std::string& line, std::initializer_list<int> codes) {
  Reply reply = command(line);
  for (int c : codes)
    if (reply.code == c) return reply;
  throw core::Error("FTP server replied: " + reply.text);
}

void FtpClient::ensure_in_step() const {
  if (interrupt_->fired()) throw core::Error("FTP connection closed");
  if (out_of_step_) throw core::Error("FTP control connection unusable: " + *out_of_step_);
}

// ---- data connections ----

FtpClient::Data FtpClient::open_data(const std::string& line, const std::atomic<bool>* cancel) {
  // Control replies are awaited without the cancel flag: a reply left unread would answer the next
  // command and the session could not be used again. Cancel takes effect on the data connection.
  if (cancel && is_cancelled(*cancel)) throw core::Error(kFtpCancelled, kCancelled);
  auto r = rules(cancel);
  Reply pasv = command("PASV");
  if (pasv.code != 227) throw core::Error("FTP server replied: " + pasv.text);
  auto port = pasv_port(pasv.text);
  if (!port) throw core::Error("Malformed FTP passive reply: " + pasv.text);
  Data data;
  data.stream = FtpStream::connect_to(control_.peer(), *port, r);
  Reply pre = command(line);
  if (pre.code / 100 != 1) throw core::Error("FTP server replied: " + pre.text);
  if (control_.ssl()) {
    // Servers that insist on TLS session reuse accept a data connection only when it resumes the
    // control connection's own session; a session or ticket that an earlier data connection
    // received is refused, so those are never kept. The control connection's current session is
    // set on every data connection explicitly.
    SSL_SESSION* session = SSL_get1_session(control_.ssl());
    try {
      data.stream.start_tls(options_.tls->ctx(), host_, session, r);
    } catch (...) {
      SSL_SESSION_free(session);
      abort_data(data);
      throw;
    }
    SSL_SESSION_free(session);
    data.stream.accept_eof_without_close_notify();
    last_data_resumed_ = SSL_session_reused(data.stream.ssl()) == 1;
  }
  return data;
}

void FtpClient::finish_data(Data& data, const std::atomic<bool>* cancel) {
  auto r = rules(cancel);
  data.stream.finish(r);
  data.stream = FtpStream();
  Reply done = read_reply(rules());
  if (done.code != 226 && done.code != 250) throw core::Error("FTP server replied: " + done.text);
}

std::optional<std::string> FtpClient::abort_data(Data& data) {
  // A connection that stops with close_notify ends the server's TLS connection cleanly, and a
  // server keeps the session it resumed; one cut off in error may drop it.
  if (data.stream.ssl()) data.stream.try_close_notify();
  data.stream = FtpStream();
  if (out_of_step_ || interrupt_->fired()) return std::nullopt;
  // The transfer's own final reply may or may not come before ABOR's, depending on the server and
  // on when it noticed the closed data connection. The NOOP after ABOR marks the end of both:
  // every reply up to its 200 belongs to the transfer or to ABOR.
  try {
    std::string wire = "ABOR\r\nNOOP\r\n";
    control_.write_all(wire.data(), wire.size(), rules());
    // The first refusal other than the abort itself is the server's reason for the stop.
    std::optional<std::string> refusal;
    for (int i = 0; i < kMaxRepliesAfterAbort; ++i) {
      Reply r = read_reply(rules());
      if (r.code == 200) return refusal;
      if (r.code >= 400 && r.code != 426 && !refusal) refusal = r.text;
    }
    out_of_step_ = "no reply to NOOP after ABOR";
  } catch (const core::Error& e) {
    if (!out_of_step_) out_of_step_ = e.outermost();
  }
  return std::nullopt;
}

// ---- directory operations ----

std::string FtpClient::pwd() {
  Reply r = command("PWD");
  if (r.code != 257) throw core::Error("FTP server replied: " + r.text);
  auto path = quoted_path(r.text);
  if (!path) throw core::Error("Malformed FTP PWD reply: " + r.text);
  return *path;
}

std::string FtpClient::home_dir() {
  std::lock_guard g(lock_);
  try {
    ensure_in_step();
    return pwd();
  } catch (core::Error& e) {
    throw std::move(e).context("FTP PWD failed");
  }
}

std::string FtpClient::read_listing(const std::string& dir, std::string* base) {
  try {
    expect("CWD " + dir, {250, 200});
  } catch (core::Error& e) {
    throw std::move(e).context("FTP CWD to " + dir + " failed");
  }
  try {
    *base = pwd();
  } catch (const core::Error&) {
    ensure_in_step();
    *base = dir;
  }
  try {
    return list_current_dir();
  } catch (core::Error& e) {
    throw std::move(e).context("FTP LIST failed");
  }
}

std::string FtpClient::list_current_dir() {
  Data data = open_data("LIST", nullptr);
  std::string text;
  char buf[kChunk];
  try {
    for (;;) {
      std::size_t n = data.stream.read_some(buf, sizeof buf, rules());
      if (n == 0) break;
      if (text.size() + n > kMaxListingBytes) throw core::Error(listing_bytes_error("FTP"));
      text.append(buf, n);
    }
  } catch (...) {
    abort_data(data);
    throw;
  }
  finish_data(data, nullptr);
  return text;
}

namespace {
std::vector<models::FileEntry> parse_listing(const std::string& text, const std::string& base) {
  std::vector<models::FileEntry> out;
  int year = current_utc_year();
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (auto e = parse_ftp_line(line, base, year)) {
      if (out.size() == kMaxListingEntries) throw core::Error(listing_entries_error("FTP"));
      out.push_back(std::move(*e));
    }
  }
  return out;
}
}  // namespace

std::vector<models::FileEntry> FtpClient::list_dir(const std::string& path) {
  std::lock_guard g(lock_);
  try {
    check_command_text(path);
    ensure_in_step();
  } catch (core::Error& e) {
    throw std::move(e).context("FTP CWD to " + path + " failed");
  }
  std::string base;
  std::string text = read_listing(path, &base);
  std::vector<models::FileEntry> entries;
  try {
    entries = parse_listing(text, base);
  } catch (core::Error& e) {
    throw std::move(e).context("FTP LIST failed");
  }
  models::sort_file_entries(entries);
  return entries;
}

void FtpClient::mkdir(const std::string& path) {
  std::lock_guard g(lock_);
  try {
    check_command_text(path);
    expect("MKD " + path, {257, 250});
  } catch (core::Error& e) {
    throw std::move(e).context("FTP MKD failed");
  }
}

void FtpClient::rename(const std::string& from, const std::string& to) {
  std::lock_guard g(lock_);
  try {
    check_command_text(from);
    check_command_text(to);
    expect("RNFR " + from, {350});
    expect("RNTO " + to, {250});
  } catch (core::Error& e) {
    throw std::move(e).context("FTP RENAME failed");
  }
}

void FtpClient::remove(const std::string& path, bool is_dir) {
  std::lock_guard g(lock_);
  if (!is_dir) {
    try {
      check_command_text(path);
      expect("DELE " + path, {250});
    } catch (core::Error& e) {
      throw std::move(e).context("FTP DELE failed");
    }
    return;
  }
  try {
    check_command_text(path);
    delete_tree(path);
  } catch (core::Error& e) {
    throw std::move(e).context("FTP recursive RMD failed");
  }
}

void FtpClient::delete_tree(const std::string& dir) {
  expect("CWD " + dir, {250, 200});
  // Every command names the path as given: servers that refuse PWD or report another form of the
  // path (a chroot, a symbolic link, a trailing slash) still remove the tree the user chose. The
  // listing comes from the directory CWD entered, and only names inside it are removed.
  std::string text = list_current_dir();
  for (const auto& e : parse_listing(text, dir)) {
    if (e.name.find('/') != std::string::npos)
      throw core::Error("FTP listing of " + dir + " names " + e.name + ", which is not inside it; removal stopped");
    check_command_text(e.path);
    if (e.is_dir) delete_tree(e.path);
    else expect("DELE " + e.path, {250});
  }
  expect("CDUP", {200, 250});
  expect("RMD " + dir, {250});
}

// ---- transfers ----

bool FtpClient::remote_file_exists(const std::string& path) {
  Reply m = command("MLST " + path);
  if (m.code == 250) {
    auto nl = m.text.find('\n');
    if (nl != std::string::npos) {
      auto end = m.text.find('\n', nl + 1);
      std::string second = m.text.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
      if (second.find_first_not_of(" \t\r") != std::string::npos) return ftp_facts_name_a_file(second);
    }
  }
  return command("SIZE " + path).code == 213;
}

void FtpClient::upload(const std::string& local_path, const std::string& remote_path, const std::atomic<bool>& cancel,
                       const FtpProgress& progress) {
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  core::UniqueFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw core::os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw core::os_error(errno);
  if (!S_ISREG(st.st_mode)) throw core::Error("Not a regular file: " + local_path);
  const std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);

  std::lock_guard g(lock_);
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  check_command_text(remote_path);
  ensure_in_step();
  std::string staged = staged_remote_path(remote_path, "part");
  // Removes the staged file after a failure; when it cannot (the connection is gone, the server
  // refuses), the error names the file left behind.
  auto dele_staged = [&](core::Error error) -> core::Error {
    bool removed = false;
    try {
      if (!out_of_step_ && !interrupt_->fired()) {
        Reply r = command("DELE " + staged);
        removed = r.code == 250 || (r.code == 550 && !remote_file_exists(staged));
      }
    } catch (const core::Error&) {
    }
    if (!removed) error.context(staged_left_behind(staged));
    return error;
  };

  Data data;
  try {
    data = open_data("STOR " + staged, &cancel);
  } catch (core::Error& e) {
    if (e.is(kFtpCancelled)) throw core::Error(kCancelled);
    throw std::move(e).context("FTP STOR failed");
  }
  if (progress.started) progress.started(expected);

  std::vector<char> buf(kChunk, 0);
  std::uint64_t sent = 0;
  auto fail_copy = [&](core::Error error) {
    std::optional<std::string> refusal = abort_data(data);
    // The status follows the user's request, whatever error the stop itself caused.
    if (error.is(kFtpCancelled) || is_cancelled(cancel)) throw dele_staged(core::Error(kCancelled));
    // A server that stops taking data (a full disk, a quota) says why on the control connection;
    // the broken data connection is only the consequence.
    if (refusal) error = with_cause(error, core::Error("FTP server replied: " + *refusal));
    throw dele_staged(std::move(error));
  };
  for (;;) {
    if (is_cancelled(cancel)) fail_copy(core::Error(kFtpCancelled, kCancelled));
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_copy(core::os_error(errno));
    }
    if (n == 0) break;
    try {
      data.stream.write_all(buf.data(), static_cast<std::size_t>(n), rules(&cancel));
    } catch (const core::Error& e) {
      fail_copy(e);
    }
    sent += static_cast<std::uint64_t>(n);
    if (progress.update) progress.update(sent);
  }
  try {
    finish_data(data, nullptr);
  } catch (core::Error& e) {
    throw dele_staged(std::move(e).context("FTP STOR finish failed"));
  }
  if (sent != expected) {
    throw dele_staged(
        core::Error("Incomplete FTP upload: " + std::to_string(sent) + "/" + std::to_string(expected) + " bytes"));
  }
  if (is_cancelled(cancel)) throw dele_staged(core::Error(kCancelled));

  auto rename_to = [&](const std::string& from, const std::string& to) {
    expect("RNFR " + from, {350});
    expect("RNTO " + to, {250});
  };
  try {
    rename_to(staged, remote_path);
  } catch (core::Error& first) {
    if (out_of_step_ || interrupt_->fired()) throw dele_staged(std::move(first).context("Failed to finalize FTP upload"));
    if (!remote_file_exists(remote_path)) throw dele_staged(std::move(first).context("Failed to finalize FTP upload"));
    std::string backup = staged_remote_path(remote_path, "backup");
    try {
      rename_to(remote_path, backup);
    } catch (core::Error& e) {
      throw dele_staged(std::move(e).context("Failed to back up existing FTP file"));
    }
    try {
      rename_to(staged, remote_path);
    } catch (core::Error& second) {
      bool restored = true;
      try {
        rename_to(backup, remote_path);
      } catch (const core::Error&) {
        restored = false;
      }
      if (restored) throw dele_staged(std::move(second).context("Failed to finalize FTP upload"));
      throw dele_staged(std::move(second).context("Original FTP file remains at " + backup));
    }
    try {
      command("DELE " + backup);
    } catch (const core::Error&) {
    }
  }
  if (progress.finished) progress.finished(sent);
}

void FtpClient::download(const std::string& remote_path, const std::string& local_path, const std::atomic<bool>& cancel,
                         const FtpProgress& progress) {
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  std::lock_guard g(lock_);
  if (is_cancelled(cancel)) throw core::Error(kCancelled);
  check_command_text(remote_path);
  ensure_in_step();

  std::optional<std::uint64_t> expected;
  {
    Reply size = command("SIZE " + remote_path);
    if (size.code == 213) {
      try {
        expected = std::stoull(size.text.substr(4));
      } catch (const std::exception&) {
      }
    }
  }
  Data data;
  try {
    data = open_data("RETR " + remote_path, &cancel);
  } catch (core::Error& e) {
    if (e.is(kFtpCancelled)) throw core::Error(kCancelled);
    throw std::move(e).context("FTP RETR failed");
  }

  StagedLocalFile file;
  try {
    file = make_staged_local_file(local_path);
  } catch (const core::Error&) {
    abort_data(data);
    throw;
  }
  const std::string& staged = file.path;
  core::UniqueFd& out = file.fd;
  // Reserving the space up front fails at once on a full disk, rather than near the end, and
  // lays the file out in a few large extents. Filesystems that cannot reserve just write.
  if (expected && *expected > 0 &&
      ::fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*expected)) != 0 && errno == ENOSPC) {
    int err = errno;
    out.reset();
    ::unlink(staged.c_str());
    abort_data(data);
    throw core::os_error(err);
  }
  // Writeback and the fsync run beside the transfer; the writer goes before the file it writes to.
  std::optional<DurableFileWriter> writer;
  writer.emplace(out.get());
  auto discard = [&] {
    writer.reset();
    out.reset();
    ::unlink(staged.c_str());
  };
  if (progress.started) progress.started(expected.value_or(0));

  std::uint64_t received = 0;
  auto fail_copy = [&](core::Error error) {
    discard();
    abort_data(data);
    if (error.is(kFtpCancelled) || is_cancelled(cancel)) throw core::Error(kCancelled);
    throw error;
  };
  try {
    // Small enough to stay in the processor's caches until the write copies it out: larger reads
    // were no faster and cost more CPU.
    std::vector<char> buf(kChunk);
    for (;;) {
      if (is_cancelled(cancel)) throw core::Error(kFtpCancelled, kCancelled);
      std::size_t n = data.stream.read_some(buf.data(), buf.size(), rules(&cancel));
      if (n == 0) break;
      writer->write(buf.data(), n);
      received += n;
      if (progress.update) progress.update(received);
    }
    // The fsync runs while the server's final reply is awaited.
    writer->close();
  } catch (const core::Error& e) {
    fail_copy(e);
  }
  try {
    finish_data(data, nullptr);
  } catch (core::Error& e) {
    discard();
    throw std::move(e).context("FTP RETR finish failed");
  }
  if (expected && *expected != received) {
    discard();
    throw core::Error("Incomplete FTP download: " + std::to_string(received) + "/" + std::to_string(*expected) +
                      " bytes");
  }
  try {
    writer->wait();
  } catch (const core::Error&) {
    discard();
    throw;
  }
  if (is_cancelled(cancel)) {
    discard();
    throw core::Error(kCancelled);
  }
  out.reset();
  if (::rename(staged.c_str(), local_path.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.c_str());
    throw core::os_error(err).context("Failed to finalize FTP download");
  }
  if (progress.finished) progress.finished(received);
}

}  // namespace transfer
