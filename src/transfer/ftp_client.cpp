/*
 * Connects and logs in an FTP or FTPS session, then sends every control command and parses every
 * reply. connect() runs fixed steps: greeting under a deadline, AUTH TLS when explicit, login,
 * PBSZ and PROT when implicit, then TYPE I. Each step wraps its error in a message naming it.
 * command() refuses to run once the session is interrupted or out of step, writes the line with
 * CRLF, and reads the reply from inbox_. Any read or write failure marks the session out of step.
 * FifoLock serves callers strictly by ticket order.
 */
#include "transfer/ftp_client.h"

#include <cctype>
#include <string_view>

#include "core/error.h"
#include "transfer/ftp_client_internal.h"

namespace transfer {
namespace {

using ftp_detail::check_command_text;

using Clock = std::chrono::steady_clock;

// Checked only while no line end is buffered, so inbox_ may grow past this by one read before the
// error.
constexpr std::size_t kMaxReplyBytes = 1 << 20;     // one control reply, all its lines

// The last guard on a whole command line, which may carry the password: its text never goes into
// the message.
void check_line_unquoted(std::string_view text, const char* message) {
  // The explicit length keeps the NUL in the set; a plain literal would end at it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) throw core::Error(message);
}

std::string strip_brackets(std::string host) {
  std::size_t a = 0, b = host.size();
  while (a < b && (host[a] == '[' || host[a] == ']')) ++a;
  while (b > a && (host[b - 1] == '[' || host[b - 1] == ']')) --b;
  // "[::1]" gives "::1", "[[x]]" gives "x", and "[]" gives "", which connect rejects.
  return host.substr(a, b - a);
}

}  // namespace

// ---- FIFO lock ----

void FifoLock::lock() {
  std::unique_lock g(mutex_);
  // Each caller takes the next ticket under the mutex, and the wait lets it through only when
  // serving_ reaches that ticket.
  auto ticket = next_ticket_++;
  turn_.wait(g, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
  {
    std::lock_guard g(mutex_);
    ++serving_;
  }
  // Every waiter is woken because only the one holding the next ticket may proceed.
  turn_.notify_all();
}

// ---- connect ----

FtpClient::FtpClient(const FtpConnectOptions& options)
    : options_(options),
      host_(strip_brackets(options.host)),
      interrupt_(options.interrupt ? options.interrupt : std::make_shared<FtpInterrupt>()) {}

FtpClient::~FtpClient() = default;

FtpWaitRules FtpClient::rules(const std::atomic<bool>* cancel) const {
  FtpWaitRules r;
  r.idle = options_.idle_limit;
  // Only connect's first step adds a deadline to these rules; later waits are bounded by the idle
  // limit.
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
  // Checked before anything is connected, so no socket is opened for an unusable configuration.
  if (tls && !options.tls) throw core::Error("No TLS configuration for FTPS").context(failed);
  // A plain new, because the constructor is private and make_shared could not reach it.
  std::shared_ptr<FtpClient> c(new FtpClient(options));
  SSL_CTX* ctx = tls ? options.tls->ctx() : nullptr;

  // Step 1: the connection and the greeting, within the connect limit.
  try {
    auto r = c->rules();
    // One deadline covers the TCP connect, the implicit TLS handshake and every greeting read.
    r.deadline = Clock::now() + options.connect_limit;
    if (c->host_.empty()) throw core::Error("No server address");
    c->control_ = FtpStream::connect(c->host_, options.port, r);
    // With implicit TLS the handshake comes first; the greeting already arrives encrypted.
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
    // 331 asks for the password; 230 means the user is already logged in and PASS is skipped.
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
      // command() rather than expect(): a refusal here is ignored, and only failed I/O ends the
      // connect.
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
      // The search starts at consumed, so the lines of this reply already scanned are not searched
      // again.
      auto nl = inbox_.find('\n', consumed);
      if (nl == std::string::npos) {
        if (inbox_.size() > kMaxReplyBytes) throw core::Error("FTP server reply is too long");
        char buf[4096];
        std::size_t n = control_.read_some(buf, sizeof buf, r);
        // A read of zero bytes means the server closed the connection.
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
        // "220 Ready" or a bare "220" ends the reply; "220-" opens a multi-line one.
        if (line.size() == 3 || line[3] != '-') break;
      } else {
        reply.text += "\n" + line;
        // "230-Hi" then "230 OK" yields code 230 and text "230-Hi\n230 OK"; a line with another
        // code stays inside the reply.
        if (line.size() >= 4 && line.compare(0, 3, code) == 0 && line[3] == ' ') break;
        if (line.size() == 3 && line == code) break;
      }
    }
    // Only this reply's lines are removed, so bytes of a later reply stay in inbox_ for the next
    // read.
    inbox_.erase(0, consumed);
    // code always holds three digits here, so stoi cannot fail.
    reply.code = std::stoi(code);
    return reply;
  } catch (const core::Error& e) {
    // Whatever the server says next can no longer be matched to a command.
    lose_step(e.outermost());
    throw;
  }
}

FtpClient::Reply FtpClient::command(const std::string& line, const FtpWaitRules& r) {
  // Checked before writing, so nothing is sent on a session whose replies no longer match its
  // commands.
  ensure_in_step();
  check_line_unquoted(line, "Command contains a line break or NUL byte");
  std::string wire = line + "\r\n";
  try {
    control_.write_all(wire.data(), wire.size(), r);
  } catch (const core::Error& e) {
    // A partial write leaves the server with a command fragment, so the session is marked
    // unusable.
    lose_step(e.outermost());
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

void FtpClient::lose_step(const std::string& why) {
  // Only the first reason is kept; later failures usually follow from it.
  if (!out_of_step_) out_of_step_ = why;
}

void FtpClient::ensure_in_step() const {
  if (interrupt_->fired()) throw core::Error("FTP connection closed");
  if (out_of_step_) throw core::Error("FTP control connection unusable: " + *out_of_step_);
}

}  // namespace transfer
