// The assistant's chat-completion client: endpoint vetting, the request bytes and the reply
// mapping as tables, then the exchange against an in-process HTTP(S) peer whose CA is made when the
// suite starts, and the commands that keep an API key encrypted in hosts.db and use it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "ai_assistant/chat_completion.h"
#include "commands/app_state.h"
#include "core/error.h"
#include "core/runtime.h"
#include "fixtures/tls_server.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace {

using ai_assistant::AiEndpoint;
using fixtures::bytes;
using fixtures::chain;
using fixtures::TestCa;
using fixtures::TestConnection;
using fixtures::TestServer;
using models::AiChatMessage;

// The endpoint parser and the loopback-only dialer both fail with this text, so the parse table,
// ask() and the direct dial below all compare against this one string.
const char* const kLoopbackOnly =
    "Plain HTTP is only allowed for local loopback (localhost / 127.0.0.1). Use HTTPS for remote models.";


// A minimal successful chat reply around `content`. core::Json(content).dump() quotes and escapes
// the text, so any string can be embedded. Its model field names something other than what was
// asked, which lets a test see that the reply keeps the asked model.
std::string answer(const std::string& content) {
  return R"({"model":"other","choices":[{"message":{"role":"assistant","content":)" + core::Json(content).dump() +
         "}}]}";
}

// Each row holds either the parsed endpoint or the exact error text. Surrounding spaces and
// trailing slashes are dropped, and /chat/completions is appended unless the path already ends
// with it. A query stays where it was, with the path appended after it. The default ports are 443
// and 80, and the host keeps its case.
TEST(AiEndpoint, vets_base_addresses_step_by_step) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {" https://api.example.com/v1/// ", "api.example.com", 443, true, "/v1/chat/completions", nullptr},
      {"https://api.example.com/v1/chat/completions", "api.example.com", 443, true, "/v1/chat/completions", nullptr},
      {"https://api.example.com", "api.example.com", 443, true, "/chat/completions", nullptr},
      {"https://api.example.com/v1?key=x", "api.example.com", 443, true, "/v1?key=x/chat/completions", nullptr},
      {"https://api.example.com:8443/v1", "api.example.com", 8443, true, "/v1/chat/completions", nullptr},
      {"http://LocalHost:11434/v1", "LocalHost", 11434, false, "/v1/chat/completions", nullptr},
      {"http://127.0.0.1/v1", "127.0.0.1", 80, false, "/v1/chat/completions", nullptr},
      {"http://::1/v1", "::1", 80, false, "/v1/chat/completions", nullptr},
      {"http://[::1]:11434/v1", nullptr, 0, false, nullptr, kLoopbackOnly},
      {"http://127.0.0.2/v1", nullptr, 0, false, nullptr, kLoopbackOnly},
      {"http://api.example.com/v1", nullptr, 0, false, nullptr, kLoopbackOnly},
      {"HTTPS://api.example.com/v1", nullptr, 0, false, nullptr,
       "API Base URL must start with https:// (or http://localhost for local Ollama)"},
      {"ftp://api.example.com", nullptr, 0, false, nullptr,
       "API Base URL must start with https:// (or http://localhost for local Ollama)"},
      {"https://api.example.com/v 1", nullptr, 0, false, nullptr, "Invalid characters in API Base URL"},
      {"https://api.example.com/v1\r\nX: y", nullptr, 0, false, nullptr, "Invalid characters in API Base URL"},
      {"https:///v1", nullptr, 0, false, nullptr, "API Base URL is missing host"},
      {"https://user:pw@api.example.com/v1", nullptr, 0, false, nullptr, "Userinfo is not allowed in API Base URL"},
      {"https://api.example.com:/v1", nullptr, 0, false, nullptr,
       "Invalid port in API Base URL: cannot parse integer from empty string"},
      {"https://api.example.com:70000/v1", nullptr, 0, false, nullptr,
       "Invalid port in API Base URL: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A row with an error expects the call to fail with exactly that text.
    if (c.error) {
      EXPECT_EQ(chain([&] { ai_assistant::parse_ai_endpoint(c.url); }), c.error);
      continue;
    }
    // Only rows without an error get here, so host and path are never null below.
    AiEndpoint e = ai_assistant::parse_ai_endpoint(c.url);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.tls, c.tls);
    EXPECT_EQ(e.path, c.path);
  }
}

TEST(AiRequest, body_is_compact_with_keys_in_byte_order) {
  struct Case {
    std::string model;
    std::vector<AiChatMessage> messages;
    std::string body;
  };
  const Case cases[] = {
      {" gpt-x ", {{"user", "hi"}},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","stream":false,"temperature":0.2})"},
      {"m",
       {{"system", "be \"brief\"\n"}, {"user", "磁盘 ✓ \\ \t"}},
       "{\"messages\":[{\"content\":\"be \\\"brief\\\"\\n\",\"role\":\"system\"},{\"content\":\"磁盘 ✓ \\\\ \\t\","
       "\"role\":\"user\"}],\"model\":\"m\",\"stream\":false,\"temperature\":0.2}"},
      {"m", {{"user", "\x1b[31m"}},
       R"({"messages":[{"content":"\u001b[31m","role":"user"}],"model":"m","stream":false,"temperature":0.2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ai_assistant::request_body(c.model, c.messages), c.body);
  }
}

// The head has a fixed order: request line, Host, User-Agent, Content-Type, Accept,
// Content-Length, Connection: close. An Authorization line comes last, and only when the trimmed
// key is not empty.
TEST(AiRequest, head_is_exact_and_the_key_is_checked) {
  AiEndpoint tls{"api.example.com", 443, true, "/v1/chat/completions"};
  // The key is trimmed of spaces and tabs before it becomes the Bearer token.
  EXPECT_EQ(ai_assistant::request_bytes(tls, "  sk-abc \t", "{}"),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: api.example.com\r\nUser-Agent: Ruvex/1.0.0\r\n"
            "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\nAuthorization: Bearer sk-abc\r\n\r\n{}");
  AiEndpoint local{"localhost", 11434, false, "/v1/chat/completions"};
  std::string blank = ai_assistant::request_bytes(local, "   ", "{\"a\":\"é\"}");
  // Host carries the port only when it is not the scheme's default: 11434 appears here, 80 does
  // not below.
  EXPECT_NE(blank.find("\r\nHost: localhost:11434\r\n"), std::string::npos);
  // {"a":"é"} is nine characters, but é takes two bytes in UTF-8, so the length is 10.
  EXPECT_NE(blank.find("\r\nContent-Length: 10\r\n"), std::string::npos);  // bytes, not characters
  EXPECT_EQ(blank.find("Authorization"), std::string::npos);
  EXPECT_TRUE(blank.ends_with("\r\nConnection: close\r\n\r\n{\"a\":\"é\"}"));
  AiEndpoint port80{"localhost", 80, false, "/chat/completions"};
  EXPECT_NE(ai_assistant::request_bytes(port80, "", "{}").find("\r\nHost: localhost\r\n"), std::string::npos);
  // A CR or LF in the key would end the Authorization line and start another header, so these keys
  // make request_bytes fail instead of returning bytes.
  for (const char* key : {"sk-a\nb", "sk-a\r\nX-Injected: 1"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(chain([&] { ai_assistant::request_bytes(tls, key, "{}"); }), "Invalid characters in API key");
  }
}

// Each row is a raw response and what read_reply makes of it: the content, or the error text.
// Content and reasoning are trimmed, and blank reasoning counts as none.
TEST(AiReply, maps_statuses_and_bodies) {
  struct Case {
    std::string response;
    const char* content;  // or the error chain
    const char* reasoning = nullptr;
  };
  // On 200, a content that is not a string, an empty choices list or a body that is not JSON fails
  // as an empty response. Other statuses take error.message when it is a string, even blank.
  // Failing that, they take a top-level message, then a generic text for other JSON, then the body
  // itself with invalid UTF-8 as U+FFFD. Headers must be UTF-8, and Transfer-Encoding matches in
  // any case. A chunk size of 40 (hex, 64 bytes) followed by two bytes is truncated.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n" + answer("  use `df -h`\n"), "use `df -h`"},
      {"HTTP/1.1 200 OK\r\n\r\n"
       R"({"choices":[{"message":{"content":"","reasoning_content":"  thinking  "}}]})",
       "", "thinking"},
      {"HTTP/1.1 200 OK\r\n\r\n"
       R"({"choices":[{"message":{"content":"ok","reasoning_content":"   "}}]})",
       "ok"},
      {"HTTP/1.1 200 OK\r\n\r\n"
       R"({"choices":[{"message":{"content":null,"reasoning_content":7}}]})",
       "AI provider returned an empty response"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"choices\":[]}", "AI provider returned an empty response"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", "AI provider returned an empty response"},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n\r\n"
       R"({"error":{"message":"Incorrect API key provided","type":"auth"}})",
       "HTTP 401: Incorrect API key provided"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\nupstream exploded\n", "HTTP 500: upstream exploded\n"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\nbad \xff bytes", "HTTP 502: bad \xEF\xBF\xBD bytes"},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"detail\":\"nope\"}", "HTTP 404: AI provider returned an error"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n{\"message\":\"model not found\"}", "HTTP 400: model not found"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n[\"message\"]", "HTTP 400: AI provider returned an error"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":{\"message\":\"  \"},\"message\":\"quota\"}", "HTTP 403:   "},
      {"HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":{\"code\":1},\"message\":\"\"}", "HTTP 403: "},
      // An empty body is not JSON: it stands as the provider's (empty) text.
      {"HTTP/1.1 503 Unavailable\r\n\r\n", "HTTP 503: "},
      {"HTTP/1.1 301 Moved\r\nLocation: https://elsewhere.example/\r\n\r\n", "HTTP 301: "},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json", "Incomplete HTTP response from AI provider"},
      {"HTTP/1.1\r\n\r\n{}", "Invalid HTTP status code"},
      {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n{}", "invalid utf-8 sequence from index 20"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5\r\n{\"cho\r\n", "AI provider returned an empty response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{}", "Truncated chunked HTTP response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5{}", "Malformed chunked HTTP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    std::string got;
    std::optional<std::string> reasoning;
    try {
      auto reply = ai_assistant::read_reply(bytes(c.response), "asked-model");
      got = reply.content;
      reasoning = reply.reasoning;
      EXPECT_EQ(reply.model, "asked-model");  // not what the provider says
    } catch (const core::Error& e) {
      // The error text is joined with ": ", the form the rows' error strings take.
      got = e.joined(": ");
    }
    EXPECT_EQ(got, c.content);
    // value_or turns an absent reasoning into "(none)", and a row without reasoning expects that
    // same text, so both sides compare as strings.
    EXPECT_EQ(reasoning.value_or("(none)"), c.reasoning ? c.reasoning : "(none)");
  }
}

TEST(AiTransport, loopback_addresses_are_recognised) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},   {"::1", true},     {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false}, {"192.0.2.1", false},   {"::2", false},    {"::ffff:10.0.0.1", false},
  };
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(net::is_loopback(asio::ip::make_address(text)), loopback);
  }
}

// Runs the real client against an in-process server. One CA serves the whole suite and issues each
// TLS server a certificate for localhost and 127.0.0.1. options() adds that CA as an extra root to
// the assistant's client options.
class AiPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa("Tarnwick Assistant Test CA"); }
  static void TearDownTestSuite() { delete ca_; }

  std::unique_ptr<TestServer> serve_tls(TestServer::Script script) {
    fixtures::ServerOptions so;
    so.tls = ca_->issue({"localhost"}, {"127.0.0.1"});
    return std::make_unique<TestServer>(std::move(so), std::move(script));
  }
  std::unique_ptr<TestServer> serve_plain(TestServer::Script script) {
    return std::make_unique<TestServer>(fixtures::ServerOptions{}, std::move(script));
  }

  net::ClientOptions options() const {
    net::ClientOptions o = ai_assistant::client_options();
    o.trust.extra_roots_pem = ca_->cert_pem();
    return o;
  }

  struct Outcome {
    std::string error;
    models::AiChatReply reply;
  };

  // Sends a fixed request, two messages and a model padded with spaces, and returns the reply or
  // the error text instead of throwing. The coroutine runs on the runtime's executor, and get()
  // blocks the test until it ends.
  Outcome ask(const std::string& base_url, const std::string& key = "",
              std::chrono::milliseconds limit = ai_assistant::kChatLimit) {
    ai_assistant::ChatRequest request;
    request.base_url = base_url;
    request.api_key = core::SecretString(key);
    request.model = " test-model ";
    request.messages = {{"system", "be brief"}, {"user", "free disk?"}};
    auto run = [this, request, limit]() -> asio::awaitable<Outcome> {
      Outcome out;
      try {
        out.reply = co_await ai_assistant::chat_completion(request, options(), limit);
      } catch (const core::Error& e) {
        out.error = e.joined(": ");
      }
      co_return out;
    };
    return asio::co_spawn(runtime_.executor(), run(), asio::use_future).get();
  }

  static std::string base(const TestServer& s, const char* scheme = "https", const char* host = "127.0.0.1") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(s.port()) + "/v1/";
  }

  core::Runtime runtime_{2, 1};
  static TestCa* ca_;
};

TestCa* AiPeer::ca_ = nullptr;

// Compares the exact bytes the server received. The key and model are trimmed, Host carries the
// port since it is not the default, and Content-Length equals the body's size in bytes.
TEST_F(AiPeer, posts_the_exact_request_and_reads_the_answer) {
  auto server = serve_tls([](TestConnection& c) { c.write(fixtures::http_ok(answer("Run `df -h`."))); });
  auto out = ask(base(*server), " sk-test ");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.reply.content, "Run `df -h`.");
  EXPECT_EQ(out.reply.model, "test-model");
  const std::string body =
      R"({"messages":[{"content":"be brief","role":"system"},{"content":"free disk?","role":"user"}],)"
      R"("model":"test-model","stream":false,"temperature":0.2})";
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0], "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(server->port()) +
                                       "\r\nUser-Agent: Ruvex/1.0.0\r\nContent-Type: application/json\r\n"
                                       "Accept: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) +
                                       "\r\nConnection: close\r\nAuthorization: Bearer sk-test\r\n\r\n" + body);
}

// A JSON error body gives its error.message, a text body is quoted whole, and a redirect is
// reported by status with its empty body. The 500 reply has no Content-Length, so its body is
// whatever arrives before the server closes.
TEST_F(AiPeer, reports_provider_errors_with_their_status) {
  auto unauthorized = serve_tls([](TestConnection& c) {
    c.write("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 53\r\n\r\n"
            R"({"error":{"message":"Invalid API key","code":"401"}} )");
  });
  EXPECT_EQ(ask(base(*unauthorized), "bad").error, "HTTP 401: Invalid API key");

  auto broken = serve_tls([](TestConnection& c) { c.write("HTTP/1.1 500 Oops\r\n\r\nInternal failure, try later"); });
  EXPECT_EQ(ask(base(*broken)).error, "HTTP 500: Internal failure, try later");

  auto moved = serve_tls([](TestConnection& c) {
    c.write("HTTP/1.1 301 Moved\r\nLocation: https://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  });
  EXPECT_EQ(ask(base(*moved)).error, "HTTP 301: ");
  EXPECT_EQ(moved->connections(), 1);  // not followed
}

// The answer goes out in 7-byte chunks, each announced by its hex size plus a chunk extension the
// reader has to skip, e.g. "7;ext=1" for a full piece. The last piece may be shorter, and a
// zero-size chunk ends the body.
TEST_F(AiPeer, decodes_a_chunked_answer_sent_in_pieces) {
  const std::string json = answer("chunked answer");
  auto server = serve_tls([&](TestConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < json.size(); at += 7) {
      std::string piece = json.substr(at, 7);
      char size[16];
      std::snprintf(size, sizeof size, "%zx;ext=1", piece.size());
      c.write(std::string(size) + "\r\n" + piece + "\r\n");
    }
    c.write("0\r\n\r\n");
  });
  auto out = ask(base(*server));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.reply.content, "chunked answer");
}

// Providers whose servers end the connection without close_notify: a whole Content-Length or
// chunked answer is read; one cut before its framing ends is not taken as an answer.
TEST_F(AiPeer, a_whole_framed_answer_needs_no_close_notify) {
  // chunked holds the head, the hex size line of one chunk and the JSON, without the CRLF that
  // closes the chunk. The cases append that CRLF with or without the final zero-size chunk.
  const std::string json = answer("framed");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", json.size());
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + json;
  struct Case {
    const char* name;
    std::string response;
    std::string error;
  };
  // A response cut after its first 60 bytes, short of its Content-Length, gives kTruncatedTls
  // rather than a reply built from what arrived. So does a chunked body that lacks its zero-size
  // chunk.
  const std::vector<Case> cases{
      {"length", fixtures::http_ok(json), ""},
      {"chunked", chunked + "\r\n0\r\n\r\n", ""},
      {"length, cut mid-body", fixtures::http_ok(json).substr(0, 60), net::kTruncatedTls},
      {"chunked, cut before the last chunk", chunked + "\r\n", net::kTruncatedTls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve_tls([&c](TestConnection& conn) {
      conn.write(c.response);
      conn.end_without_close_notify();
    });
    auto out = ask(base(*server));
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out.reply.content, "framed");
    }
  }
}

// The cap counts head and body together. A response padded with spaces to exactly kMaxReplyBytes
// is read, and one byte more is refused. total must exceed the head and JSON sizes.
TEST_F(AiPeer, caps_the_whole_response_at_two_mebibytes) {
  auto sized = [&](std::size_t total) {
    return serve_tls([total](TestConnection& c) {
      std::string head = "HTTP/1.1 200 OK\r\n\r\n";
      std::string json = answer("big");
      // Padding after the JSON value is white space, which the parser accepts.
      c.write(head + json + std::string(total - head.size() - json.size(), ' '));
    });
  };
  auto at_limit = sized(ai_assistant::kMaxReplyBytes);
  EXPECT_EQ(ask(base(*at_limit)).reply.content, "big");
  auto over = sized(ai_assistant::kMaxReplyBytes + 1);
  EXPECT_EQ(ask(base(*over)).error, "AI response exceeded size limit");
}

// localhost passes in any case, while any other name is refused with the loopback text.
TEST_F(AiPeer, plain_http_reaches_only_the_loopback) {
  auto server = serve_plain([](TestConnection& c) { c.write(fixtures::http_ok(answer("local model"))); });
  for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    auto out = ask(base(*server, "http", host));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.reply.content, "local model");
  }
  EXPECT_EQ(ask("http://example.com:" + std::to_string(server->port()) + "/v1").error, kLoopbackOnly);
  // Whatever a name resolves to, a plain connection dials loopback addresses only: an address
  // outside is refused before any packet leaves.
  auto dial = [this](const std::string& host) -> std::string {
    // Calls the stream opener directly with loopback_only set, so the check falls on the address
    // itself, not on a URL.
    auto run = [this, host]() -> asio::awaitable<std::string> {
      net::ClientOptions o = options();
      o.loopback_only = true;
      try {
        co_await net::open_stream(host, 9, false, o);
      } catch (const core::Error& e) {
        co_return e.joined(": ");
      }
      co_return "(connected)";
    };
    return asio::co_spawn(runtime_.executor(), run(), asio::use_future).get();
  };
  // An IPv4-mapped IPv6 form of an outside address is refused as well.
  EXPECT_EQ(dial("192.0.2.1"), kLoopbackOnly);
  EXPECT_EQ(dial("::ffff:192.0.2.1"), kLoopbackOnly);
  // The TLS client names the port when it cannot connect.
  const auto closed_port = [&] {
    // The server is destroyed when this lambda returns, so nothing listens on its port when the
    // request below dials it.
    auto gone = serve_plain([](TestConnection&) {});
    return gone->port();
  }();
  std::string refused = ask("http://127.0.0.1:" + std::to_string(closed_port) + "/v1").error;
  // Only the prefix is fixed; what follows is the connect error's own text, which depends on the
  // system.
  EXPECT_TRUE(refused.starts_with("Unable to connect to 127.0.0.1:" + std::to_string(closed_port) + ": ")) << refused;
}

// Bad arguments fail before any connection: the model is trimmed, so spaces count as empty, and an
// empty message list is refused. The base URL points at port 1, so reaching the network here would
// give a connection error instead of these.
TEST_F(AiPeer, checks_arguments_before_any_connection_and_bounds_the_time) {
  ai_assistant::ChatRequest request;
  request.base_url = "https://127.0.0.1:1/v1";
  request.model = "  ";
  request.messages = {{"user", "x"}};
  auto run = [&](ai_assistant::ChatRequest r, std::chrono::milliseconds limit) {
    auto op = [this, r, limit]() -> asio::awaitable<std::string> {
      try {
        co_await ai_assistant::chat_completion(r, options(), limit);
      } catch (const core::Error& e) {
        co_return e.joined(": ");
      }
      co_return "";
    };
    return asio::co_spawn(runtime_.executor(), op(), asio::use_future).get();
  };
  EXPECT_EQ(run(request, ai_assistant::kChatLimit), "Model name cannot be empty");
  request.model = "m";
  request.messages.clear();
  EXPECT_EQ(run(request, ai_assistant::kChatLimit), "Messages cannot be empty");

  // A peer that answers nothing: the limit ends the call.
  auto stalled = serve_tls([](TestConnection& c) { c.wait_for_client_close(); });
  request.base_url = base(*stalled);
  request.messages = {{"user", "x"}};
  // A server that only waits for the client to close answers nothing. The 300 ms limit ends the
  // call, and the timer's own message follows the timeout text.
  EXPECT_EQ(run(request, std::chrono::milliseconds(300)), "AI request timed out: deadline has elapsed");
}

// The commands: a stored key is encrypted at rest, used when the page sends none, and never
// handed back.
class AiKeyCommands : public ::testing::Test {
 protected:
  // Each test gets a fresh host store in its own temporary directory, registered as app state so
  // the commands called through the harness use it.
  void SetUp() override {
    store_ = storage::HostStore::open(dir_.path());
    h_.managed().register_app_state(commands::make_app_state(store_));
  }

  core::Json chat_args(const TestServer& s, const std::string& key, const std::string& provider) {
    core::Json args = {{"baseUrl", "http://127.0.0.1:" + std::to_string(s.port()) + "/v1"},
                       {"apiKey", key},
                       {"model", "local"},
                       {"messages", core::Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    if (!provider.empty()) args["providerId"] = provider;
    return args;
  }

  // Answers each connection with padded content, which comes back trimmed to "fine" in the
  // command's result.
  static std::unique_ptr<TestServer> serve_plain_answer() {
    return std::make_unique<TestServer>(fixtures::ServerOptions{},
                                        [](TestConnection& c) { c.write(fixtures::http_ok(answer("  fine "))); });
  }

  storage_test::TempDir dir_;
  std::shared_ptr<storage::HostStore> store_;
  testing_support::DispatchHarness h_;
};

// set_ai_api_key trims the key, writes it to disk only in encrypted form and returns null.
TEST_F(AiKeyCommands, stored_key_is_encrypted_used_and_never_returned) {
  const std::string secret = "sk-stored-0123456789abcdef";
  auto saved = h_.call("set_ai_api_key", {{"providerId", "openai"}, {"apiKey", "  " + secret + " "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_TRUE(saved.value.is_null());
  // Not in the clear anywhere in the database files.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(storage_test::read_file(entry.path()).find(secret), std::string::npos);
  }

  auto server = serve_plain_answer();
  // A blank key with the provider id makes the command use the stored key. The key appears in the
  // Authorization header sent, but not in the result the page gets.
  auto used = h_.call("ai_chat_completion", chat_args(*server, "  ", "openai"));
  ASSERT_TRUE(used.ok) << used.value.dump();
  EXPECT_EQ(used.value, core::Json::parse(R"({"content":"fine","reasoning":null,"model":"local"})"));
  EXPECT_EQ(used.value.dump().find(secret), std::string::npos);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_NE(server->requests()[0].find("\r\nAuthorization: Bearer " + secret + "\r\n"), std::string::npos);

  // A key typed by the page wins; another provider's key is not borrowed; no provider, no key.
  h_.call("ai_chat_completion", chat_args(*server, "sk-typed", "openai"));
  h_.call("ai_chat_completion", chat_args(*server, "", "deepseek"));
  h_.call("ai_chat_completion", chat_args(*server, "", ""));
  // requests() keeps every request in order, so indexes 1 to 3 are the three calls above.
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].find("Authorization: Bearer sk-typed\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].find("Authorization"), std::string::npos);
  EXPECT_EQ(requests[3].find("Authorization"), std::string::npos);

  // Cleared: the next request goes without it.
  auto cleared = h_.call("clear_ai_api_key", {{"providerId", "openai"}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  h_.call("ai_chat_completion", chat_args(*server, "", "openai"));
  ASSERT_EQ(server->requests().size(), 5u);
  EXPECT_EQ(server->requests()[4].find("Authorization"), std::string::npos);
  EXPECT_FALSE(store_->read_ai_api_key("openai"));
}

// Each bad case fails with its message as the command's value. The key is trimmed before the empty
// check, CR, LF and ESC count as invalid, and 4097 bytes is too long. A provider id may not be
// empty, hold a space or contain dots and slashes.
TEST_F(AiKeyCommands, refuses_bad_keys_and_provider_ids_and_keeps_the_vault_honest) {
  struct Case {
    const char* provider;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"openai", "   ", "API key cannot be empty"},
      {"openai", "sk-a\nb", "Invalid characters in API key"},
      {"openai", "sk-\x1b[2J", "Invalid characters in API key"},
      {"openai", std::string(4097, 'k'), "API key is too long"},
      {"", "sk", "Invalid AI provider id"},
      {"Open AI", "sk", "Invalid AI provider id"},
      {"../x", "sk", "Invalid AI provider id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = h_.call("set_ai_api_key", {{"providerId", c.provider}, {"apiKey", c.key}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  EXPECT_FALSE(h_.call("set_ai_api_key", {{"providerId", "openai"}}).ok);  // missing argument

  // A stored key counts as an encrypted secret: without vault.key the store refuses to start
  // rather than make a new key that would orphan it.
  store_->save_ai_api_key("kimi", "sk-kimi");
  store_.reset();
  std::filesystem::remove(dir_.path() / "vault.key");
  std::string refused = chain([&] { storage::HostStore::open(dir_.path()); });
  EXPECT_NE(refused.find("vault.key is missing for encrypted credentials"), std::string::npos) << refused;
}

}  // namespace
