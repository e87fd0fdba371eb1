#pragma once
// Closed sets that travel as fixed strings: one names table per enumeration, in declaration order.
#include <array>
#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace models {

template <class E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;
  std::string_view operator()(E value) const { return names[static_cast<std::size_t>(value)]; }
  E read(const core::Json& v) const { return static_cast<E>(core::read::variant(v, names)); }
};

}  // namespace models
