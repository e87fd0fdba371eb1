/*
 * Writes JSON text, reads it back under a nesting limit, and turns parsed values into typed fields
 * with the messages the command layer reports. append_json_string copies runs of plain bytes in
 * one piece and falls back to dump_json only on broken UTF-8, so both give the same bytes.
 * written_json wraps prebuilt text in a one-key object that written_text recognises and reply_text
 * unwraps without copying. The read namespace checks types and ranges; Struct collects one reader
 * per field index first and runs them all in finish, from either an array or an object.
 */
#include "core/json.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace core {

std::string dump_json(const Json& value) {
  // Indent -1 gives one line with no added spaces; the replace handler turns invalid UTF-8 into
  // U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The single key of the object that carries written JSON text: a control character, so no record's
// key (camelCase names) can ever be taken for it. The text is moved in, never copied.
constexpr std::string_view kWrittenJsonKey = "\x01written-json";

// The length of the well-formed UTF-8 sequence at text[i] (a lead byte of 0x80 or more), or 0
// when it is broken: overlong forms, surrogates and code points past U+10FFFF are broken too.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // Bytes are read as unsigned so comparisons against 0x80 and above hold where char is signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  // Lead E0 raises the second byte's floor to A0 (overlong three-byte forms), ED caps it at 9F
  // (surrogates), F0 raises it to 90 (overlong four-byte forms), F4 caps it at 8F (past U+10FFFF);
  // e.g. ED A0 80 fails the second-byte check since A0 > 9F.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, continuation bytes 80..BF and F5 and above are never valid leads.
    return 0;
  }
  // A sequence cut off by the end of the text counts as broken.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Kept so the broken-text fallback can discard everything this call appended, the opening quote
  // and any copied runs.
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than quote and backslash stays in the pending run, copied later in one
    // append.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid multibyte sequence is skipped whole and stays in the plain run, copied unchanged.
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        // Rare: broken text goes through the library's own replacement, so the result stays the
        // one dump_json gives.
        out.resize(start);
        out += dump_json(Json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    // The pending run is flushed before the escape is written.
    out.append(text.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
    // The next plain run begins just after the escaped byte.
    plain = ++i;
  }
  // Copies the trailing run; empty text appends nothing here, so the result is two quotes.
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json written_json(std::string text) {
  Json value = Json::object();
  // Appends straight to the ordered entry vector, skipping the key lookup; the text is moved into
  // the value.
  value.get_ref<Json::object_t&>().emplace_back(std::string(kWrittenJsonKey), Json(std::move(text)));
  return value;
}

std::optional<std::string_view> written_text(const Json& value) {
  // Only a one-entry object whose key is the marker and whose value is a string qualifies; every
  // other value is treated as ordinary JSON.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto& entry = *value.get_ref<const Json::object_t&>().begin();
  if (entry.first != kWrittenJsonKey || !entry.second.is_string()) return std::nullopt;
  // The view points into value's own string, so it lasts only while value lives unchanged.
  return std::string_view(entry.second.get_ref<const std::string&>());
}

void append_reply_value(std::string& out, const Json& value) {
  if (auto text = written_text(value)) {
    // The stored text is appended unchanged.
    out += *text;
    return;
  }
  out += dump_json(value);
}

std::string reply_text(bool ok, Json value) {
  // The prefixes are 6 and 7 bytes; the closing brace adds one more.
  const std::string_view open = ok ? "{\"ok\":" : "{\"err\":";
  if (written_text(value)) {
    // value is owned by this call, so its string buffer can be taken rather than copied.
    std::string text = std::move(value.get_ref<Json::object_t&>().begin()->second.get_ref<std::string&>());
    // Example: 1000 bytes of text with ok true needs 6 + 1000 + 1 = 1007 bytes.
    const std::size_t size = open.size() + text.size() + 1;
    // When capacity is short, one exact reserve and two appends copy the text once, where an
    // insert could reallocate and the closing brace could reallocate again.
    if (text.capacity() < size) {
      std::string out;
      out.reserve(size);
      out += open;
      out += text;
      out += '}';
      return out;
    }
    text.insert(0, open);  // room to spare: moved along in place
    text += '}';
    return text;
  }
  // Any other value is dumped after the prefix.
  std::string out(open);
  out += dump_json(value);
  out += '}';
  return out;
}

namespace {

// The deepest nesting of arrays and objects in the text, counted outside strings; stops counting
// once past `limit`. Works on text the parser may still refuse.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  // depth is the current count of open brackets, deepest the highest count seen so far.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Returns as soon as deepest passes limit, since the caller only asks whether it is over;
        // with limit 128 the 129th nested opener returns 129 without scanning further.
        if (++depth > deepest && (deepest = depth) > limit) return deepest;
        break;
      case ']':
      case '}':
        // Unmatched closers are not counted below zero; the parser refuses them afterwards.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json(std::string_view text) {
  // Every value is read and later released by recursion; a deep enough document would exhaust
  // the stack of whichever thread reads it.
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth)
    throw ReadError("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  try {
    // ordered_json keeps object keys in the order the text gives them.
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Parse errors, and numbers out of range ("1e400") among the others.
    throw ReadError(e.what());
  }
}

namespace read {

// Whole numbers below 1e16 print with one decimal, e.g. 2 as "2.0"; any other value uses 17
// significant digits, e.g. 0.1 as "0.10000000000000001".
static std::string float_text(double d) {
  if (std::isfinite(d) && std::fabs(d) < 1e16 && d == std::floor(d)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + core::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "sequence";  // bytes that came in the bridge's compact form
    default: return "value";
  }
}

void invalid_type(const Json& value, std::string_view expected) {
  throw ReadError("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}

void invalid_value(const Json& value, std::string_view expected) {
  throw ReadError("invalid value: " + unexpected(value) + ", expected " + std::string(expected));
}

std::string string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool boolean(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

template <class T>
static T unsigned_value(const Json& v, std::string_view name) {
  // Parsed text stores non-negative integers as unsigned, values built in code may be signed.
  if (v.is_number_integer()) {
    // Parsed non-negative integers are stored unsigned, so only signed storage can hold a
    // negative; e.g. -1 built in code is an invalid value.
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) invalid_value(v, name);
    auto n = v.get<std::uint64_t>();
    // Example: 300 read as u8 exceeds 255 and is an invalid value, not a type error.
    if (n > std::numeric_limits<T>::max()) invalid_value(v, name);
    return static_cast<T>(n);
  }
  // Floats such as 5.0, strings and everything else are type errors; invalid_type never returns.
  invalid_type(v, name);
}

std::uint8_t u8(const Json& v) { return unsigned_value<std::uint8_t>(v, "u8"); }
std::uint16_t u16(const Json& v) { return unsigned_value<std::uint16_t>(v, "u16"); }
std::uint32_t u32(const Json& v) { return unsigned_value<std::uint32_t>(v, "u32"); }
std::uint64_t u64(const Json& v) { return unsigned_value<std::uint64_t>(v, "u64"); }

std::vector<std::uint8_t> bytes(const Json& v) {
  // The bridge hands over payloads that arrived in its compact wire form as one binary value.
  if (v.is_binary()) return v.get_binary();
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // Each element must be an integer from 0 to 255; the first one that is not throws.
  for (const auto& item : v) out.push_back(u8(item));
  return out;
}

std::vector<std::string> strings(const Json& v) {
  return list<std::string>(v, [](const Json& item) { return string(item); });
}

std::optional<std::string> opt_string(const Json& v) {
  // Only null means absent; any other non-string still fails as a type error.
  if (v.is_null()) return std::nullopt;
  return string(v);
}

std::optional<bool> opt_boolean(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return boolean(v);
}

// Example: three variants a, b, c give "one of `a`, `b`, `c`"; one or two are written without "one
// of".
static std::string expected_variants(std::span<const std::string_view> variants) {
  if (variants.size() == 1) return "`" + std::string(variants[0]) + "`";
  if (variants.size() == 2)
    return "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

std::size_t variant(const Json& v, std::span<const std::string_view> variants) {
  std::string text;
  if (v.is_object()) {
    // The object form needs exactly one key whose value is null, e.g. {"Fast":null}.
    if (v.size() != 1) invalid_value(v, "map with a single key");
    const Json& inner = v.begin().value();
    if (!inner.is_null()) invalid_type(inner, "unit variant");
    text = v.begin().key();
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    invalid_type(v, "string or map");
  }
  // Matching is exact and case-sensitive; the first equal entry's index is returned.
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == text) return i;
  throw ReadError("unknown variant `" + core::shortened(text) + "`, expected " + expected_variants(variants));
}

// value is held by reference and must outlive the Struct; each slot starts in Optional mode with
// an empty reader until required, optional or defaulted sets it.
Struct::Struct(const Json& value, std::string_view name, std::initializer_list<std::string_view> fields)
    : value_(value), name_(name), fields_(fields), slots_(fields.size()) {}

void Struct::required(std::size_t index, FieldReader reader) {
  // at() throws std::out_of_range for an index past the field table.
  slots_.at(index) = Slot{std::move(reader), Mode::Required};
}

void Struct::optional(std::size_t index, FieldReader reader) {
  slots_.at(index) = Slot{std::move(reader), Mode::Optional};
}

void Struct::defaulted(std::size_t index, FieldReader reader) {
  slots_.at(index) = Slot{std::move(reader), Mode::Defaulted};
}

// The readers registered earlier run only here, in one pass.
void Struct::finish() {
  const std::size_t n = fields_.size();
  if (value_.is_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      // The array form needs every field by position, optional and defaulted ones too; e.g. three
      // fields and a two-element array fail with "invalid length 2, expected struct Name with 3
      // elements".
      if (i >= value_.size())
        throw ReadError("invalid length " + std::to_string(value_.size()) + ", expected struct " + name_ +
                        " with " + std::to_string(n) + " element" + (n == 1 ? "" : "s"));
      const Json& item = value_[i];
      // A null in an optional position skips its reader; in the other modes null goes to the
      // reader.
      if (slots_[i].mode == Mode::Optional && item.is_null()) continue;
      slots_[i].reader(item);
    }
    // Extra elements are reported only after every reader has run.
    if (value_.size() > n)
      throw ReadError("invalid length " + std::to_string(value_.size()) + ", expected fewer elements in array");
    return;
  }
  if (!value_.is_object()) invalid_type(value_, "struct " + name_);
  std::vector<bool> seen(n, false);
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    for (std::size_t i = 0; i < n; ++i) {
      // Each key is matched by a linear search of the field table; a key that matches no field
      // runs nothing.
      if (fields_[i] != it.key()) continue;
      seen[i] = true;
      // A null optional field counts as seen but runs no reader.
      if (slots_[i].mode == Mode::Optional && it.value().is_null()) break;
      slots_[i].reader(it.value());
      break;
    }
  }
  // Required fields are checked only after every present field was read, so a reader's error comes
  // before a missing-field error.
  for (std::size_t i = 0; i < n; ++i)
    if (slots_[i].mode == Mode::Required && !seen[i]) throw ReadError("missing field `" + std::string(fields_[i]) + "`");
}

}  // namespace read
}  // namespace core
