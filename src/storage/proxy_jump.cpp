/*
 * Parses and checks the ProxyJump text: it splits the text at commas, reads each element into an
 * optional user, a host and an optional port, and accepts names made only of letters, digits, '-',
 * '.' and '_'. Code points come from core::utf8_decode, and text that does not decode is rejected.
 * Non-ASCII letters and digits are judged by a C.UTF-8 locale that is created once.
 * normalize_proxy_jump first runs parse_proxy_jump, so it rebuilds only text that parses.
 */
#include "storage/proxy_jump.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cwctype>
#include <locale.h>

#include "core/error.h"
#include "core/text.h"

namespace storage {

namespace {

// Created on the first call and then reused; if C.UTF-8 is unavailable, newlocale gives a null
// locale_t and every non-ASCII character is rejected as name text.
locale_t utf8_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// ASCII tab to carriage return, space, next line, no-break space and the Unicode space separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  locale_t loc = utf8_ctype();
  return loc && iswalnum_l(static_cast<wint_t>(c), loc);
}


// An undecodable byte sequence counts as a hit, so invalid UTF-8 fails the element.
bool has_space_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = core::utf8_decode(s, i, &cp);
    if (len == 0) return true;
    if (is_white_space(cp) || is_control(cp)) return true;
    i += len;
  }
  return false;
}

// Only the bytes A-Z are folded; every other byte, including bytes of non-ASCII text, must match
// exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// An IPv6 address, optionally with "%zone" (letters, digits, '-', '.', '_'), as in fe80::1%en0.
bool is_ipv6_literal(std::string_view text) {
  std::string_view address = text;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    std::string_view zone = text.substr(pct + 1);
    if (zone.empty()) return false;
    for (char c : zone)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return false;
    address = text.substr(0, pct);
  }
  // inet_pton needs a NUL-terminated string, hence the copy; the zone is checked above and never
  // passed to it.
  if (address.empty() || address.size() > 64) return false;
  std::string copy(address);
  in6_addr out{};
  return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

bool is_none(std::string_view text) { return equals_ascii_ci(text, "none"); }

std::optional<JumpTarget> parse_element(std::string_view element) {
  std::string_view trimmed = core::trim(element);
  std::string_view body = trimmed;
  if (body.size() >= 6 && body.substr(0, 6) == "ssh://") body.remove_prefix(6);

  JumpTarget target;
  std::string_view host_part = body;
  if (auto at = body.find('@'); at != std::string_view::npos) {
    if (at == 0) return std::nullopt;
    target.user = std::string(body.substr(0, at));
    host_part = body.substr(at + 1);
  }

  std::string_view host;
  if (!host_part.empty() && host_part.front() == '[') {
    auto close = host_part.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_part.substr(1, close - 1);
    if (!is_ipv6_literal(host)) return std::nullopt;
    std::string_view rest = host_part.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      target.port = parse_config_port(rest.substr(1));
      if (!target.port) return std::nullopt;
    }
  } else if (is_ipv6_literal(host_part)) {
    host = host_part;
  } else if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    target.port = parse_config_port(host_part.substr(colon + 1));
    if (!target.port) return std::nullopt;
  } else {
    host = host_part;
  }

  // The user is never empty here, because a leading '@' has already been rejected.
  if (host.empty() || !(is_name_text(host) || is_ipv6_literal(host))) return std::nullopt;
  if (target.user && !is_name_text(*target.user)) return std::nullopt;
  // Trimming only removed outer spaces; this rejects spaces or controls inside the element, such
  // as in "a b@host".
  if (has_space_or_control(body)) return std::nullopt;
  // Rejects "none" as one element of a list such as "a,none"; parse_proxy_jump handles the case
  // where the whole text is "none".
  if (is_none(trimmed)) return std::nullopt;
  target.host = std::string(host);
  return target;
}

}  // namespace

// Empty text passes, so callers must check emptiness themselves, as parse_element does for the
// host.
bool is_name_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = core::utf8_decode(s, i, &cp);
    if (len == 0) return false;
    if (!(is_alphanumeric(cp) || cp == '-' || cp == '.' || cp == '_')) return false;
    i += len;
  }
  return true;
}

std::string route_too_long_message() {
  return "SSH route exceeds " + std::to_string(kMaxJumpHosts) + " jump hosts";
}

std::optional<std::uint16_t> parse_config_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Any number of leading zeros, as a decimal reader takes them; the value is capped as it grows,
  // so a long run of digits cannot wrap around into range.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // value is at most 65536 before each step, so value*10+9 stays far below the unsigned limit.
    // "+0022" gives 22, and "99999999999" stays at 65536 and is rejected.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 65536u);
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string default_ssh_user(const core::Environment& env) {
  for (const char* name : {"USER", "USERNAME"}) {
    auto value = env.get(name);
    // A value that is set but not valid UTF-8 is passed over, so USERNAME is tried next.
    if (value && core::is_valid_utf8(*value)) return *value;
  }
  return "root";
}

// The raw text is split, not the trimmed text, and each element trims itself. "a,,b" or a trailing
// comma gives an empty element, which fails as invalid.
std::vector<JumpTarget> parse_proxy_jump(std::string_view text) {
  std::string_view trimmed = core::trim(text);
  if (trimmed.empty() || is_none(trimmed)) return {};
  std::vector<JumpTarget> targets;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view element = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Checked before each element is parsed, so a ninth element reports the over-long route even
    // if that element is malformed.
    if (targets.size() >= kMaxJumpHosts) throw core::Error(route_too_long_message());
    auto target = parse_element(element);
    if (!target) throw core::Error(kInvalidProxyJump);
    targets.push_back(std::move(*target));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return targets;
}

std::optional<std::string> normalize_proxy_jump(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // This validates the text first, so it throws on bad input; the rebuild keeps each element's
  // scheme and case, and only trims. " a , b " becomes "a,b".
  if (parse_proxy_jump(*text).empty()) return std::nullopt;
  std::string out;
  std::string_view rest = *text;
  while (true) {
    std::size_t comma = rest.find(',');
    out += core::trim(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    out += ',';
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace storage
