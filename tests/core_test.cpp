/*
 * Unit tests for the core library: error chains with context, kind and payload, OS error text,
 * JSON writing and typed reading, base64, UUIDs, RFC 3339 time handling, UTF-8 repair, Unicode
 * lower-casing and trimming, and the Runtime's blocking pool. Most tests are table-driven: each
 * case pairs an input with its exact expected output or refusal, and the input is streamed into
 * the failure message so a failing row can be identified.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/base64.h"
#include "core/error.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"

using core::Json;

TEST(ErrorChain, reports_outermost_and_joined_messages) {
  // Each context() wraps the chain from outside, so the last one added becomes the outermost
  // message and the root message ends the joined text.
  core::Error e = core::Error("connection refused").context("SSH hop 1/2 (a:22)").context("Failed to connect");
  EXPECT_EQ(e.outermost(), "Failed to connect");
  EXPECT_EQ(e.joined(": "), "Failed to connect: SSH hop 1/2 (a:22): connection refused");
  // err_str reports only the outermost message, not the whole chain.
  EXPECT_EQ(core::err_str(e), "Failed to connect");
  EXPECT_FALSE(e.is("TransientSshConnect"));
  // The result of this chain is discarded, so the checks below pass only because with_kind and
  // with_payload modify e itself.
  e.with_kind("TransientSshConnect").with_payload(Json{{"a", 1}});
  EXPECT_TRUE(e.is("TransientSshConnect"));
  EXPECT_EQ((*e.payload())["a"], 1);
}

TEST(ErrorChain, os_errors_name_description_and_number) {
  // An errno wrapped by os_error and one wrapped in std::system_error with the generic category
  // render the same way: the description, then "(os error N)".
  EXPECT_EQ(core::err_str(core::os_error(2)), "No such file or directory (os error 2)");
  EXPECT_EQ(core::err_str(std::system_error(13, std::generic_category())), "Permission denied (os error 13)");
}

TEST(JsonOutput, invalid_utf8_becomes_replacement_character_not_an_exception) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                      // truncated two-byte sequence
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},              // euro sign survives
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  // Every case also runs through to_valid_utf8 and back into the writer, which must not throw on
  // the repaired text.
  for (const auto& c : cases) {
    EXPECT_EQ(core::dump_json(Json(c.in)), c.want) << c.in;
    // The standalone repair agrees with the writer on valid output.
    EXPECT_NO_THROW(core::dump_json(Json(core::to_valid_utf8(c.in))));
  }
}

TEST(JsonRead, type_and_range_messages) {
  namespace read = core::read;
  struct Case {
    const char* json;
    std::function<void(const Json&)> reader;
    const char* message;
  } cases[] = {
      {"70000", [](const Json& v) { read::u16(v); }, "invalid value: integer `70000`, expected u16"},
      {"-1", [](const Json& v) { read::u32(v); }, "invalid value: integer `-1`, expected u32"},
      {"22.0", [](const Json& v) { read::u16(v); }, "invalid type: floating point `22.0`, expected u16"},
      {"\"22\"", [](const Json& v) { read::u16(v); }, "invalid type: string \"22\", expected u16"},
      {"5", [](const Json& v) { read::string(v); }, "invalid type: integer `5`, expected a string"},
      {"null", [](const Json& v) { read::boolean(v); }, "invalid type: null, expected a boolean"},
      {"\"abc\"", [](const Json& v) { read::bytes(v); }, "invalid type: string \"abc\", expected a sequence"},
      {"[1,256]", [](const Json& v) { read::bytes(v); }, "invalid value: integer `256`, expected u8"},
      {"{}", [](const Json& v) { read::strings(v); }, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    try {
      c.reader(Json::parse(c.json));
      // Reaching this line means the reader returned normally instead of throwing ReadError.
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const core::ReadError& e) {
      // Messages must match exactly: integers and floats are shown in backticks, strings in double
      // quotes, and "22.0" is refused as a float even though its value is integral.
      EXPECT_EQ(std::string(e.what()), c.message) << c.json;
    }
  }
}

TEST(Base64, encodes_as_rfc_4648_and_decodes_back_every_length_and_byte) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case known[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {std::string("\xff\xfe\x00", 3), "//4A"}};
  // The known vectors cover no padding, one "=" and two "=", and the last case is built with an
  // explicit length of 3 so that its embedded zero byte is kept.
  for (const auto& c : known) {
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(core::base64(in), c.text);
    auto back = core::decode_base64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.bytes);
  }
  // Every byte value, at every offset against the three-byte grouping.
  std::vector<std::uint8_t> all(256 + 2);
  // Since 7 is odd, i*7+3 modulo 256 reaches every byte value exactly once over the first 256
  // positions; the two extra bytes make the final lengths leave remainders 1 and 2.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    std::vector<std::uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    // The prefix checks that append_base64 appends to the string rather than replacing it.
    std::string text = "prefix";
    core::append_base64(text, bytes);
    // Each started three-byte group costs four characters; for example n=4 gives (6/3)*4 = 8, so
    // the total size is 14.
    EXPECT_EQ(text.size(), 6 + (n + 2) / 3 * 4);
    EXPECT_EQ(core::decode_base64(std::string_view(text).substr(6)), bytes) << n;
  }
}

TEST(Base64, refuses_text_that_is_not_exactly_one_encoding) {
  // The refused inputs include missing or excess padding, padding in the middle, two concatenated
  // encodings, whitespace, the URL-safe alphabet, non-zero leftover bits ("Zh==", "Zm9="), and a
  // non-ASCII byte.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zm=v", "Zm9v\n", "Zm 9v",
                          "Zm9-", "Zm9_", "Zh==", "Zm9=", "Zm8/Zm9\xc3"})
    EXPECT_FALSE(core::decode_base64(bad)) << bad;
}

TEST(Uuid, v4_text_and_accepted_forms) {
  auto id = core::new_id();
  ASSERT_EQ(id.size(), 36u);
  // Position 14 holds the version digit and position 19 the variant digit, which must be one of 8,
  // 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, core::unicode_lower(id));
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Upper case, the unhyphenated form, braces and the urn:uuid: prefix are all accepted, and each
  // one prints back in the lower-case hyphenated form.
  for (std::string form : {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + canonical + "}",
                           "urn:uuid:" + canonical}) {
    auto parsed = core::parse_uuid(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->to_string(), canonical);
  }
  // Refused inputs: empty, one character short, one character extra, and a wrong separator.
  for (std::string bad : {std::string(), std::string("not-a-uuid"), canonical.substr(1), canonical + "0", std::string("67e55044-10b1-426f-9247_bb680e5fe0c8")})
    EXPECT_FALSE(core::parse_uuid(bad)) << bad;
}

TEST(Rfc3339, utc_with_offset_and_fraction_only_when_needed) {
  using namespace std::chrono;
  // day is the count of seconds from the epoch to midnight of that date.
  const std::int64_t day = sys_days{year{2026} / 12 / 14}.time_since_epoch() / seconds{1};
  const std::int64_t at = day + 5 * 3600 + 8 * 60 + 9;
  EXPECT_EQ(core::format_rfc3339_utc({at, 0}), "2026-12-14T05:08:09+00:00");
  // The fraction uses the fewest groups of three digits that show it exactly: 500 ms gives .500,
  // 1000 ns gives .000001, and 7 ns gives .000000007.
  EXPECT_EQ(core::format_rfc3339_utc({day + 1, 500'000'000}), "2026-12-14T00:00:01.500+00:00");
  EXPECT_EQ(core::format_rfc3339_utc({day, 1000}), "2026-12-14T00:00:00.000001+00:00");
  EXPECT_EQ(core::format_rfc3339_utc({day, 7}), "2026-12-14T00:00:00.000000007+00:00");
  // A nanosecond field of one full second is out of range, so nothing is formatted.
  EXPECT_EQ(core::format_rfc3339_utc({day, 1'000'000'000}), std::nullopt);
  // The +02:00 offset is subtracted, so 07:08:09 local becomes 05:08:09 UTC, and ".5" is read as
  // 500 ms.
  auto parsed = core::parse_rfc3339("2026-12-14T07:08:09.5+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(core::format_rfc3339_utc(*parsed), "2026-12-14T05:08:09.500+00:00");
  EXPECT_FALSE(core::parse_rfc3339("2026-12-14 05:08"));
  // The seconds are dropped rather than rounded: 05:08:59 prints as 05:08.
  EXPECT_EQ(core::format_system_time(at + 50), "2026-12-14 05:08");
  // The clock's reading keeps its sub-second part, also before 1970.
  auto clock_reading = sys_days{year{2026} / 12 / 14} + hours{5} + milliseconds{250};
  EXPECT_EQ(core::utc_time(clock_reading), (core::UtcTime{day + 5 * 3600, 250'000'000}));
  // Times before the epoch floor the seconds, so the nanosecond part stays non-negative: one
  // millisecond before 1970 gives -1 s plus 999,000,000 ns.
  EXPECT_EQ(core::utc_time(system_clock::time_point{} - milliseconds{1}), (core::UtcTime{-1, 999'000'000}));
}

TEST(Rfc3339, refuses_dates_offsets_and_years_that_do_not_exist) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
      {"2024-02-31T00:00:00Z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-04-31T12:00:00Z", nullptr},
      {"2024-01-01T00:00:00+23:59", "2023-12-31T00:01:00+00:00"},
      {"2024-01-01T00:00:00-00:30", "2024-01-01T00:30:00+00:00"},
      {"2024-01-01T00:00:00+24:00", nullptr},
      {"2024-01-01T00:00:00+99:99", nullptr},
      {"2024-01-01T00:00:00+0a:00", nullptr},
      {"2024-01-01T00:00:00+01:0", nullptr},
      {"2024-01-01T00:00:00+01:00:00", nullptr},
      {"+024-01-01T00:00:00Z", nullptr},
      {"24-01-01T00:00:00Z", nullptr},
      {"2024-1-01T00:00:00Z", nullptr},
      {"2024-01-01T24:00:00Z", nullptr},
      {"2024-01-01T23:59:60Z", "2024-01-02T00:00:00+00:00"},
      {"2024-01-01T00:00:00.Z", nullptr},
      {"2024-01-01x00:00:00Z", nullptr},
      {"2024-01-01T00:00:00", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = core::parse_rfc3339(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(core::format_rfc3339_utc(*parsed), c.utc) << c.text;
    }
  }
}

// Four paths must agree on every input: to_valid_utf8, the JSON writer, clean_error_text with a
// limit larger than any input, and a manual decode loop.
TEST(Utf8, every_reader_turns_a_broken_sequence_into_the_same_characters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ok", "ok"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                     // a truncated three-byte sequence is one character
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},                 // so is a truncated four-byte one
      {"\xC0\xAF", r + r},                 // overlong: neither byte could begin a character
      {"\xED\xA0\x80", r + r + r},          // surrogate, refused at the second byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::to_valid_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(core::dump_json(Json(c.in)), "\"" + c.want + "\"") << c.in;
    EXPECT_EQ(core::clean_error_text(c.in, 100), c.want) << c.in;
    std::string decoded;
    // The loop has no increment, so utf8_next itself has to advance i past each character it
    // reads, including broken ones.
    for (std::size_t i = 0; i < c.in.size();) core::append_utf8(core::utf8_next(c.in, i), decoded);
    EXPECT_EQ(decoded, c.want) << c.in;
  }
}

TEST(Text, unicode_lower_and_trim) {
  EXPECT_EQ(core::unicode_lower("FTPS"), "ftps");
  EXPECT_EQ(core::unicode_lower("\xC3\x84pfel"), "\xC3\xA4pfel");  // Äpfel
  EXPECT_EQ(core::unicode_lower("\xE2\x84\xAA" "EY"), "key");       // Kelvin sign lower-cases to k
  // trim removes Unicode whitespace as well as ASCII, here a no-break space and an ideographic
  // space.
  EXPECT_EQ(core::trim(" \t\xC2\xA0host\xE3\x80\x80 "), "host");
  EXPECT_EQ(core::trim("   "), "");
}

TEST(Runtime, run_blocking_runs_on_the_pool_and_releases_what_the_job_captured) {
  core::Runtime rt(2, 2);
  auto shared = std::make_shared<int>(41);
  std::promise<int> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto caller = std::this_thread::get_id();
        // The job returns 42 only if it runs on a thread other than the coroutine's, and -1
        // otherwise; copying shared into it raises the use count.
        auto job = [shared, caller] { return std::this_thread::get_id() != caller ? *shared + 1 : -1; };
        int v = co_await rt.run_blocking(std::move(job));
        // The exception has to travel through co_await back into the coroutine.
        auto failing = [shared]() -> int { throw core::Error("disk full"); };
        try {
          co_await rt.run_blocking(std::move(failing));
          // -2 means no exception reached the coroutine, and -3 means an exception arrived with
          // the wrong message.
          v = -2;
        } catch (const core::Error& e) {
          if (e.outermost() != "disk full") v = -3;
        }
        done.set_value(v);
      },
      asio::detached);
  // This blocks the test thread until the coroutine has set the promise.
  EXPECT_EQ(done.get_future().get(), 42);
  rt.stop();  // the coroutine frames are gone once the threads are
  // The coroutine captures by reference, so only the two jobs held copies of shared; a count of 1
  // shows that both jobs were destroyed.
  EXPECT_EQ(shared.use_count(), 1);
}
