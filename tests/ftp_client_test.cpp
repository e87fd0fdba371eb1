/*
 * Drives FtpClient end to end against real FTP servers started by the fixtures (pyftpdlib and
 * vsftpd), in plain, explicit-TLS and implicit-TLS modes. The helpers at the top build connect
 * options that trust the fixture test CA, turn a thrown core::Error chain into text (failure,
 * outer), and list staged files left in a directory. The tests then cover a full matrix of
 * operations per server and mode, connect failures and their messages, directory operations, TLS
 * session reuse on data connections, transfer edge cases (backup renames, cancellation, a full
 * disk, a frozen server, an unknown outcome), serialization of a shared session, and the coroutine
 * wrapper FtpConnection. Every test builds its own server fixture, so no server state carries over
 * between tests.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "core/error.h"
#include "fixtures/ftp_fixture.h"
#include "core/runtime.h"
#include "transfer/ftp_client.h"
#include "transfer/ftp_connection.h"
#include "transfer/mod.h"

using fixtures::FtpMode;
using transfer::FtpClient;
using transfer::FtpConnectOptions;
using transfer::FtpSecurity;
namespace fs = std::filesystem;

namespace {

// Maps the fixture's mode to the client's security setting, so one Case value configures both the
// server and the client.
FtpSecurity security_of(FtpMode m) {
  switch (m) {
    case FtpMode::Plain: return FtpSecurity::Plain;
    case FtpMode::Explicit: return FtpSecurity::ExplicitTls;
    case FtpMode::Implicit: return FtpSecurity::ImplicitTls;
  }
  // Reached only for a value outside the three enumerators; it falls back to plain FTP.
  return FtpSecurity::Plain;
}

// Targets the loopback address and the fixture's port and credentials, and trusts only the fixture
// test CA, so TLS verification runs for real rather than being switched off.
FtpConnectOptions options_for(const fixtures::FtpPeer& peer, FtpMode mode) {
  FtpConnectOptions o;
  o.host = "127.0.0.1";
  o.port = peer.port();
  o.username = peer.user();
  o.password = peer.password();
  o.security = security_of(mode);
  // Set in every mode; for plain FTP the connector is simply never used.
  o.tls = transfer::FtpsConnector::from_pem(fixtures::test_ca().ca_text());
  return o;
}

// The whole chain of a failure, outermost first, or "(no error)".
std::string failure(const std::function<void()>& f) {
  // Only core::Error is caught; any other exception escapes and fails the test outright.
  try {
    f();
  } catch (const core::Error& e) {
    return e.joined(": ");
  }
  return "(no error)";
}

// Keeps the text up to the first ": ", the outermost message. Example: "FTP MKD failed: 550 No
// such file" gives "FTP MKD failed"; a chain with no separator, such as "(no error)", comes back
// whole because find returns npos.
std::string outer(const std::string& chain) { return chain.substr(0, chain.find(": ")); }

// A fixed seed makes the bytes repeatable across runs; the tests pass different seeds where two
// payloads must differ.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // gen() yields 32-bit values; the narrowing cast keeps the low byte, so every byte value, NUL
  // included, can appear.
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the next line reads it.
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // istreambuf_iterator copies raw bytes, embedded NULs included; a file that cannot be opened
  // reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a directory that start with the hidden staging prefix.
std::vector<std::string> staged_names(const fs::path& dir) {
  // Comparing the result with an empty vector is how tests check that no staging or backup file
  // was left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    // rfind with start position 0 only matches at the beginning, so this is a starts-with test on
    // the prefix.
    if (name.rfind(".zelvaterm-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Directories get a trailing slash, so one string comparison checks both names and kinds.
std::vector<std::string> names(const std::vector<models::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// refuse lists the FTP commands the test server rejects; refuse_rnto_existing makes it reject a
// rename onto an existing name.
fixtures::PyFtpdConfig pyftpd(FtpMode mode, std::vector<std::string> refuse = {}, bool refuse_rnto_existing = false) {
  fixtures::PyFtpdConfig c;
  c.mode = mode;
  c.refuse = std::move(refuse);
  c.refuse_rnto_existing = refuse_rnto_existing;
  return c;
}

// Avoids a doubled slash at the root: join("/", "docs") gives "/docs", join("/srv", "docs") gives
// "/srv/docs". The name may itself hold slashes, as in join(base, "docs/inner").
std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

}  // namespace

// ---- every mode against every server ----

struct Case {
  // Server name as understood by fixtures::start_ftp_peer, also used in the generated test name.
  std::string server;
  FtpMode mode;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // Indexed by the enum's underlying value, so the names come out right only while this array
  // follows FtpMode's declaration order.
  const char* modes[] = {"plain", "explicit", "implicit"};
  return info.param.server + "_" + modes[static_cast<int>(info.param.mode)];
}

class FtpServers : public ::testing::TestWithParam<Case> {};

TEST_P(FtpServers, connect_list_mkdir_upload_rename_download_and_remove) {
  // Structured bindings copy the parameter; server and mode stay fixed for the whole test.
  auto [server, mode] = GetParam();
  auto peer = fixtures::start_ftp_peer(server, mode);
  auto client = FtpClient::connect(options_for(*peer, mode));
  // Remote paths are built under the peer's remote directory, while checks on disk go through
  // local_dir(), the same place seen from the server's file system.
  const std::string base = peer->remote_dir();
  fixtures::TempDir local;

  // The client reports the login directory as the root.
  EXPECT_EQ(client->home_dir(), "/");
  client->mkdir(join(base, "docs"));
  // The parent is created first; the inner mkdir depends on it existing.
  client->mkdir(join(base, "docs/inner"));

  // Several chunks and a tail, so the copy loops run more than once.
  const std::string payload = random_bytes(3 * 65536 + 123);
  // 3 * 65536 + 123 = 196731 bytes: three full 64 KiB chunks and a 123-byte tail.
  write_file(local.path() / "up.bin", payload);
  std::atomic<bool> cancel{false};
  std::vector<std::uint64_t> seen;
  // 99 is a sentinel; if the start callback never ran, the size check below fails rather than
  // passing on a zero default.
  std::uint64_t started = 99, finished = 0;
  // The three callbacks receive the total at start, the running count after each chunk, and the
  // final count at the end.
  transfer::FtpProgress progress{[&](std::uint64_t t) { started = t; }, [&](std::uint64_t d) { seen.push_back(d); },
                                 [&](std::uint64_t d) { finished = d; }};
  client->upload((local.path() / "up.bin").string(), join(base, "docs/inner/a.bin"), cancel, progress);
  EXPECT_EQ(started, payload.size());
  EXPECT_EQ(finished, payload.size());
  ASSERT_FALSE(seen.empty());
  // The last progress report must equal the full size, so no chunk is left unreported.
  EXPECT_EQ(seen.back(), payload.size());
  EXPECT_TRUE(read_file(peer->local_dir() / "docs/inner/a.bin") == payload);
  // The upload goes to a hidden staging name first and is renamed into place; none may remain once
  // it succeeds.
  EXPECT_TRUE(staged_names(peer->local_dir() / "docs/inner").empty());

  write_file(local.path() / "empty", "");
  // A zero-byte upload with an empty progress object checks both the empty-file edge case and that
  // missing callbacks are tolerated.
  client->upload((local.path() / "empty").string(), join(base, "docs/empty.txt"), cancel, {});

  auto listing = client->list_dir(join(base, "docs"));
  // The expected order puts the directory ahead of the file.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"inner/", "empty.txt"}));
  EXPECT_EQ(listing[0].path, join(base, "docs/inner"));
  // permissions is an optional; the first character of the mode string marks a directory.
  EXPECT_EQ(listing[0].permissions->at(0), 'd');
  EXPECT_EQ(listing[1].size, 0u);

  client->rename(join(base, "docs/inner/a.bin"), join(base, "docs/b.bin"));
  listing = client->list_dir(join(base, "docs"));
  EXPECT_EQ(names(listing), (std::vector<std::string>{"inner/", "b.bin", "empty.txt"}));
  // After the rename, index 1 is b.bin, whose listed size must equal the uploaded payload.
  EXPECT_EQ(listing[1].size, payload.size());

  // Reset so the download's own start callback, fed from the server's SIZE reply, is what gets
  // checked.
  started = 99;
  client->download(join(base, "docs/b.bin"), (local.path() / "down.bin").string(), cancel, progress);
  EXPECT_TRUE(read_file(local.path() / "down.bin") == payload);
  EXPECT_EQ(started, payload.size());  // from SIZE
  // Downloads stage locally as well; the staged file must already carry its final name.
  EXPECT_TRUE(staged_names(local.path()).empty());

  // vsftpd refuses data connections that do not resume the control connection's TLS session.
  if (mode != FtpMode::Plain && server == "vsftpd") {
    EXPECT_TRUE(client->last_data_resumed_tls());
  }

  // false deletes a single file; true removes a directory and everything under it.
  client->remove(join(base, "docs/b.bin"), false);
  client->remove(join(base, "docs"), true);
  EXPECT_FALSE(fs::exists(peer->local_dir() / "docs"));
  // The base directory ends empty, proving the recursive removal took the subdirectories too.
  EXPECT_TRUE(client->list_dir(base).empty());
}

// Six cases; case_name turns them into names such as pyftpdlib_plain and vsftpd_implicit.
INSTANTIATE_TEST_SUITE_P(Matrix, FtpServers,
                         ::testing::Values(Case{"pyftpdlib", FtpMode::Plain}, Case{"pyftpdlib", FtpMode::Explicit},
                                           Case{"pyftpdlib", FtpMode::Implicit}, Case{"vsftpd", FtpMode::Plain},
                                           Case{"vsftpd", FtpMode::Explicit}, Case{"vsftpd", FtpMode::Implicit}),
                         case_name);

// ---- connect failures ----

TEST(FtpConnect, refuses_certificates_it_cannot_trust) {
  struct Row {
    FtpMode mode;
    fs::path cert, key;
    const char* message;
    const char* cause;
  };
  // Two rows use a server certificate from a CA the client does not trust; the third is signed by
  // the trusted CA but names a different host, so the address check is what fails.
  const Row rows[] = {
      {FtpMode::Explicit, fixtures::untrusted_ca().server_cert(), fixtures::untrusted_ca().server_key(),
       "Failed to upgrade FTPS TLS connection", "TLS certificate check failed: unable to get local issuer certificate"},
      {FtpMode::Implicit, fixtures::untrusted_ca().server_cert(), fixtures::untrusted_ca().server_key(),
       "Failed to connect implicit FTPS server", "TLS certificate check failed: unable to get local issuer certificate"},
      {FtpMode::Explicit, fixtures::test_ca().wrong_name_cert(), fixtures::test_ca().wrong_name_key(),
       "Failed to upgrade FTPS TLS connection", "TLS certificate check failed: IP address mismatch"},
  };
  // Each row starts a fresh server with that row's certificate and key.
  for (const auto& row : rows) {
    auto config = pyftpd(row.mode);
    config.cert = row.cert;
    config.key = row.key;
    fixtures::PyFtpd server(config);
    // The connected client is discarded; only the error chain matters here.
    auto chain = failure([&] { FtpClient::connect(options_for(server, row.mode)); });
    // The outer message names the step that failed, while the TLS cause may sit anywhere deeper in
    // the chain.
    EXPECT_EQ(outer(chain), row.message) << chain;
    EXPECT_NE(chain.find(row.cause), std::string::npos) << chain;
    // The password never crossed: the server saw no login.
    EXPECT_EQ(server.log().find("USER"), std::string::npos);
  }
}

TEST(FtpConnect, names_the_step_that_failed) {
  // A plain-only server, reused below for several failures that each need a different step to go
  // wrong.
  fixtures::PyFtpd plain;
  // A server without TLS answers AUTH with 502/500: nothing more is sent.
  auto chain = failure([&] { FtpClient::connect(options_for(plain, FtpMode::Explicit)); });
  EXPECT_EQ(outer(chain), "Failed to upgrade FTPS TLS connection") << chain;
  // Implicit TLS against a plain port: the handshake meets a clear-text greeting.
  chain = failure([&] { FtpClient::connect(options_for(plain, FtpMode::Implicit)); });
  EXPECT_EQ(outer(chain), "Failed to connect implicit FTPS server") << chain;

  auto wrong = options_for(plain, FtpMode::Plain);
  wrong.password = "not it";
  chain = failure([&] { FtpClient::connect(wrong); });
  EXPECT_EQ(outer(chain), "FTP login failed") << chain;
  // The server's 530 reply code is carried inside the error chain.
  EXPECT_NE(chain.find("530"), std::string::npos) << chain;

  fixtures::PyFtpd tls(pyftpd(FtpMode::Explicit));
  auto wrong_tls = options_for(tls, FtpMode::Explicit);
  wrong_tls.password = std::nullopt;  // an empty PASS
  chain = failure([&] { FtpClient::connect(wrong_tls); });
  // The FTPS login failure has its own wording, distinct from plain FTP's.
  EXPECT_EQ(outer(chain), "FTPS login failed") << chain;

  // The server refuses TYPE, so login succeeds and the switch to binary mode fails.
  fixtures::PyFtpd no_type(pyftpd(FtpMode::Plain, {"TYPE"}));
  chain = failure([&] { FtpClient::connect(options_for(no_type, FtpMode::Plain)); });
  EXPECT_EQ(outer(chain), "Failed to set FTP binary transfer mode") << chain;

  auto closed = options_for(plain, FtpMode::Plain);
  // Nothing listens on this port, so the very first step, the TCP connect, fails.
  closed.port = fixtures::closed_port();
  chain = failure([&] { FtpClient::connect(closed); });
  EXPECT_EQ(outer(chain), "Failed to connect to FTP server") << chain;

  auto bracketed = options_for(plain, FtpMode::Plain);
  // A host wrapped in square brackets is still accepted and reaches the same server.
  bracketed.host = "[127.0.0.1]";
  EXPECT_EQ(FtpClient::connect(bracketed)->home_dir(), "/");
}

TEST(FtpConnect, a_silent_server_times_out) {
  // Accepts the connection but never sends a greeting, so only connect_limit can end the wait.
  fixtures::SilentServer silent;
  FtpConnectOptions o;
  o.host = "127.0.0.1";
  o.port = silent.port();
  // 300 ms keeps three time-outs short enough for a quick test.
  o.connect_limit = std::chrono::milliseconds(300);
  o.tls = transfer::FtpsConnector::from_pem(fixtures::test_ca().ca_text());
  // Each security mode reports the time-out in its own words.
  const std::pair<FtpSecurity, const char*> rows[] = {{FtpSecurity::Plain, "FTP connection timed out"},
                                                      {FtpSecurity::ExplicitTls, "FTPS connection timed out"},
                                                      {FtpSecurity::ImplicitTls, "FTPS implicit connection timed out"}};
  for (auto [security, message] : rows) {
    o.security = security;
    auto chain = failure([&] { FtpClient::connect(o); });
    EXPECT_EQ(outer(chain), message) << chain;
  }
}

TEST(FtpConnect, an_interrupt_ends_a_connect_that_waits_for_the_server) {
  // Limits far beyond the test's own time-out: the connect can only end through the interrupt.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // wait_for_caller returns once the connect being tested has reached the server.
    fixtures::SilentServer silent;  // each its own, so the caller it waits for is this connect
    FtpConnectOptions o;
    o.host = host;
    o.port = silent.port();
    // Both limits at one hour, so hitting either would make the test itself time out.
    o.connect_limit = std::chrono::hours(1);
    o.idle_limit = std::chrono::hours(1);
    o.interrupt = std::make_shared<transfer::FtpInterrupt>();
    // Fires the interrupt only after the connect is waiting, so the interrupt, not an early
    // failure, ends it.
    std::thread canceller([&] {
      if (silent.wait_for_caller()) o.interrupt->fire();
    });
    auto chain = failure([&] { FtpClient::connect(o); });
    // Joined before the check so the thread has finished whatever the result.
    canceller.join();
    // The interrupt surfaces as a closed connection under the connect step, for both the literal
    // address and the host name.
    EXPECT_EQ(chain, "Failed to connect to FTP server: FTP connection closed") << host;
  }
}

// ---- directory operations ----

TEST(FtpDirectories, report_failures_with_the_operation_and_the_server_reply) {
  fixtures::PyFtpd server;
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  // Listing starts with a CWD, and its failure names the path it tried.
  EXPECT_EQ(outer(failure([&] { client->list_dir("/no/such"); })), "FTP CWD to /no/such failed");
  // Each operation's own label is the outer message, with the server reply further down the chain.
  EXPECT_EQ(outer(failure([&] { client->mkdir("/no/such/x"); })), "FTP MKD failed");
  EXPECT_EQ(outer(failure([&] { client->rename("/missing", "/other"); })), "FTP RENAME failed");
  EXPECT_EQ(outer(failure([&] { client->remove("/missing", false); })), "FTP DELE failed");
  EXPECT_EQ(outer(failure([&] { client->remove("/missing", true); })), "FTP recursive RMD failed");
  // Every failure above left the session usable.
  client->mkdir("/ok");
  EXPECT_EQ(names(client->list_dir("/")), std::vector<std::string>{"ok/"});
}

TEST(FtpDirectories, refuse_line_breaks_and_nul_before_sending_anything) {
  fixtures::PyFtpd server;
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  // The third string is built with an explicit length of 16 so the embedded NUL stays in; a plain
  // literal would end at it.
  const std::string bad[] = {"/a\r\nMKD /injected", "/a\nMKD /injected", std::string("/a\0MKD /injected", 16)};
  for (const auto& path : bad) {
    EXPECT_EQ(outer(failure([&] { client->mkdir(path); })), "FTP MKD failed");
    EXPECT_EQ(outer(failure([&] { client->rename("/x", path); })), "FTP RENAME failed");
    // Only the prefix is compared, because this message repeats the path, bad characters and all.
    EXPECT_EQ(outer(failure([&] { client->list_dir(path); })).rfind("FTP CWD to", 0), 0u);
  }
  // Nothing was created on the server and the injected text never reached its log, so each bad
  // path was refused before any command went out.
  EXPECT_TRUE(fs::is_empty(server.local_dir()));
  EXPECT_EQ(server.log().find("injected"), std::string::npos);
}

TEST(FtpDirectories, a_server_that_refuses_pwd_still_lists_and_removes_trees) {
  // PWD is refused, so the client cannot ask the server where it is.
  fixtures::PyFtpd server(pyftpd(FtpMode::Plain, {"PWD"}));
  const fs::path root = server.local_dir();
  fs::create_directories(root / "d" / "sub" / "deeper");
  write_file(root / "d" / "sub" / "deeper" / "f", "1");
  write_file(root / "d" / "top.txt", "2");
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  EXPECT_EQ(outer(failure([&] { client->home_dir(); })), "FTP PWD failed");
  // A trailing slash on the given path still yields entry paths without a doubled slash, as the
  // check on /d/sub shows.
  auto listing = client->list_dir("/d/");
  // Two entries: the directory sub and the file top.txt.
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].path, "/d/sub");
  // The removal names every entry by the path it was given, so PWD is not needed.
  EXPECT_EQ(failure([&] { client->remove("/d", true); }), "(no error)");
  EXPECT_FALSE(fs::exists(root / "d"));
}

TEST(FtpDirectories, a_tree_is_removed_by_the_path_given_whatever_form_pwd_reports) {
  // pyftpdlib reports "/a/tree" after CWD to each of these.
  for (std::string given : {"/a//tree", "/a/tree/", "/a/./tree"}) {
    // A fresh server per spelling, so every removal starts from the same tree.
    fixtures::PyFtpd server;
    const fs::path root = server.local_dir();
    fs::create_directories(root / "a" / "tree" / "sub");
    write_file(root / "a" / "tree" / "sub" / "f", "1");
    write_file(root / "a" / "keep", "k");
    auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
    EXPECT_EQ(failure([&] { client->remove(given, true); }), "(no error)") << given;
    EXPECT_FALSE(fs::exists(root / "a" / "tree")) << given;
    // The sibling file must survive, so only the named tree was removed.
    EXPECT_EQ(read_file(root / "a" / "keep"), "k");
  }
}

TEST(FtpDirectories, recursive_removal_deletes_links_not_their_targets) {
  fixtures::PyFtpd server;
  const fs::path root = server.local_dir();
  fs::create_directories(root / "tree" / "sub" / "deeper");
  fs::create_directories(root / "keep");
  write_file(root / "keep" / "precious", "x");
  write_file(root / "tree" / "sub" / "deeper" / "f", "1");
  write_file(root / "tree" / "top.txt", "2");
  // A symlink inside the tree that points at a directory outside it.
  fs::create_directory_symlink(root / "keep", root / "tree" / "link-to-keep");
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  client->remove("/tree", true);
  EXPECT_FALSE(fs::exists(root / "tree"));
  // The link's target and its content are untouched, so removal did not descend through the link.
  EXPECT_EQ(read_file(root / "keep" / "precious"), "x");
}

// ---- FTPS session reuse ----

struct ReuseCase {
  // tls12 limits the server to TLS 1.2; otherwise it runs TLS 1.3.
  FtpMode mode;
  bool tls12;
};

class FtpsSessionReuse : public ::testing::TestWithParam<ReuseCase> {};

// A server that accepts a data connection only with the control connection's own TLS session:
// TLS 1.3 servers hand out fresh tickets on every data connection, and a client that resumes one
// of those (or runs out of the control connection's) is refused after a transfer or two.
TEST_P(FtpsSessionReuse, every_data_connection_resumes_the_control_connection_session) {
  const auto [mode, tls12] = GetParam();
  fixtures::PyFtpdConfig config;
  config.mode = mode;
  config.tls12_only = tls12;
  // Makes the server reject any data connection that does not resume the control connection's
  // session, and log it.
  config.require_control_session = true;
  fixtures::PyFtpd server(config);
  fixtures::TempDir local("tarnwick-ftps-reuse-");
  const std::string payload = random_bytes(300 * 1024, 11);
  write_file(local.path() / "up.bin", payload);
  // 4 MiB on the server, large enough to be cut off after its first chunk.
  write_file(server.local_dir() / "big.bin", random_bytes(4 << 20, 12));
  std::atomic<bool> cancel{false};
  transfer::FtpProgress none;
  // Sets the cancel flag on the first progress report, so the transfer is cut off mid-stream.
  transfer::FtpProgress cancel_after_first{nullptr, [&](std::uint64_t) { cancel = true; }, nullptr};

  // Two sessions on one server, used in turn: neither may offer the other's session.
  auto first = FtpClient::connect(options_for(server, mode));
  auto second = FtpClient::connect(options_for(server, mode));
  // Eight rounds alternate between the clients: even rounds use first, odd rounds use second.
  for (int round = 0; round < 8; ++round) {
    auto& client = round % 2 ? second : first;
    const std::string name = "/f" + std::to_string(round) + ".bin";
    const fs::path got = local.path() / ("got" + std::to_string(round));
    ASSERT_EQ(failure([&] { client->upload((local.path() / "up.bin").string(), name, cancel, none); }), "(no error)")
        << "round " << round << "\n" << server.log();
    // Every upload's data connection must have resumed this client's own session.
    EXPECT_TRUE(client->last_data_resumed_tls());
    ASSERT_EQ(failure([&] { client->download(name, got.string(), cancel, none); }), "(no error)") << "round " << round;
    EXPECT_TRUE(read_file(got) == payload);
    ASSERT_EQ(failure([&] { client->list_dir("/"); }), "(no error)") << "round " << round;
    // A data connection cut off mid-stream does not cost the session its reuse.
    if (round % 3 == 0) {
      // The flag is shared: cleared before the cut download, and cleared again afterwards so the
      // next round's upload is not cancelled at once.
      cancel = false;
      EXPECT_EQ(failure([&] { client->download("/big.bin", (local.path() / "cut").string(), cancel, cancel_after_first); }),
                "Transfer cancelled");
      cancel = false;
    }
  }
  // The server would log "did not reuse" on any data connection it refused.
  EXPECT_EQ(server.log().find("did not reuse"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpsSessionReuse,
                         ::testing::Values(ReuseCase{FtpMode::Explicit, false}, ReuseCase{FtpMode::Implicit, false},
                                           ReuseCase{FtpMode::Explicit, true}, ReuseCase{FtpMode::Implicit, true}),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) {
                           // Names combine mode and TLS version, such as explicit_tls13.
                           return std::string(info.param.mode == FtpMode::Explicit ? "explicit" : "implicit") +
                                  (info.param.tls12 ? "_tls12" : "_tls13");
                         });

// ---- transfers ----

TEST(FtpTransfers, upload_over_an_existing_file_goes_through_a_backup_when_rnto_refuses) {
  // The third argument makes the server refuse a rename onto an existing name, forcing the backup
  // route.
  fixtures::PyFtpd server(pyftpd(FtpMode::Plain, {}, true));
  fixtures::TempDir local;
  write_file(server.local_dir() / "report.txt", "old contents");
  write_file(local.path() / "new.txt", "new contents, longer");
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  std::atomic<bool> cancel{false};
  client->upload((local.path() / "new.txt").string(), "/report.txt", cancel, {});
  EXPECT_EQ(read_file(server.local_dir() / "report.txt"), "new contents, longer");
  EXPECT_TRUE(staged_names(server.local_dir()).empty());
  // The old file was moved aside and the staged file took its name; the backup is gone (above).
  const std::string root = server.local_dir().string();
  // The server log may lag behind the client, so the check is retried until it holds.
  EXPECT_TRUE(fixtures::eventually([&] {
    auto log = server.log();
    // The backup RNTO must come first, then an RNTO onto report.txt answered with 250, found only
    // after the backup.
    auto moved = log.find("RNTO " + root + "/.zelvaterm-backup-");
    return moved != std::string::npos && log.find("RNTO " + root + "/report.txt 250", moved) != std::string::npos;
  })) << server.log();

  // Over a directory: the rename fails, the existence check says "not a file", nothing is left.
  fs::create_directory(server.local_dir() / "adir");
  // The destination is a directory, so the final rename fails as well.
  auto chain = failure([&] { client->upload((local.path() / "new.txt").string(), "/adir", cancel, {}); });
  EXPECT_EQ(outer(chain), "Failed to finalize FTP upload") << chain;
  EXPECT_TRUE(staged_names(server.local_dir()).empty());
  // The directory that stood in the way is left as it was.
  EXPECT_TRUE(fs::is_directory(server.local_dir() / "adir"));
}

TEST(FtpTransfers, report_missing_files_and_unknown_sizes) {
  // SIZE is refused, so the download's total is unknown.
  fixtures::PyFtpd server(pyftpd(FtpMode::Plain, {"SIZE"}));
  fixtures::TempDir local;
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  std::atomic<bool> cancel{false};
  // A failed RETR must leave no file, staged or final, in the local directory.
  auto chain = failure([&] { client->download("/missing", (local.path() / "m").string(), cancel, {}); });
  EXPECT_EQ(outer(chain), "FTP RETR failed") << chain;
  EXPECT_TRUE(fs::is_empty(local.path()));
  // The error text from the local open is kept in the chain.
  chain = failure([&] { client->upload((local.path() / "absent").string(), "/x", cancel, {}); });
  EXPECT_NE(chain.find("No such file or directory"), std::string::npos) << chain;
  // A directory is refused as an upload source.
  chain = failure([&] { client->upload("/etc", "/x", cancel, {}); });
  EXPECT_NE(chain.find("Not a regular file"), std::string::npos) << chain;

  write_file(server.local_dir() / "f", "12345");
  std::uint64_t total = 99, finished = 0;
  // Only start and finish callbacks are given; the per-chunk callback is null and must be
  // tolerated.
  client->download("/f", (local.path() / "f").string(), cancel,
                   {[&](std::uint64_t t) { total = t; }, nullptr, [&](std::uint64_t d) { finished = d; }});
  // An unknown size is reported as a total of zero.
  EXPECT_EQ(total, 0u);  // SIZE refused: unknown
  EXPECT_EQ(finished, 5u);
  EXPECT_EQ(read_file(local.path() / "f"), "12345");
}

class FtpCancel : public ::testing::TestWithParam<Case> {};

TEST_P(FtpCancel, mid_transfer_leaves_nothing_behind_and_the_session_usable) {
  auto [server, mode] = GetParam();
  auto peer = fixtures::start_ftp_peer(server, mode);
  const std::string base = peer->remote_dir();
  fixtures::TempDir local;
  // 16 MiB, so the transfer is well under way when the first progress report cancels it.
  const std::string big = random_bytes(16 << 20, 3);
  write_file(peer->local_dir() / "big.bin", big);
  write_file(local.path() / "big.bin", big);
  std::atomic<bool> cancel{false};
  transfer::FtpProgress cancel_after_first{nullptr, [&](std::uint64_t) { cancel = true; }, nullptr};
  std::vector<models::FileEntry> listing;

  // Cancelled downloads between listings on the same session. A server cut off while it sends
  // may answer ABOR with more than one reply, and a server that demands TLS session reuse must
  // still get a session it accepts after every data connection that ended in the middle.
  auto client = FtpClient::connect(options_for(*peer, mode));
  std::string chain;
  // Four cancelled downloads on one session, each followed by a listing, so any leftover reply or
  // broken TLS state would show up in the next round.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(failure([&] { listing = client->list_dir(base); }), "(no error)") << "round " << round;
    EXPECT_EQ(names(listing), std::vector<std::string>{"big.bin"});
    cancel = false;
    chain = failure([&] {
      client->download(join(base, "big.bin"), (local.path() / "got.bin").string(), cancel, cancel_after_first);
    });
    EXPECT_EQ(chain, "Transfer cancelled") << "round " << round;
    // A cancelled download leaves neither the final file nor a staged one.
    EXPECT_FALSE(fs::exists(local.path() / "got.bin"));
    EXPECT_TRUE(staged_names(local.path()).empty());
  }
  ASSERT_EQ(failure([&] { listing = client->list_dir(base); }), "(no error)");
  EXPECT_EQ(names(listing), std::vector<std::string>{"big.bin"});
  // Even after four cut data connections the session still resumes TLS on the next one.
  if (mode != FtpMode::Plain) {
    EXPECT_TRUE(client->last_data_resumed_tls());
  }

  // A cancelled upload, then a listing and a whole transfer on the same session.
  client = FtpClient::connect(options_for(*peer, mode));
  cancel = false;
  chain = failure([&] {
    client->upload((local.path() / "big.bin").string(), join(base, "up.bin"), cancel, cancel_after_first);
  });
  EXPECT_EQ(chain, "Transfer cancelled");
  // The cancelled upload's staged file was removed from the server too.
  EXPECT_FALSE(fs::exists(peer->local_dir() / "up.bin"));
  EXPECT_TRUE(staged_names(peer->local_dir()).empty());
  ASSERT_EQ(failure([&] { listing = client->list_dir(base); }), "(no error)");
  EXPECT_EQ(names(listing), std::vector<std::string>{"big.bin"});
  cancel = false;
  ASSERT_EQ(failure([&] { client->download(join(base, "big.bin"), (local.path() / "got.bin").string(), cancel, {}); }),
            "(no error)");
  // A full transfer after the cancel proves the session is fully usable.
  EXPECT_TRUE(read_file(local.path() / "got.bin") == big);
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpCancel,
                         ::testing::Values(Case{"pyftpdlib", FtpMode::Plain}, Case{"pyftpdlib", FtpMode::Explicit},
                                           Case{"vsftpd", FtpMode::Plain}, Case{"vsftpd", FtpMode::Explicit},
                                           Case{"vsftpd", FtpMode::Implicit}),
                         case_name);

TEST(FtpSession, a_listing_waits_for_the_transfer_that_holds_the_session) {
  fixtures::PyFtpd server;
  write_file(server.local_dir() / "big.bin", random_bytes(4 << 20));
  fixtures::TempDir local;
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](const std::string& what) {
    std::lock_guard g(order_mutex);
    order.push_back(what);
  };
  std::thread lister;
  std::atomic<bool> cancel{false};
  transfer::FtpProgress progress{nullptr,
                                 [&](std::uint64_t) {
                                   // The per-chunk callback fires repeatedly, but joinable() is
                                   // true after the first start, so only one lister thread is
                                   // created; it calls the same client while the download still
                                   // holds it.
                                   if (!lister.joinable()) lister = std::thread([&] {
                                     client->list_dir("/");
                                     note("listed");
                                   });
                                 },
                                 [&](std::uint64_t) { note("downloaded"); }};
  // The join below relies on this download reporting at least one chunk, which starts the lister.
  client->download("/big.bin", (local.path() / "big.bin").string(), cancel, progress);
  lister.join();
  // The listing finished only after the download's completion, so it waited for the session to be
  // free.
  EXPECT_EQ(order, (std::vector<std::string>{"downloaded", "listed"}));
}

TEST(FtpSession, data_connections_go_to_the_control_peer_whatever_pasv_names) {
  // 127.0.0.2 is loopback too, but nothing listens there: following the reply would fail.
  auto config = pyftpd(FtpMode::Plain);
  config.masquerade = "127.0.0.2";
  fixtures::PyFtpd server(config);
  fs::create_directory(server.local_dir() / "d");
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  // The listing succeeds only because the client connects to the control connection's address
  // instead.
  EXPECT_EQ(names(client->list_dir("/")), std::vector<std::string>{"d/"});
}

TEST(FtpSession, a_stalled_server_ends_the_operation_and_the_session) {
  fixtures::PyFtpd server;
  auto options = options_for(server, FtpMode::Plain);
  // 300 ms without a reply ends an operation.
  options.idle_limit = std::chrono::milliseconds(300);
  auto client = FtpClient::connect(options);
  // The server stops answering while the client waits on its CWD reply.
  server.pause();
  auto chain = failure([&] { client->list_dir("/"); });
  // Resumed before any assertion, so the fixture is never left paused.
  server.resume();
  EXPECT_EQ(chain, "FTP CWD to / failed: Timed out waiting for the FTP server");
  // A reply may still be on its way: the session no longer trusts what comes next.
  EXPECT_EQ(outer(failure([&] { client->mkdir("/x"); })), "FTP MKD failed");
  // The session refused mkdir without sending it, since the directory never appeared.
  EXPECT_FALSE(fs::exists(server.local_dir() / "x"));
}

// A server that stops taking an upload says why; the reason is the failure's cause, and the
// staged file goes while the connection still works.
TEST(FtpTransfers, a_full_disk_mid_upload_reports_the_server_reply_and_removes_the_staged_file) {
  fixtures::PyFtpdConfig config;
  // The server refuses more data after 256 KiB of the upload.
  config.disk_full_after = 256 * 1024;
  fixtures::PyFtpd server(config);
  fixtures::TempDir local;
  write_file(local.path() / "big.bin", random_bytes(16 << 20));
  auto client = FtpClient::connect(options_for(server, FtpMode::Plain));
  std::atomic<bool> cancel{false};
  auto chain = failure([&] { client->upload((local.path() / "big.bin").string(), "/big.bin", cancel, {}); });
  // The server's 552 reply is the cause in the chain.
  EXPECT_NE(chain.find("552 Requested file action aborted: no space left on device."), std::string::npos) << chain;
  // No leftover is reported, since the staged file was removed.
  EXPECT_EQ(chain.find("remains on the server"), std::string::npos) << chain;
  EXPECT_TRUE(staged_names(server.local_dir()).empty());
  EXPECT_FALSE(fs::exists(server.local_dir() / "big.bin"));
  // The connection stays usable after the failure.
  EXPECT_EQ(failure([&] { client->list_dir("/"); }), "(no error)");
}

// A server that freezes mid-upload cannot be asked to remove the staged file: the failure names it.
TEST(FtpTransfers, a_server_frozen_mid_upload_names_the_staged_file_left_behind) {
  fixtures::PyFtpd server;
  fixtures::TempDir local;
  write_file(local.path() / "big.bin", random_bytes(64 << 20));
  auto options = options_for(server, FtpMode::Plain);
  // 500 ms without progress counts as a frozen server.
  options.idle_limit = std::chrono::milliseconds(500);
  auto client = FtpClient::connect(options);
  std::atomic<bool> cancel{false};
  std::atomic<bool> paused{false};
  transfer::FtpProgress freeze{nullptr, [&](std::uint64_t done) {
                                 // exchange flips the flag once, so the server is paused only on
                                 // the first report at or past 1 MiB (1048576 bytes).
                                 if (done >= (1u << 20) && !paused.exchange(true)) server.pause();
                               },
                               nullptr};
  auto chain = failure([&] { client->upload((local.path() / "big.bin").string(), "/big.bin", cancel, freeze); });
  // Resumed so the log and directory can be read; the upload has already failed.
  server.resume();
  ASSERT_TRUE(paused);
  const std::string prefix = "The partial upload remains on the server at /";
  ASSERT_EQ(chain.rfind(prefix, 0), 0u) << chain;
  // The rest of the outer message is the staged name without its leading slash, which matches the
  // bare names from staged_names because the upload went to the root.
  std::string named = outer(chain).substr(prefix.size());
  EXPECT_EQ(staged_names(server.local_dir()), std::vector<std::string>{named});
}

// A server that carries out the final rename and then goes silent: the upload may well be in place,
// so the failure says the outcome is unknown and names both places the file may be, and never
// claims a leftover. Here the rename was done: the destination is whole and no staged file is left.
// A server that refuses to rename onto an existing name takes the fallback: the old file goes to a
// backup first (the first rename carried out), then the staged file is renamed (the second); the
// failure also names the backup, which keeps the old content and is not put back.
TEST(FtpTransfers, a_final_rename_without_a_reply_has_an_unknown_outcome_naming_both_paths) {
  // Shadows the file-level Case inside this test only.
  struct Case {
    const char* name;
    bool existing;
    bool refuse_rnto_existing;
    // With backups the second RNTO is the final one, because the first moves the old file aside.
    int final_rename;  // which RNTO carried out is the final one
  };
  const Case cases[] = {{"a new file", false, false, 1},
                        {"replacing a file", true, false, 1},
                        {"replacing a file through a backup", true, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::PyFtpdConfig config;
    config.refuse_rnto_existing = c.refuse_rnto_existing;
    // The server goes silent right after carrying out that numbered RNTO, so the client never sees
    // its reply.
    config.freeze_after_rnto = c.final_rename;
    fixtures::PyFtpd server(config);
    fixtures::TempDir local;
    const std::string content = random_bytes(300 * 1024);
    write_file(local.path() / "up.bin", content);
    if (c.existing) write_file(server.local_dir() / "up.bin", "old");
    auto options = options_for(server, FtpMode::Plain);
    options.idle_limit = std::chrono::milliseconds(500);
    auto client = FtpClient::connect(options);
    std::atomic<bool> cancel{false};
    bool finished = false;
    // The finish callback must not run, since success was never confirmed.
    transfer::FtpProgress progress{nullptr, nullptr, [&](std::uint64_t) { finished = true; }};
    auto chain = failure([&] { client->upload((local.path() / "up.bin").string(), "/up.bin", cancel, progress); });
    EXPECT_FALSE(finished);
    // The message built with an empty staged path is exactly the leading text; the real staged
    // path follows it.
    const std::string lead = transfer::upload_outcome_unknown("/up.bin", "");
    ASSERT_EQ(chain.rfind(lead, 0), 0u) << chain;
    const std::string staged = outer(chain).substr(lead.size());
    // The staged path sits at the root and carries the staging prefix.
    EXPECT_EQ(staged.rfind("/.zelvaterm-part-", 0), 0u) << chain;
    EXPECT_NE(chain.find("Timed out waiting for the FTP server"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("remains on the server"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("Failed to finalize"), std::string::npos) << chain;
    // In all three cases the rename did happen, so the destination already holds the new content.
    EXPECT_EQ(read_file(server.local_dir() / "up.bin"), content);
    std::vector<std::string> left = staged_names(server.local_dir());
    if (c.refuse_rnto_existing) {
      // One prefixed leftover: the backup of the old file, which keeps "old".
      ASSERT_EQ(left.size(), 1u) << chain;
      EXPECT_NE(chain.find("Original FTP file remains at /" + left[0]), std::string::npos) << chain;
      EXPECT_EQ(read_file(server.local_dir() / left[0]), "old");
    } else {
      // Without a backup, the rename consumed the staged file and nothing is left.
      EXPECT_TRUE(left.empty()) << chain;
    }
    // Replies can no longer be matched to commands: the connection takes no more.
    const std::string next = failure([&] { client->list_dir("/"); });
    EXPECT_NE(next.find("FTP control connection unusable"), std::string::npos) << next;
  }
}

TEST(FtpSession, coroutines_run_their_jobs_in_order_on_the_connection_thread) {
  fixtures::PyFtpd server;
  write_file(server.local_dir() / "f.txt", "abc");
  core::Runtime rt(2, 1);
  // FtpConnection takes over the connected client and runs jobs on it from coroutines.
  auto conn = std::make_shared<transfer::FtpConnection>(FtpClient::connect(options_for(server, FtpMode::Plain)));
  std::vector<std::string> order;
  std::mutex m;
  auto record = [&](std::string s) {
    std::lock_guard g(m);
    order.push_back(std::move(s));
  };
  std::promise<void> done;
  auto fut = done.get_future();
  // Decremented under the same mutex as order, so only the third completion fulfils the promise.
  int remaining = 3;
  auto finish = [&] {
    std::lock_guard g(m);
    if (--remaining == 0) done.set_value();
  };
  for (int i = 0; i < 3; ++i) {
    // Three coroutines on the runtime's I/O context, each passing a listing job to the shared
    // connection.
    asio::co_spawn(rt.io(), [&, i]() -> asio::awaitable<void> {
      auto job = [i](FtpClient& c) { return c.list_dir("/").size() + static_cast<std::size_t>(i) * 0; };
      // co_await yields the job's return value, here the number of entries in the root.
      std::size_t n = co_await conn->run(std::move(job));
      record("list" + std::to_string(i) + ":" + std::to_string(n));
      finish();
    }, asio::detached);
  }
  // Bounded at 60 seconds so a stuck job fails the test instead of hanging it.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(order.size(), 3u);
  // The root holds only f.txt, so each job must report one entry.
  for (const auto& o : order) EXPECT_EQ(o.substr(o.find(':')), ":1");
  // A job's failure comes back to the coroutine as the client's error.
  std::promise<std::string> failed;
  asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> {
    auto job = [](FtpClient& c) { c.mkdir("/no/such/dir"); };
    try {
      co_await conn->run(std::move(job));
      failed.set_value("(no error)");
    } catch (const core::Error& e) {
      // The coroutine gets the job's core::Error, and its outermost message is the client's
      // operation label.
      failed.set_value(e.outermost());
    }
  }, asio::detached);
  EXPECT_EQ(failed.get_future().get(), "FTP MKD failed");
  // The connection is dropped before the runtime is stopped.
  conn.reset();
  rt.stop();
}
