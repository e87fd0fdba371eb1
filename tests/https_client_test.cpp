// The HTTPS client: address vetting, redirects, head parsing and chunked bodies as tables, then the
// transport against an in-process TLS server whose CA is made when the suite starts.
#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "fixtures/tls_server.h"
#include "net/http_message.h"
#include "net/https_client.h"
#include "net/url.h"
#include "net/web_roots.h"

namespace {

using fixtures::bytes;
using fixtures::chain;
using fixtures::TestCa;
using fixtures::TestConnection;
using fixtures::TestServer;

// Tests the HTTPS update client in two layers. The first layer covers the pure functions as case
// tables: URL vetting, redirect resolution, response-head parsing, request bytes, chunked decoding
// and body framing. The second drives the transport through connect_and_request against in-process
// TLS servers. The HttpsTransport fixture makes a trusted CA and a rogue CA once per suite, and
// serve issues each server a certificate from one of them. fetch runs a single request on the
// runtime's executor, taking the head's body prefix first and then read_body under a BodyFraming
// until it returns zero. Failures are compared as the error's joined cause chain, so the exact
// message text is part of every expectation.
std::string text(const net::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(HttpsUrl, vets_addresses_step_by_step) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
    const char* error;
  };
  // Passing rows show the parser trimming surrounding whitespace, defaulting the port to 443 and
  // the path to "/", and accepting a leading plus on the port. A bracketed IPv6 literal is kept
  // whole, port included, as the host while the port stays 443. A tab inside the host is not
  // refused, though a space is. The scheme check is case-sensitive. An empty authority and an
  // authority holding only a port give different messages. 65536, one past the largest 16-bit
  // value, is refused as too large.
  const Case cases[] = {
      {"  https://example.com/latest.json?x=1  ", "example.com", 443, "/latest.json?x=1", nullptr},
      {"https://example.com", "example.com", 443, "/", nullptr},
      {"https://example.com:8443/a", "example.com", 8443, "/a", nullptr},
      {"https://example.com:+443/a", "example.com", 443, "/a", nullptr},
      {"https://[::1]:8443/a", "[::1]:8443", 443, "/a", nullptr},
      {"https://a\tb/", "a\tb", 443, "/", nullptr},
      {"http://example.com/", nullptr, 0, nullptr, "Only HTTPS URLs are permitted for updates"},
      {"HTTPS://example.com/", nullptr, 0, nullptr, "Only HTTPS URLs are permitted for updates"},
      {"https://exa mple.com/", nullptr, 0, nullptr, "Invalid characters in update URL"},
      {"https://example.com/\r\nX: y", nullptr, 0, nullptr, "Invalid characters in update URL"},
      {"https:///latest.json", nullptr, 0, nullptr, "Update URL is missing host"},
      {"https://user@example.com/", nullptr, 0, nullptr, "Userinfo is not allowed in update URL"},
      {"https://:443/", nullptr, 0, nullptr, "Empty host in update URL"},
      {"https://example.com:/", nullptr, 0, nullptr,
       "Invalid port in update URL: cannot parse integer from empty string"},
      {"https://example.com:65536/", nullptr, 0, nullptr,
       "Invalid port in update URL: number too large to fit in target type"},
      {"https://example.com:44x/", nullptr, 0, nullptr, "Invalid port in update URL: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.error) {
      // The expected text is the whole cause chain, so the integer parser's own wording after the
      // colon is checked as well.
      EXPECT_EQ(chain([&] { net::parse_https_url(c.url); }), c.error);
      continue;
    }
    auto t = net::parse_https_url(c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.path, c.path);
  }
}

TEST(HttpsUrl, resolves_redirects_to_https_only) {
  struct Case {
    const char* current;
    const char* location;
    const char* expected;  // or the error
  };
  const Case cases[] = {
      {"https://a.example/x?q", "https://b.example/y", "https://b.example/y"},
      {"https://a.example:8443/x?q", "/y?z=1", "https://a.example:8443/y?z=1"},
      {"https://a.example:443/x", "/y", "https://a.example/y"},
      {"https://a.example/x", "//b.example/y", "https://a.example//b.example/y"},
      {"https://a.example/x", "http://b.example/y", "Unsupported redirect URL (HTTPS required): http://b.example/y"},
      {"https://a.example/x", "https://", "Unsupported redirect URL (HTTPS required): https://"},
      {"https://a.example/x", "", "Unsupported redirect URL (HTTPS required): "},
      {"https://a.example/x", "y", "Unsupported redirect URL (HTTPS required): y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    std::string got;
    try {
      got = net::resolve_redirect(c.current, c.location);
    } catch (const core::Error& e) {
      // joined(": ") flattens the error chain, so success rows and failure rows compare in one
      // column.
      got = e.joined(": ");
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(HttpHead, parses_status_and_headers) {
  // The head mixes cases the parser must tolerate: a status line with no reason phrase, a header
  // name padded with spaces, an empty value, a line with no colon, and the same header twice in
  // different case.
  auto head = bytes("HTTP/1.1 302\r\n  Location : /one\r\nX-Empty:\r\nno colon line\r\nlocation: /two \r\n\r\nBODY");
  auto end = net::find_head_end(head);
  ASSERT_TRUE(end);
  auto parsed = net::parse_response_head(head, *end);
  EXPECT_EQ(parsed.status, 302);
  // Lookup ignores case, the later duplicate wins, and surrounding whitespace is trimmed from the
  // value.
  EXPECT_EQ(*parsed.header("location"), "/two");
  EXPECT_EQ(*parsed.header("x-empty"), "");
  // Bytes after the blank line that ends the head are kept as body_prefix rather than dropped.
  EXPECT_EQ(text(parsed.body_prefix), "BODY");

  // The status must be present, numeric and in range, so 70000 is refused even though it parses.
  // Header bytes must be valid UTF-8, and the error gives the byte index: the 17-byte status line
  // plus "X: " puts the 0xff byte at index 20.
  const std::pair<const char*, const char*> bad[] = {
      {"HTTP/1.1\r\n\r\n", "Invalid HTTP status code"},
      {"HTTP/1.1 abc OK\r\n\r\n", "Invalid HTTP status code"},
      {"HTTP/1.1 70000 OK\r\n\r\n", "Invalid HTTP status code"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "Invalid UTF-8 in HTTP response headers: invalid utf-8 sequence from index 20"},
  };
  for (const auto& [input, error] : bad) {
    SCOPED_TRACE(input);
    auto b = bytes(input);
    // find_head_end is dereferenced without a check, so every bad input still ends with a blank
    // line.
    EXPECT_EQ(chain([&] { net::parse_response_head(b, *net::find_head_end(b)); }), error);
  }
}

TEST(HttpMessage, request_bytes_are_exact) {
  net::HttpRequest request;
  request.path = "/latest.json?a=1";
  // host_value appends the port only when it differs from the default passed as the third
  // argument: 8443 against 443 gives "updates.example:8443", while 443 gives the bare host.
  request.host_value = net::host_value("updates.example", 8443, 443);
  // The request is a fixed GET with Host, User-Agent, Accept and Connection: close in this order,
  // each line ending in CRLF and a blank line closing the head.
  EXPECT_EQ(net::request_bytes(request),
            "GET /latest.json?a=1 HTTP/1.1\r\nHost: updates.example:8443\r\nUser-Agent: Ruvex/1.0.0\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(net::host_value("updates.example", 443, 443), "updates.example");
}

TEST(HttpMessage, decodes_chunked_bodies) {
  struct Case {
    std::string input;
    const char* expected;  // decoded text or the error chain
  };
  // Extensions after a semicolon and trailers after the zero chunk are skipped. Input that stops
  // after a complete chunk, or is empty, decodes to what it has. Hex 10 asks for 16 bytes where 5
  // remain, so it is truncation. Sixteen f digits still parse and also report truncation, while
  // seventeen digits are too large for the size type. A size with no CRLF after it is malformed.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;name=v\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n", "hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n", "abcde"},
      {"", ""},
      {"zz\r\nhello\r\n", "Invalid chunk size: invalid digit found in string"},
      {"10\r\nhello\r\n", "Truncated chunked body"},
      {"ffffffffffffffff\r\nhello\r\n", "Truncated chunked body"},
      {"5hello", "Malformed chunked encoding"},
      {"11111111111111111\r\nx\r\n", "Invalid chunk size: number too large to fit in target type"},
      {"\r\nx", "Invalid chunk size: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got;
    try {
      got = text(net::decode_chunked(bytes(c.input)));
    } catch (const core::Error& e) {
      got = e.joined(": ");
    }
    EXPECT_EQ(got, c.expected);
  }
  // ChunkedMessages replaces the malformed and truncated texts. Here 9 bytes are announced but
  // only 2 arrive, so the second text is thrown.
  net::ChunkedMessages other{"Malformed chunked HTTP response", "Truncated chunked HTTP response"};
  EXPECT_EQ(chain([&] { net::decode_chunked(bytes("9\r\nab"), other); }), "Truncated chunked HTTP response");
}

// A framed body is whole exactly when its framing ends, however the bytes are split into reads,
// and what follows its end is not part of it.
TEST(HttpMessage, body_framing_tells_when_a_body_is_whole) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;       // as it arrives
    bool whole;             // after all of it
    std::string kept;       // the part that belongs to the body
    net::BodyFraming::Kind kind;
  };
  using Kind = net::BodyFraming::Kind;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // Content-Length keeps exactly that many bytes and no more. An unreadable length falls back to
  // reading until close, as does a head with no framing, and neither ever becomes whole. Chunked
  // framing counts data by each announced size and becomes whole after the zero chunk's size line,
  // keeping no bytes past it. A bad size, or a size line that is not UTF-8, leaves it never whole
  // instead of throwing. Transfer-Encoding: chunked takes precedence over Content-Length.
  const std::vector<Case> cases{
      {"length", "Content-Length: 5\r\n", "hello", true, "hello", Kind::Length},
      {"length, short", "Content-Length: 5\r\n", "hel", false, "hel", Kind::Length},
      {"length, more after it", "Content-Length: 5\r\n", "helloEXTRA", true, "hello", Kind::Length},
      {"length zero", "Content-Length: 0\r\n", "", true, "", Kind::Length},
      {"length unreadable", "Content-Length: five\r\n", "hello", false, "hello", Kind::ToClose},
      {"no framing", "", "hello", false, "hello", Kind::ToClose},
      {"chunked", chunked, "5\r\nhello\r\n0\r\n\r\n", true, "5\r\nhello\r\n0\r\n", Kind::Chunked},
      {"chunked, extension and two chunks", chunked, "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n", true,
       "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n", Kind::Chunked},
      {"chunked, no zero chunk", chunked, "5\r\nhello\r\n", false, "5\r\nhello\r\n", Kind::Chunked},
      {"chunked, cut in the data", chunked, "a\r\nhello", false, "a\r\nhello", Kind::Chunked},
      {"chunked, cut in the size line", chunked, "5\r\nhello\r\n0", false, "5\r\nhello\r\n0", Kind::Chunked},
      {"chunked, data that looks like a last chunk", chunked, "5\r\n0\r\n\r\n\r\n", false, "5\r\n0\r\n\r\n\r\n",
       Kind::Chunked},
      {"chunked, bad size", chunked, "zz\r\nhello\r\n0\r\n", false, "zz\r\nhello\r\n0\r\n", Kind::Chunked},
      {"chunked, size line not UTF-8", chunked, "5;\xff\r\nhello\r\n0\r\n", false, "5;\xff\r\nhello\r\n0\r\n",
       Kind::Chunked},
      {"chunked wins over a length", chunked + "Content-Length: 2\r\n", "5\r\nhello\r\n0\r\n", true,
       "5\r\nhello\r\n0\r\n", Kind::Chunked},
  };
  for (const auto& c : cases) {
    // Each case is fed in 1-byte, 3-byte and single-read pieces, so the result must not depend on
    // where reads split the size lines or the data.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const std::string head = "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n";
      auto bytes_in = bytes(head);
      // The whole buffer is passed as the head, so body_prefix is empty and every body byte goes
      // through feed.
      net::HttpResponseHead parsed = net::parse_response_head(bytes_in, bytes_in.size());
      net::BodyFraming framing(parsed);
      EXPECT_EQ(framing.kind(), c.kind);
      std::string kept;
      for (std::size_t at = 0; at < c.body.size(); at += piece) {
        auto part = bytes(std::string_view(c.body).substr(at, piece));
        // feed returns how many leading bytes of this piece belong to the body, so kept stops
        // growing once the framing ends.
        kept.append(c.body, at, framing.feed(part));
      }
      EXPECT_EQ(framing.whole(), c.whole);
      EXPECT_EQ(kept, c.kept);
    }
  }
  // The prefix read with the head is fed first; it stays as it is (the body runs to the end).
  auto response = bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n");
  net::HttpResponseHead head = net::parse_response_head(response, *net::find_head_end(response));
  // The 2-byte body already in the prefix makes the framing whole at once, while body_prefix
  // itself keeps the bytes that follow it.
  net::BodyFraming framing = net::frame_body(head);
  EXPECT_EQ(text(head.body_prefix), "okHTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(framing.whole());
}

// Each byte becomes two zero-padded lowercase hex digits, so 0x00 gives "00".
TEST(HttpMessage, hex_encodes_lower_case) {
  const std::uint8_t b[] = {0x00, 0xff, 0x1a};
  EXPECT_EQ(net::hex_encode(b), "00ff1a");
}

TEST(WebRoots, are_compiled_in) {
  // The bundled roots must number more than 50, and the PEM text must hold at least one
  // certificate marker.
  EXPECT_GT(net::web_roots_count(), 50u);
  EXPECT_NE(net::web_roots_pem().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

// The transport, against real TLS peers.
class HttpsTransport : public ::testing::Test {
 protected:
  // Both CAs are made once for the suite because every test issues leaf certificates from them;
  // options() never trusts the rogue one.
  static void SetUpTestSuite() {
    ca_ = new TestCa("Tarnwick Test CA");
    rogue_ = new TestCa("Rogue CA");
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete rogue_;
  }

  net::ClientOptions options() const {
    net::ClientOptions o;
    // The test CA is added as an extra root on top of the web roots, so certificates from ca_
    // verify and certificates from rogue_ do not.
    o.trust.extra_roots_pem = ca_->cert_pem();
    return o;
  }

  // Starts a TLS server that runs script on each connection. Its certificate comes from ca, or
  // from ca_ when null, and names "localhost" plus the given IP addresses. max_version is passed
  // through as the server's highest TLS version.
  std::unique_ptr<TestServer> serve(TestServer::Script script, const TestCa* ca = nullptr, int max_version = 0,
                                    std::vector<std::string> ips = {"127.0.0.1"}) {
    fixtures::ServerOptions so;
    so.tls = (ca ? ca : ca_)->issue({"localhost"}, ips);
    so.max_tls_version = max_version;
    return std::make_unique<TestServer>(std::move(so), std::move(script));
  }

  struct Outcome {
    std::string error;
    int status = 0;
    std::string body;
  };

  // Runs the request and reads the body to the end.
  Outcome fetch(const std::string& url, net::ClientOptions o) {
    // fetch blocks on the future below, so run and its captured copies of url and options outlive
    // the coroutine.
    auto run = [url, o]() -> asio::awaitable<Outcome> {
      Outcome out;
      // Any core::Error, whether from connecting, the handshake, the head or the body, lands in
      // out.error as its joined chain.
      try {
        auto response = co_await net::connect_and_request(url, o);
        out.status = response.head.status;
        net::BodyFraming framing = net::frame_body(response.head);
        // The body starts with the bytes read along with the head. read_body then continues under
        // the same framing and returns 0 once the body is done.
        out.body = text(response.head.body_prefix);
        std::uint8_t buf[8192];
        for (;;) {
          std::size_t n = co_await response.stream->read_body(buf, framing);
          if (n == 0) break;
          out.body.append(reinterpret_cast<char*>(buf), n);
        }
      } catch (const core::Error& e) {
        out.error = e.joined(": ");
      }
      co_return out;
    };
    // The coroutine runs on the runtime's threads while the test thread waits on the future.
    return asio::co_spawn(runtime_.executor(), run(), asio::use_future).get();
  }
  Outcome fetch(const std::string& url) { return fetch(url, options()); }

  // gtest makes a new fixture for each test, so every test gets its own runtime.
  core::Runtime runtime_{2, 1};
  static TestCa* ca_;
  static TestCa* rogue_;
};

TestCa* HttpsTransport::ca_ = nullptr;
TestCa* HttpsTransport::rogue_ = nullptr;

TEST_F(HttpsTransport, sends_exact_request_bytes_with_port_in_host_only_when_not_443) {
  auto server = serve([](TestConnection& c) { c.write(fixtures::http_ok("{}")); });
  auto out = fetch(server->url("/latest.json?x=1"));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{}");
  ASSERT_EQ(server->requests().size(), 1u);
  // The Host line carries the port because the test server's port is not 443.
  EXPECT_EQ(server->requests()[0], "GET /latest.json?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server->port()) +
                                        "\r\nUser-Agent: Ruvex/1.0.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // Port 443 leaves the Host value bare.
  net::HttpRequest request;
  // No test server listens on 443, so the bare Host form is checked on request_bytes alone.
  request.host_value = net::host_value("127.0.0.1", 443, 443);
  EXPECT_NE(net::request_bytes(request).find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
}

TEST_F(HttpsTransport, reads_heads_split_across_writes_and_bounds_them) {
  auto split = serve([](TestConnection& c) {
    c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r");
    // The pause makes the head arrive in two reads that split the CRLF ending it, so the client
    // must keep reading until the blank line is complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.write("\nno");
  });
  auto out = fetch(split->url("/"));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.status, 404);  // the caller judges the status
  EXPECT_EQ(out.body, "no");

  // 33 KiB of a single header value with no end of head makes the client stop with a size error
  // instead of waiting for more.
  auto huge = serve([](TestConnection& c) { c.write("HTTP/1.1 200 OK\r\nX: " + std::string(33 * 1024, 'a')); });
  EXPECT_EQ(fetch(huge->url("/")).error, "HTTP response headers too large");

  // The server closes after a partial header line, which reports a closed connection rather than a
  // parse error.
  auto early = serve([](TestConnection& c) { c.write("HTTP/1.1 200 OK\r\nContent-"); });
  EXPECT_EQ(fetch(early->url("/")).error, "Connection closed before HTTP response headers completed");
}

TEST_F(HttpsTransport, follows_five_redirects_and_refuses_the_sixth) {
  for (int redirects : {5, 6}) {
    SCOPED_TRACE(redirects);
    auto server = serve([redirects](TestConnection& c) {
      // The digit after "GET /" is the step number, so /0 redirects to /1 and so on, each request
      // on its own connection.
      int step = c.request()[5] - '0';  // "GET /<n>"
      if (step < redirects)
        c.write("HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(step + 1) + "\r\nContent-Length: 0\r\n\r\n");
      else
        c.write(fixtures::http_ok("done"));
    });
    auto out = fetch(server->url("/0"));
    if (redirects == 5) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.body, "done");
      // Five redirects take six connections, and the last one returns the body.
      EXPECT_EQ(server->connections(), 6);
    } else {
      // With six redirects the client refuses the sixth 302 it receives, so there is still no
      // seventh connection.
      EXPECT_EQ(out.error, "Too many redirects while fetching update");
      EXPECT_EQ(server->connections(), 6);
    }
  }
}

TEST_F(HttpsTransport, relative_redirect_keeps_the_port_and_plain_http_is_refused) {
  auto server = serve([](TestConnection& c) {
    // The first path redirects with a relative Location, the second is answered, and any other
    // path redirects to plain http.
    if (c.request().starts_with("GET /start"))
      c.write("HTTP/1.1 301 Moved\r\nLocation: /next?q=2\r\n\r\n");
    else if (c.request().starts_with("GET /next?q=2 "))
      c.write(fixtures::http_ok("here"));
    else
      c.write("HTTP/1.1 307 Temp\r\nLocation: http://127.0.0.1/plain\r\n\r\n");
  });
  auto out = fetch(server->url("/start?q=1"));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.body, "here");
  // The second request's Host still carries the server's port, so the relative redirect kept it.
  EXPECT_NE(server->requests()[1].find("Host: 127.0.0.1:" + std::to_string(server->port())), std::string::npos);

  EXPECT_EQ(fetch(server->url("/other")).error, "Unsupported redirect URL (HTTPS required): http://127.0.0.1/plain");

  auto no_location = serve([](TestConnection& c) { c.write("HTTP/1.1 308 Moved\r\n\r\n"); });
  // A 308 with no Location is an error rather than a response handed back to the caller.
  EXPECT_EQ(fetch(no_location->url("/")).error, "Redirect missing Location header");
}

TEST_F(HttpsTransport, refuses_peers_it_cannot_trust) {
  auto rogue = serve([](TestConnection& c) { c.write(fixtures::http_ok("x")); }, rogue_);
  auto out = fetch(rogue->url("/"));
  // A rogue-issued certificate cannot be chained to any trusted root; the error names the host
  // before the TLS library's reason.
  EXPECT_TRUE(out.error.starts_with("TLS handshake failed for 127.0.0.1: ")) << out.error;
  EXPECT_NE(out.error.find("unable to get local issuer certificate"), std::string::npos) << out.error;

  // A certificate for another address.
  auto elsewhere = serve([](TestConnection& c) { c.write(fixtures::http_ok("x")); }, nullptr, 0, {"127.0.0.2"});
  out = fetch(elsewhere->url("/"));
  EXPECT_TRUE(out.error.starts_with("TLS handshake failed for 127.0.0.1: ")) << out.error;
  EXPECT_NE(out.error.find("IP address mismatch"), std::string::npos) << out.error;
  // The DNS name the certificate does carry is checked too: "localhost" passes, another name not.
  auto named = serve([](TestConnection& c) { c.write(fixtures::http_ok("named")); });
  // Connecting by name checks the certificate's "localhost" DNS entry instead of its IP entry.
  EXPECT_EQ(fetch("https://localhost:" + std::to_string(named->port()) + "/").body, "named");

  // A server capped at TLS 1.1 fails the handshake; only the message prefix is checked.
  auto outdated = serve([](TestConnection& c) { c.write(fixtures::http_ok("x")); }, nullptr, TLS1_1_VERSION);
  out = fetch(outdated->url("/"));
  EXPECT_TRUE(out.error.starts_with("TLS handshake failed for 127.0.0.1: ")) << out.error;

  // Without the test CA only the web roots count, and they do not know it.
  net::ClientOptions bare;
  // Default options carry no extra roots, so the server that verified above is now refused.
  out = fetch(named->url("/"), bare);
  EXPECT_NE(out.error.find("unable to get local issuer certificate"), std::string::npos) << out.error;
}

TEST_F(HttpsTransport, connection_failures_name_the_host) {
  int port = 0;
  {
    // The server is destroyed at the end of this block, leaving its port with nothing listening.
    auto gone = serve([](TestConnection&) {});
    port = gone->port();
  }
  auto out = fetch("https://127.0.0.1:" + std::to_string(port) + "/");
  // The message names the host from the URL, followed by the system's text for the refused
  // connect.
  EXPECT_EQ(out.error, "Failed to connect to 127.0.0.1: Connection refused");
}

// The server name is made from the host once the connection is open: a host that resolves but
// is neither a DNS name nor an IP address is refused after connecting, before any TLS byte.
TEST_F(HttpsTransport, a_host_that_is_no_tls_name_is_refused_after_connecting) {
  auto server = serve([](TestConnection& c) { c.write(fixtures::http_ok("x")); });
  // The brackets make the host resolvable while it is neither a valid IP address nor a DNS name
  // for TLS.
  const std::string host = "[localhost]";
  EXPECT_EQ(fetch("https://" + host + ":" + std::to_string(server->port()) + "/").error,
            "Invalid TLS hostname: " + host);
  // The server counts the connection when its accept loop takes it, which may come just after
  // the client gave up on it.
  for (int i = 0; i < 1000 && server->connections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one connection shows the client connected once and did not retry.
  EXPECT_EQ(server->connections(), 1);
}

// Servers that skip close_notify: a body whose Content-Length or chunked framing arrived whole
// is accepted; a body cut before its framing ends, or one that only the connection's end
// delimits, stays an error, since a cut on the path would look the same. With close_notify the
// body runs to the connection's end whatever it announced.
TEST_F(HttpsTransport, a_close_without_close_notify_fails_only_what_may_be_cut) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent with a pause between them
    bool close_notify;
    std::string body;   // what the client reads, when it succeeds
    std::string error;  // the failure otherwise
  };
  // Without close_notify, success needs the framing to be whole: a length-framed body, even over
  // two writes, or a chunked body through its last chunk. Bytes after a length-framed body are
  // still returned, because fetch reads until read_body gives 0. Cut or unframed bodies report
  // kTruncatedTls. With close_notify every row succeeds with whatever arrived; the 43-byte cut of
  // a 10-byte body leaves "0123".
  const std::vector<Case> cases{
      {"length, whole", {fixtures::http_ok("0123456789")}, false, "0123456789", ""},
      {"length, whole over two writes", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", "56789"}, false,
       "0123456789", ""},
      {"length, whole, bytes after it", {fixtures::http_ok("0123456789") + "junk"}, false, "0123456789junk", ""},
      {"chunked, whole", {chunked_head + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n"}, false,
       "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", ""},
      {"chunked, whole, last chunk alone", {chunked_head + "5\r\nhello\r\n", "0\r\n\r\n"}, false,
       "5\r\nhello\r\n0\r\n\r\n", ""},
      {"length, cut mid-body", {fixtures::http_ok("0123456789").substr(0, 43)}, false, "", net::kTruncatedTls},
      {"chunked, cut mid-chunk", {chunked_head + "a\r\nhello"}, false, "", net::kTruncatedTls},
      {"chunked, cut before the last chunk", {chunked_head + "5\r\nhello\r\n"}, false, "", net::kTruncatedTls},
      {"no framing", {"HTTP/1.1 200 OK\r\n\r\nto the end"}, false, "", net::kTruncatedTls},
      {"no framing, close_notify", {"HTTP/1.1 200 OK\r\n\r\nto the end"}, true, "to the end", ""},
      {"length, short, close_notify", {fixtures::http_ok("0123456789").substr(0, 43)}, true, "0123", ""},
      {"chunked without last chunk, close_notify", {chunked_head + "5\r\nhello\r\n"}, true, "5\r\nhello\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script holds the case by reference, and the server it belongs to is destroyed within the
    // same iteration.
    auto server = serve([&c](TestConnection& conn) {
      for (std::size_t i = 0; i < c.writes.size(); ++i) {
        // The pause before each later write makes it arrive as its own read.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        conn.write(c.writes[i]);
      }
      // Only rows without close_notify end the stream abruptly; the others close normally.
      if (!c.close_notify) conn.end_without_close_notify();
    });
    auto out = fetch(server->url("/"));
    EXPECT_EQ(out.error, c.error);
    // The body is checked only on success, since a failed fetch may have read part of it.
    if (c.error.empty()) {
      EXPECT_EQ(out.body, c.body);
    }
  }
  // A caller that does not ask for close_notify reads a body that runs to the end either way.
  auto server = serve([](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\n\r\nto the end");
    c.end_without_close_notify();
  });
  auto o = options();
  // With require_close_notify off, an unframed body ended without close_notify reads as complete.
  o.require_close_notify = false;
  auto out = fetch(server->url("/"), o);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.body, "to the end");
}

}  // namespace
