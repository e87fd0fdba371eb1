#include "transfer/ftp_client.h"

#include <optional>
#include <string>

#include "core/error.h"
#include "transfer/ftp_client_internal.h"

namespace transfer {
namespace {

using ftp_detail::is_cancelled;
using ftp_detail::kCancelled;

constexpr int kMaxRepliesAfterAbort = 8;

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

}  // namespace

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
    lose_step("no reply to NOOP after ABOR");
  } catch (const core::Error& e) {
    lose_step(e.outermost());
  }
  return std::nullopt;
}

}  // namespace transfer
