// The update check and the installer download: pure tables (versions, manifest mapping, file
// names), then both commands against an in-process TLS server with a CA made at suite start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <openssl/sha.h>

#include "core/error.h"
#include "fixtures/tls_server.h"
#include "net/http_message.h"
#include "support/dispatch_harness.h"
#include "updater/deadline.h"
#include "updater/installer_download.h"
#include "updater/update_check.h"
#include "updater/update_state.h"

namespace {

using fixtures::TestCa;
using fixtures::TestConnection;
using fixtures::TestServer;
namespace fs = std::filesystem;

// Copies the characters of a string view into a byte buffer, so literal manifest text can be fed
// to `parse_manifest`.
net::Bytes bytes(std::string_view s) { return net::Bytes(s.begin(), s.end()); }

// Computes the expected digest of a served body: it hashes the whole string with OpenSSL's
// one-shot SHA-256 and then hex-encodes the 32-byte result.
std::string sha256_hex(const std::string& data) {
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), md);
  return net::hex_encode(md);
}

// Each row asks whether `candidate` is newer than `current`. Leading blanks and any run of `v`/`V`
// are stripped. Components compare as numbers, so 1.10.0 beats 1.2.0. A release outranks its own
// pre-release, and a `+build` suffix adds nothing. Malformed inputs are never newer: empty text,
// letters, empty or negative components, a leading `+`, more than three components, or a component
// past 2^64-1.
TEST(UpdateVersions, compare_as_the_table_says) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.0", "v1.0.1", true},   {"1.0.0", "V2", true},           {"1.0.0", "1.0", false},
      {"1.0.0", "1.0.0.9", false}, {"1.0.0", "1.0.1-beta", true},   {"1.0.0", "1.0.0-beta", false},
      {"1.0.0-rc1", "1.0.0", true}, {"1.0.0", "1.0.0+5", false},    {"1.0.0", "abc", false},
      {"1.0.0", "1..2", false},    {"1.0.0", "", false},            {"1.0.0", "+2.0.0", false},
      {"1.0.0", "1.-1", false},    {"1.0.0", "18446744073709551616", false},
      {"1.0.0", " vV1.10.0 ", true}, {"1.2.0", "1.10.0", true},
  };
  for (const auto& c : cases) {
    // The trailing `|` marks where the candidate ends, so blanks at the end of a row such as "
    // vV1.10.0 " are visible in a failure trace.
    SCOPED_TRACE(std::string(c.current) + " -> " + c.candidate + "|");
    EXPECT_EQ(updater::is_newer_version(c.current, c.candidate), c.newer);
  }
  // Shows the same cleaning on its own: outer blanks go, then both prefix letters, leaving the
  // bare number.
  EXPECT_EQ(updater::clean_version("  vV1.0.1 "), "1.0.1");
}

// Maps a parsed manifest to the check result for one platform key. The running version is expected
// to read 1.0.0, so 1.2.0 counts as an update. The unknown field `extra` is accepted without
// error.
TEST(UpdateManifest, maps_to_the_check_result) {
  // The digest is upper case and wrapped in blanks inside the JSON. The mapping must trim it and
  // fold it to lower case to give 64 `a` characters.
  const std::string digest(64, 'A');
  auto manifest = updater::parse_manifest(bytes(R"({"version":"v1.2.0","pubDate":"2026-01-01","notes":"n",
      "mandatory":true,"homepage":"https://example.com/r","extra":1,
      "platforms":{"linux-x86_64":{"url":"  https://example.com/a.deb  ","sha256":" )" + digest + R"( "},
                   "linux-aarch64":{"url":"https://example.com/b.deb","sha256":null}}})"));
  // Selects the x86_64 entry, whose URL also carries blanks that must be trimmed away.
  auto r = updater::map_manifest(manifest, "https://u.example/latest.json", "linux-x86_64");
  EXPECT_TRUE(r.has_update);
  EXPECT_EQ(r.current_version, "1.0.0");
  EXPECT_EQ(r.latest_version, "1.2.0");
  EXPECT_EQ(r.pub_date, "2026-01-01");
  EXPECT_TRUE(r.mandatory);
  EXPECT_EQ(r.download_url, "https://example.com/a.deb");
  EXPECT_EQ(r.sha256, std::string(64, 'a'));
  EXPECT_EQ(r.homepage, "https://example.com/r");
  EXPECT_EQ(r.platform_key, "linux-x86_64");
  EXPECT_EQ(r.manifest_url, "https://u.example/latest.json");
  // A JSON null digest maps to no digest rather than to an error.
  EXPECT_EQ(updater::map_manifest(manifest, "u", "linux-aarch64").sha256, std::nullopt);
  // A platform missing from the table gives no download URL. The result still reports an update,
  // because that depends only on the version.
  auto other = updater::map_manifest(manifest, "u", "linux-riscv64");
  EXPECT_EQ(other.download_url, std::nullopt);
  EXPECT_TRUE(other.has_update);

  // Addresses, digests and homepages that are not usable give none.
  struct Asset {
    const char* url;
    const char* sha;
    bool url_kept;
    bool sha_kept;
  };
  // Rows test the URL and the digest separately. Only https with a host is kept: plain http, a
  // bare scheme and empty text are dropped. A digest must be exactly 64 hex characters: 63, 65, or
  // 64 with a trailing `g` are dropped.
  const Asset assets[] = {
      {"http://example.com/a", "", false, true},
      {"https://", "", false, true},
      {"", "", false, true},
      {"https://x", "63", true, false},
      {"https://x", "65", true, false},
      {"https://x", "nonhex", true, false},
  };
  for (const auto& a : assets) {
    // Rows with an empty `sha` get 64 `b` characters, a valid digest, so only their URL decides
    // the outcome.
    std::string sha = std::string(a.sha) == "63"   ? std::string(63, 'a')
                      : std::string(a.sha) == "65" ? std::string(65, 'a')
                      : std::string(a.sha) == "nonhex" ? std::string(63, 'a') + "g"
                                                       : std::string(64, 'b');
    models::UpdateManifest m;
    // The version equals the current one, so `has_update` must be false in every row.
    m.version = "1.0.0";
    m.platforms["linux-x86_64"] = {a.url, sha};
    m.homepage = " https://example.com";
    auto res = updater::map_manifest(m, "u", "linux-x86_64");
    EXPECT_EQ(res.download_url.has_value(), a.url_kept) << a.url;
    EXPECT_EQ(res.sha256.has_value(), a.sha_kept) << a.sha;
    EXPECT_FALSE(res.homepage);  // a leading blank is not trimmed away
    EXPECT_FALSE(res.has_update);
  }
}

// Returns the joined error text, or a sentinel when parsing succeeds. The `rfind(prefix, 0) == 0`
// checks that follow test only the start of the message.
TEST(UpdateManifest, reading_errors) {
  auto error = [](std::string_view text) {
    try {
      updater::parse_manifest(bytes(text));
    } catch (const core::Error& e) {
      return e.joined(": ");
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error("{}").rfind("Invalid update manifest JSON: missing field `version`", 0), 0u) << error("{}");
  // A repeated top-level key is rejected. Contrast the platforms map below, where a repeated key
  // silently keeps the last value.
  EXPECT_EQ(error(R"({"version":"1","version":"2"})"), "Invalid update manifest JSON: duplicate field `version`");
  EXPECT_EQ(error(R"({"version":"1","mandatory":null})").rfind("Invalid update manifest JSON: invalid type: null", 0),
            0u);
  EXPECT_NE(error(R"({"version":"1","platforms":{"linux-x86_64":{"sha256":null}}})").find("missing field `url`"),
            std::string::npos);
  EXPECT_EQ(error("not json").rfind("Invalid update manifest JSON: ", 0), 0u);
  // A null `pubDate` is accepted. An absent `mandatory` defaults to false and absent `notes` to
  // empty. The second `"k"` entry overrides the first.
  auto m = updater::parse_manifest(bytes(R"({"version":"1","pubDate":null,
      "platforms":{"k":{"url":"https://a"},"k":{"url":"https://b"}}})"));
  EXPECT_FALSE(m.mandatory);
  EXPECT_EQ(m.notes, "");
  EXPECT_EQ(m.platforms.at("k").url, "https://b");
}

// The file name is taken from the last path segment after the query is cut at `?`, even when the
// query holds a slash. `%` and `#` are removed but their following text stays. An empty segment, a
// dot-file or `..` falls back to a fixed default name. Text with no slash is taken whole.
TEST(InstallerNames, come_from_the_last_path_component) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x/dl/Tool-1.2.deb?sig=abc/def", "Tool-1.2.deb"},
      {"https://x/dl/", "Ruvex-update.deb"},
      {"https://x/dl/.hidden", "Ruvex-update.deb"},
      {"https://x/dl/my%20tool.deb", "my20tool.deb"},
      {"https://x/dl/a.deb#frag", "a.debfrag"},
      {"https://x/dl/../..", "Ruvex-update.deb"},
      {"nothing", "nothing"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(updater::safe_filename_from_url(url), name) << url;
}

// The deadline race on the runtime's several threads, decided at once: the operation ends at once
// (or after one turn) and the time limit is zero, so both branches finish together. Whichever
// wins, the losing branch is cancelled while the waiting coroutine resumes; nothing the race
// freed may still be in use (AddressSanitizer reports the timer read after it was freed
// otherwise), and the result is the value or the time-out.
TEST(UpdateDeadline, a_race_decided_at_once_on_many_threads_frees_nothing_still_in_use) {
  // The work guard keeps `run()` alive between rounds. Four threads let the timer's and the
  // operation's completions land on different threads at once.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  int values = 0;
  int timeouts = 0;
  // Two thousand rounds give the race many chances to interleave. On odd rounds the operation
  // posts once before returning, so it finishes one executor turn later instead of inline.
  for (int round = 0; round < 2000; ++round) {
    auto operation = [](bool one_turn) -> asio::awaitable<std::string> {
      if (one_turn) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return "done";
    };
    auto racing = [](asio::awaitable<std::string> op) -> asio::awaitable<std::string> {
      // A zero limit lets the deadline expire as soon as its timer is armed, so both branches are
      // ready at nearly the same moment.
      co_return co_await updater::within(std::chrono::milliseconds(0), std::move(op), "Timed out racing");
    };
    // The future lets this thread block on each round. `get()` either yields "done" or rethrows
    // the time-out error.
    auto result = asio::co_spawn(io, racing(operation(round % 2 == 1)), asio::use_future);
    try {
      EXPECT_EQ(result.get(), "done");
      ++values;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.joined(": "), "Timed out racing: deadline has elapsed");
      ++timeouts;
    }
  }
  // Dropping the guard lets every `run()` return once its work is drained. The threads are joined
  // before the totals are checked.
  guard.reset();
  for (auto& t : threads) t.join();
  // Every round must end in exactly one of the two outcomes; a lost or doubled completion changes
  // the sum.
  EXPECT_EQ(values + timeouts, 2000);
}

// `vet_download` trims the requested URL and requires it to equal the offered one. With no
// expected digest it returns the offered digest. A given digest must match it ignoring case. It
// refuses when there is no offer, when the URL differs, when the digests differ, or when the offer
// has no digest.
TEST(UpdateOffers, download_only_what_the_last_check_offered_with_its_digest) {
  const std::string d(64, 'c');
  updater::OfferedInstaller offer{"https://x/a.deb", d};
  auto error = [](auto fn) {
    try {
      fn();
    } catch (const core::Error& e) {
      return e.joined(": ");
    }
    return std::string();
  };
  EXPECT_EQ(updater::vet_download(offer, " https://x/a.deb ", std::nullopt), d);
  EXPECT_EQ(updater::vet_download(offer, "https://x/a.deb", std::string(64, 'C')), d);
  EXPECT_EQ(error([&] { updater::vet_download(std::nullopt, "https://x/a.deb", d); }), updater::kNoOffer);
  EXPECT_EQ(error([&] { updater::vet_download(offer, "https://x/b.deb", d); }), updater::kNotOffered);
  EXPECT_EQ(error([&] { updater::vet_download(offer, "https://x/a.deb", std::string(64, 'e')); }),
            updater::kDigestDiffers);
  updater::OfferedInstaller bare{"https://x/a.deb", std::nullopt};
  EXPECT_EQ(error([&] { updater::vet_download(bare, "https://x/a.deb", std::nullopt); }), updater::kNoDigest);
}

// Fixture shared by the network tests. One CA is created for the whole suite and freed at its end.
// Each test gets a folder named by process id and test name, wiped before and after, so tests
// never see each other's files.
class UpdaterPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa("Tarnwick Test CA"); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarnwick-updater-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<TestServer> serve(TestServer::Script script) {
    fixtures::ServerOptions so;
    so.tls = ca_->issue({"localhost"}, {"127.0.0.1"});
    return std::make_unique<TestServer>(std::move(so), std::move(script));
  }

  // The client trusts the suite CA as an extra root, so the test servers' certificates verify.
  net::ClientOptions client() const {
    net::ClientOptions o;
    o.trust.extra_roots_pem = ca_->cert_pem();
    return o;
  }

  // Spawns the coroutine on the fixture runtime and blocks on its future. An exception thrown
  // inside reaches the caller from `get()`.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(runtime_.executor(), std::move(op), asio::use_future).get();
  }

  // Returns an empty string when the check succeeds and the joined error chain otherwise. The
  // limit defaults to the production check limit.
  std::string check_error(const std::string& url, std::chrono::milliseconds limit = updater::kCheckLimit) {
    try {
      run(updater::check_for_update(url, client(), limit));
    } catch (const core::Error& e) {
      return e.joined(": ");
    }
    return "";
  }

  // Everything one download produced: the returned path, the error text, each progress record in
  // order, and each path handed to `launch` in place of running an installer.
  struct Download {
    std::string path;
    std::string error;
    std::vector<models::UpdateDownloadProgress> progress;
    std::vector<fs::path> launched;
  };

  // Options point at the test folder and record progress and launches into `out`. `tweak` runs
  // last, so a test can override any field, including `launch`. The lambdas capture `out` by
  // reference, which holds only because `run` blocks until the coroutine ends.
  Download download(const std::string& url, std::optional<std::string> digest,
                    std::function<void(updater::DownloadOptions&)> tweak = {}) {
    Download out;
    updater::DownloadOptions o;
    o.folder = folder_;
    o.client = client();
    o.progress = [&out](const models::UpdateDownloadProgress& p) { out.progress.push_back(p); };
    o.launch = [&out](const fs::path& p) { out.launched.push_back(p); };
    if (tweak) tweak(o);
    try {
      out.path = run(updater::download_and_launch(runtime_, url, std::move(digest), std::move(o)));
    } catch (const core::Error& e) {
      out.error = e.joined(": ");
    }
    return out;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  core::Runtime runtime_{2, 2};
  fs::path folder_;
  // Raw pointer owned by the suite hooks above. It is valid only between `SetUpTestSuite` and
  // `TearDownTestSuite`.
  static TestCa* ca_;
};

TestCa* UpdaterPeer::ca_ = nullptr;

// Reads a manifest sent with Content-Length and one sent chunked. It then checks the size bound,
// non-200 statuses and invalid JSON.
TEST_F(UpdaterPeer, check_reads_plain_and_chunked_manifests_and_bounds_them) {
  const std::string manifest = R"({"version":"1.1.0","notes":"## New\n- one"})";
  auto plain = serve([&](TestConnection& c) { c.write(fixtures::http_ok(manifest)); });
  auto r = run(updater::check_for_update(plain->url("/latest.json"), client()));
  EXPECT_TRUE(r.has_update);
  EXPECT_EQ(r.notes, "## New\n- one");
  EXPECT_EQ(r.manifest_url, plain->url("/latest.json"));

  auto chunked = serve([&](TestConnection& c) {
    // The mixed-case `Chunked` value checks that the transfer-coding name is matched without
    // regard to case.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n");
    // First chunk: hex size 10, which is the 16 bytes that follow.
    c.write("10\r\n" + manifest.substr(0, 16) + "\r\n");
    char size[16];
    // The second chunk's size is the rest of the manifest, written in hex as chunk framing
    // requires, and the zero chunk then ends the body.
    std::snprintf(size, sizeof size, "%zx", manifest.size() - 16);
    c.write(std::string(size) + "\r\n" + manifest.substr(16) + "\r\n0\r\n\r\n");
  });
  EXPECT_EQ(run(updater::check_for_update(chunked->url("/"), client())).latest_version, "1.1.0");

  // The bound counts the bytes as received: exactly the limit passes the size check.
  auto sized = [&](std::size_t n) {
    // Builds a body of exactly `n` bytes with no length header, so its end is the end of the
    // stream. The 28-byte prefix plus `n - 30` `x` characters plus the 2-byte `"}` suffix gives
    // `n`: for n = 100 that is 70 `x` characters.
    return serve([n](TestConnection& c) {
      std::string body = R"({"version":"1.0.0","notes":")";
      body += std::string(n - body.size() - 2, 'x') + "\"}";
      c.write("HTTP/1.1 200 OK\r\n\r\n" + body);
    });
  };
  // Exactly the limit is accepted; one byte more is refused with the size error.
  auto at_limit = sized(updater::kMaxManifestBytes);
  EXPECT_EQ(check_error(at_limit->url("/")), "");
  auto over = sized(updater::kMaxManifestBytes + 1);
  EXPECT_EQ(check_error(over->url("/")), "Update manifest exceeds size limit");

  // A 304 and a 500 are both reported with their status code; only success is read as a manifest.
  for (int status : {304, 500}) {
    auto s = serve([status](TestConnection& c) {
      c.write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(check_error(s->url("/")), "Update server returned HTTP " + std::to_string(status));
  }
  auto bad = serve([](TestConnection& c) { c.write(fixtures::http_ok("{}")); });
  EXPECT_EQ(check_error(bad->url("/")).rfind("Invalid update manifest JSON: missing field `version`", 0), 0u);
}

// Servers that end the connection without close_notify after a whole framed body: the check and
// the download go through; an unframed manifest cut that way is still refused.
TEST_F(UpdaterPeer, a_whole_framed_body_needs_no_close_notify) {
  const std::string manifest = R"({"version":"1.1.0","notes":"n"})";
  // Serves the manifest framed either by Content-Length or by chunks. In both cases the TCP
  // connection is then dropped without a TLS close_notify.
  auto framed = [&](bool chunked) {
    return serve([&manifest, chunked](TestConnection& c) {
      if (chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", manifest.size());
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + manifest +
                "\r\n0\r\n\r\n");
      } else {
        c.write(fixtures::http_ok(manifest));
      }
      c.end_without_close_notify();
    });
  };
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    auto server = framed(chunked);
    EXPECT_EQ(check_error(server->url("/latest.json")), "");
  }
  // With no length and no chunks, only a clean TLS close marks the end of the body. Dropping the
  // connection therefore leaves possible truncation, and the check fails with
  // `net::kTruncatedTls`.
  auto unframed = serve([&](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\n\r\n" + manifest);
    c.end_without_close_notify();
  });
  EXPECT_EQ(check_error(unframed->url("/latest.json")), net::kTruncatedTls);

  // At 70000 bytes the installer spans several TLS records before the abrupt end. It must still
  // arrive whole and pass its digest check.
  const std::string body(70000, 'q');
  auto installer = serve([&](TestConnection& c) {
    c.write(fixtures::http_ok(body));
    c.end_without_close_notify();
  });
  auto d = download(installer->url("/whole.deb"), sha256_hex(body));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(read_file(folder_ / "whole.deb"), body);
}

// The limit starts at 5 s and doubles each retry: 5, 10, 20, 40, 80. A retry happens only while
// the server never saw the request and the limit is under 80 s. At 80 s the assertions run
// whatever happened.
TEST_F(UpdaterPeer, check_times_out_naming_the_host_and_closes_the_connection) {
  // The stall must be what the limit meets. On a loaded machine the handshake alone can outlast a
  // limit; the server then never sees the request, and the check is made again with a longer one.
  for (std::chrono::milliseconds limit(5000);; limit *= 2) {
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
    std::atomic<bool> stalled{false};
    std::atomic<bool> client_closed{false};
    auto stall = serve([&](TestConnection& c) {
      stalled = true;
      // Sends headers and a single `{` with no length, so the client waits for more until the
      // deadline fires.
      c.write("HTTP/1.1 200 OK\r\n\r\n{");
      c.wait_for_client_close();
      client_closed = true;
    });
    // The time-out names the host from the URL, here the IP literal.
    EXPECT_EQ(check_error(stall->url("/"), limit), "Timed out checking 127.0.0.1: deadline has elapsed");
    stall.reset();  // joins the connection thread, which ends only once the client closed
    if (!stalled && limit < std::chrono::seconds(80)) continue;
    EXPECT_TRUE(stalled);
    EXPECT_TRUE(client_closed);
    break;
  }
}

// Downloads a 200000-byte body with a known length and checks the staged file, the launch and the
// order and arithmetic of the progress records.
TEST_F(UpdaterPeer, download_verifies_the_digest_and_opens_the_installer) {
  const std::string body(200000, 'z');
  auto server = serve([&](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.write(body);
  });
  // An existing file of that name is replaced.
  std::ofstream(folder_ / "tool.deb") << "old";
  // Every read reports here, so the records do not depend on how the bytes were paced.
  std::string upper = sha256_hex(body);
  // The expected digest is given upper case and padded with blanks, so the download must trim it
  // and compare it ignoring case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The query is dropped from the name, so the file becomes `tool.deb`. A zero progress interval
  // reports after every read.
  auto d = download(server->url("/dl/tool.deb?token=1"), "  " + upper + " ",
                    [](updater::DownloadOptions& o) { o.progress_interval = std::chrono::milliseconds(0); });
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.path, (folder_ / "tool.deb").string());
  EXPECT_EQ(read_file(folder_ / "tool.deb"), body);
  // The body is written to `tool.deb.part` and renamed once complete, so no staged file remains
  // afterwards.
  EXPECT_FALSE(fs::exists(folder_ / "tool.deb.part"));
  ASSERT_EQ(d.launched.size(), 1u);
  EXPECT_EQ(d.launched[0], folder_ / "tool.deb");
  // At least four records are expected: connecting, one or more downloading, verifying and
  // launching.
  ASSERT_GE(d.progress.size(), 4u);
  EXPECT_EQ(d.progress.front().stage, "connecting");
  EXPECT_EQ(d.progress.front().percent, 0);
  EXPECT_FALSE(d.progress.front().total_bytes);
  EXPECT_EQ(d.progress[1].stage, "downloading");
  EXPECT_EQ(d.progress[1].total_bytes, body.size());
  std::uint64_t last = 0;
  // Walks the downloading records between the first record and the last two. Bytes must rise
  // strictly, and percent is the floor of downloaded*100/total: 100000 of 200000 gives 50.
  for (std::size_t i = 1; i + 2 < d.progress.size(); ++i) {
    const auto& p = d.progress[i];
    EXPECT_GT(p.downloaded_bytes, last);
    last = p.downloaded_bytes;
    EXPECT_EQ(p.percent, p.downloaded_bytes * 100 / body.size());
  }
  // The final downloading record must account for the whole body.
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(d.progress[d.progress.size() - 2].stage, "verifying");
  EXPECT_EQ(d.progress.back().stage, "launching");
  EXPECT_EQ(d.progress.back().percent, 100);
}

// When the digest differs, the staged `.part` is deleted, the existing `tool.deb` keeps its old
// content and `launch` is never called.
TEST_F(UpdaterPeer, a_digest_mismatch_removes_the_staged_file_and_keeps_the_old_installer) {
  auto server = serve([](TestConnection& c) { c.write(fixtures::http_ok("tampered")); });
  std::ofstream(folder_ / "tool.deb") << "old";
  auto d = download(server->url("/tool.deb"), sha256_hex("original"));
  EXPECT_EQ(d.error, "SHA-256 verification failed for downloaded update");
  EXPECT_FALSE(fs::exists(folder_ / "tool.deb.part"));
  EXPECT_EQ(read_file(folder_ / "tool.deb"), "old");
  EXPECT_TRUE(d.launched.empty());
}

// Each refusal uses its own file name, so the checks on staged files do not interfere.
TEST_F(UpdaterPeer, download_refusals) {
  auto chunked = serve([](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  auto d = download(chunked->url("/a.deb"), std::nullopt);
  EXPECT_EQ(d.error, "Chunked installer download is not supported; serve static files with Content-Length");
  EXPECT_FALSE(fs::exists(folder_ / "a.deb.part"));

  // An announced length of 1001 over a cap of 1000 is refused before any staged file is created.
  auto announced = serve([](TestConnection& c) { c.write("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n"); });
  auto cap = [](updater::DownloadOptions& o) { o.max_bytes = 1000; };
  EXPECT_EQ(download(announced->url("/b.deb"), std::nullopt, cap).error, "Installer exceeds maximum size");
  EXPECT_FALSE(fs::exists(folder_ / "b.deb.part"));

  // Without a length the overflow is found while streaming, so the partial `.part` file is left on
  // disk.
  auto longer = serve([](TestConnection& c) { c.write("HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x')); });
  EXPECT_EQ(download(longer->url("/c.deb"), std::nullopt, cap).error, "Installer exceeded size limit");
  EXPECT_TRUE(fs::exists(folder_ / "c.deb.part"));

  auto missing = serve([](TestConnection& c) { c.write("HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n"); });
  EXPECT_EQ(download(missing->url("/d.deb"), std::nullopt).error, "Download server returned HTTP 404");

  // Only 3 of the announced 100 bytes arrive before the abrupt end, which is reported as TLS
  // truncation.
  auto cut = serve([](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.end_without_close_notify();
  });
  EXPECT_EQ(download(cut->url("/e.deb"), std::nullopt).error, net::kTruncatedTls);

  // A plain-http URL is refused before connecting, so not even the connecting record is emitted.
  d = download("http://127.0.0.1/f.deb", std::nullopt);
  EXPECT_EQ(d.error, "Only HTTPS URLs are permitted for updates");
  EXPECT_TRUE(d.progress.empty());
}

// Content-Length values: `abc` cannot be read, so there is no total. `0` gives a total of 0 but no
// percent. `+7` is read as 7. Nine bytes against a total of 7 would give 9*100/7 = 128, and the
// expected value is 100.
TEST_F(UpdaterPeer, sizes_that_cannot_be_read_or_are_zero_give_no_percent) {
  struct Case {
    const char* content_length;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {{"abc", std::nullopt}, {"0", 0}, {"+7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length);
    // The body is longer than announced: it is taken as it comes, up to the end of the stream.
    auto server = serve([&](TestConnection& conn) {
      conn.write(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.content_length + "\r\n\r\n");
      conn.write(std::string(9, 'p'));
    });
    auto d = download(server->url("/a.deb"), std::nullopt,
                      [](updater::DownloadOptions& o) { o.progress_interval = std::chrono::milliseconds(0); });
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(read_file(folder_ / "a.deb"), std::string(9, 'p'));
    // Starts at index 1 because the connecting record never carries a total.
    for (std::size_t i = 1; i < d.progress.size(); ++i) {
      const auto& p = d.progress[i];
      EXPECT_EQ(p.total_bytes, c.total);
      if (p.stage == "downloading") {
        EXPECT_EQ(p.percent, c.total && *c.total > 0 ? std::optional<std::uint8_t>(100) : std::nullopt);
      }
    }
    EXPECT_EQ(d.progress.back().stage, "launching");  // no digest: no "verifying" record
    EXPECT_EQ(d.progress[d.progress.size() - 2].stage, "downloading");
  }
}

// Plants a symbolic link at the staged name, pointing to a missing file. The download must refuse
// to open through it, so the target is never created. A FIFO at the next staged name must be
// refused the same way.
TEST_F(UpdaterPeer, a_planted_link_or_fifo_at_the_staged_name_is_not_followed) {
  auto server = serve([](TestConnection& c) { c.write(fixtures::http_ok("payload")); });
  fs::create_symlink(folder_ / "victim", folder_ / "a.deb.part");
  auto d = download(server->url("/a.deb"), std::nullopt);
  EXPECT_EQ(d.error.rfind("Unable to create installer file: ", 0), 0u) << d.error;
  EXPECT_FALSE(fs::exists(folder_ / "victim"));

  ASSERT_EQ(::mkfifo((folder_ / "b.deb.part").c_str(), 0600), 0);
  d = download(server->url("/b.deb"), std::nullopt);
  EXPECT_EQ(d.error.rfind("Unable to create installer file: ", 0), 0u) << d.error;
}

// The server sends 3 of 100 bytes and then holds the connection, so only the 5 s limit ends the
// download. The partial file stays and nothing is launched.
TEST_F(UpdaterPeer, a_stalled_download_hits_its_deadline) {
  auto server = serve([](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    c.wait_for_client_close();
  });
  // As above: the handshake must be over before the limit, so the stall is what it meets.
  auto d = download(server->url("/a.deb"), std::nullopt, [](updater::DownloadOptions& o) {
    o.limit = std::chrono::milliseconds(5000);
  });
  EXPECT_EQ(d.error, "Timed out downloading update: deadline has elapsed");
  EXPECT_TRUE(fs::exists(folder_ / "a.deb.part"));
  EXPECT_TRUE(d.launched.empty());
}

// The launch callback throws an error wrapped with the launch-failure context. The joined text is
// that context, then ": ", then the cause. The downloaded installer is kept.
TEST_F(UpdaterPeer, a_launch_failure_keeps_the_installer) {
  auto server = serve([](TestConnection& c) { c.write(fixtures::http_ok("payload")); });
  auto d = download(server->url("/a.deb"), std::nullopt, [](updater::DownloadOptions& o) {
    o.launch = [](const fs::path&) { throw core::Error("No such file or directory").context(updater::kLaunchFailed); };
  });
  EXPECT_EQ(d.error, std::string(updater::kLaunchFailed) + ": No such file or directory");
  EXPECT_EQ(read_file(folder_ / "a.deb"), "payload");
}

// The two commands through the dispatcher: a download is refused until a check offered it.
TEST_F(UpdaterPeer, commands_download_only_the_checked_installer) {
  const std::string installer = "installer-bytes";
  std::string manifest;
  // The script chooses its reply from the request line. `manifest` is captured by reference, so
  // each check reads its current text, and the test can change it between checks.
  auto server = serve([&](TestConnection& c) {
    if (c.request().starts_with("GET /latest.json"))
      c.write(fixtures::http_ok(manifest));
    else
      c.write(fixtures::http_ok(installer));
  });
  // The platform entry is keyed by this build's own platform key, so the check offers this URL and
  // digest.
  manifest = R"({"version":"2.0.0","platforms":{")" + std::string(updater::platform_key()) + R"(":{"url":")" +
             server->url("/pkg/tool.deb") + R"(","sha256":")" + sha256_hex(installer) + R"("}}})";

  testing_support::DispatchHarness h;
  // Installs fresh update state for the harness. No check has run yet, so nothing is offered.
  h.managed().updates = std::make_shared<updater::UpdateState>();
  std::vector<fs::path> launched;
  std::mutex launched_mutex;
  // The source holds the manifest URL, the extra CA roots, the launch callback and the download
  // folder. The callback appends under a mutex.
  updater::UpdateSource source{server->url("/latest.json"), {ca_->cert_pem()},
                               [&](const fs::path& p) {
                                 std::lock_guard lock(launched_mutex);
                                 launched.push_back(p);
                               },
                               folder_};
  h.managed().updates->set_source(source);

  // A null `expectedSha256` makes the download rely on the offered digest. Progress records are
  // delivered on channel 7.
  core::Json download_args = {{"url", server->url("/pkg/tool.deb")}, {"expectedSha256", nullptr},
                              {"onProgress", testing_support::DispatchHarness::channel(7)}};
  // Before any check the command fails with the no-offer message as its value.
  auto early = h.call("download_and_launch_update", download_args);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, updater::kNoOffer);

  auto check = h.call("check_for_update");
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value["hasUpdate"], true);
  EXPECT_EQ(check.value["sha256"], sha256_hex(installer));

  // A URL the check did not offer is refused, even on the same server.
  auto other = download_args;
  other["url"] = server->url("/pkg/other.deb");
  EXPECT_EQ(h.call("download_and_launch_update", other).value, updater::kNotOffered);

  auto done = h.call("download_and_launch_update", download_args);
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value, (folder_ / "tool.deb").string());
  EXPECT_EQ(read_file(folder_ / "tool.deb"), installer);
  EXPECT_EQ(launched.size(), 1u);
  auto records = h.shell().channel_messages(7);
  ASSERT_FALSE(records.empty());
  // The first record is serialised with camelCase keys and a null total, as the connecting stage
  // has no length yet.
  EXPECT_EQ(records.front().dump(), R"({"downloadedBytes":0,"totalBytes":null,"percent":0,"stage":"connecting"})");
  EXPECT_EQ(records.back()["stage"], "launching");

  // A manifest without a digest offers nothing that can be downloaded.
  manifest = R"({"version":"2.0.0","platforms":{")" + std::string(updater::platform_key()) + R"(":{"url":")" +
             server->url("/pkg/tool.deb") + R"("}}})";
  // Checking again with a digest-less manifest replaces the earlier offer. The same download
  // request is now refused for lack of a digest.
  ASSERT_TRUE(h.call("check_for_update").ok);
  EXPECT_EQ(h.call("download_and_launch_update", download_args).value, updater::kNoDigest);
}

}  // namespace
