#pragma once
// Version-4 UUIDs in lower-case hyphenated text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;  // lower-case hyphenated
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

Uuid new_uuid_v4(Random& random = system_random());
std::string new_id(Random& random = system_random());

// Accepts the hyphenated, simple (32 digits), braced and URN forms, hex digits of either case.
std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace core
