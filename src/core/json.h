#pragma once
// JSON on the bridge: ordered objects (key order is part of every record's contract), compact
// output that never throws on invalid UTF-8, and strict readers whose messages are the ones the
// command layer reports ("invalid type: …, expected …", "missing field `…`", …).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"  // to_valid_utf8, which JSON writers need for outside text

namespace core {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD instead of an exception.
std::string dump_json(const Json& value);
// Two-space indentation, for documents people read.
std::string dump_json_pretty(const Json& value);

// A string as compact JSON text, quotes included, appended byte for byte as dump_json writes it:
// the same escapes, and invalid UTF-8 replaced by U+FFFD the same way.
void append_json_string(std::string& out, std::string_view text);

// A record's optional text field: the text, or null when there is none.
Json optional_text(const std::optional<std::string>& text);

// A result written as JSON text by a hot path (a listing of many records), carried through the
// command layer as a Json value of its own kind so that no node is built per field. Only a reply
// writer (append_reply_value) opens it; anything else sees an opaque value.
Json written_json(std::string text);
// The text of a value made by written_json; nothing for any other value.
std::optional<std::string_view> written_text(const Json& value);
// Appends a reply value as compact JSON text: a written_json value as it was written, any other
// value as dump_json writes it.
void append_reply_value(std::string& out, const Json& value);
// The bridge's reply, {"ok":value} or {"err":value}, as compact text. A written_json value's text
// becomes the reply itself, the wrapper written around it in its own buffer, so a listing of many
// megabytes is not copied again (nor copied twice as the closing brace outgrows an exact fit).
std::string reply_text(bool ok, Json value);

// Builds an object whose keys are known to be distinct, appending without the per-key lookup that
// ordered objects otherwise do (records on hot paths: listings, host lists).
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t keys) : value_(Json::object()) {
    value_.get_ref<Json::object_t&>().reserve(keys);
  }
  ObjectBuilder& add(const char* key, Json v) {
    value_.get_ref<Json::object_t&>().emplace_back(key, std::move(v));
    return *this;
  }
  Json take() { return std::move(value_); }

 private:
  Json value_;
};

// Records nest a few levels; anything past this is refused before it is parsed.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses JSON text. Fails with ReadError carrying the parser's message for anything the parser
// refuses (syntax, numbers out of range) and for nesting deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

// A value could not be read as the kind a reader wanted. The message is the reason alone; the
// command layer wraps it in "invalid args `{}` for command `{}`: {}".
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace read {

// How a value shows up in a type error: `string "x"`, "integer `5`", "floating point `2.0`",
// "boolean `true`", "null", "sequence", "map".
std::string unexpected(const Json& value);
[[noreturn]] void invalid_type(const Json& value, std::string_view expected);
[[noreturn]] void invalid_value(const Json& value, std::string_view expected);

std::string string(const Json& value);
bool boolean(const Json& value);
std::uint8_t u8(const Json& value);
std::uint16_t u16(const Json& value);
std::uint32_t u32(const Json& value);
std::uint64_t u64(const Json& value);
std::vector<std::uint8_t> bytes(const Json& value);
std::vector<std::string> strings(const Json& value);

// Optional values: null counts as absent.
std::optional<std::string> opt_string(const Json& value);
std::optional<bool> opt_boolean(const Json& value);

// A unit enumeration: the exact variant text, or an object with that text as its single key and
// null as its value. Returns the variant's index in `variants`.
std::size_t variant(const Json& value, std::span<const std::string_view> variants);

template <class T>
std::vector<T> list(const Json& value, const std::function<T(const Json&)>& element) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(element(item));
  return out;
}

// Reads a record in either of its two forms: an object whose keys may come in any order (unknown
// keys are skipped), or an array holding every field by position.
//
//   Record r;
//   read::Struct s(value, "SaveHostPayload", {"id", "label", ...});
//   s.optional(0, [&](const Json& v) { r.id = read::string(v); });
//   s.required(1, [&](const Json& v) { r.label = read::string(v); });
//   s.finish();
//
// Fields must be visited in table order. In the object form the reader first reads every present
// field in the order the object holds them, then reports the first missing required field.
class Struct {
 public:
  using FieldReader = std::function<void(const Json&)>;

  Struct(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields);

  void required(std::size_t index, FieldReader reader);
  // Missing or null: absent.
  void optional(std::size_t index, FieldReader reader);
  // Missing: keeps its default; null is handed to the reader (which refuses it).
  void defaulted(std::size_t index, FieldReader reader);
  // Runs the readers and checks lengths and required fields.
  void finish();

 private:
  enum class Mode { Required, Optional, Defaulted };
  struct Slot {
    FieldReader reader;
    Mode mode = Mode::Optional;
  };
  const Json& value_;
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<Slot> slots_;
};

}  // namespace read
}  // namespace core
