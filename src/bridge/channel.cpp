/*
 * Converts byte payloads between the compact binary form and the per-byte record form. It also
 * supplies the shell's default file dialog, which refuses every request.
 */
#include "bridge/channel.h"

#include "core/error.h"

namespace bridge {

core::Json byte_value(std::vector<std::uint8_t> bytes) { return core::Json::binary(std::move(bytes)); }

// Recurses through arrays and objects, so a binary value at any depth is replaced; e.g. bytes {1,
// 255} become the array [1, 255].
void to_record_form(core::Json& message) {
  if (message.is_binary()) {
    const auto& bytes = message.get_binary();
    core::Json numbers = core::Json::array();
    auto& items = numbers.get_ref<core::Json::array_t&>();
    items.reserve(bytes.size());
    for (std::uint8_t b : bytes) items.emplace_back(static_cast<std::uint64_t>(b));
    message = std::move(numbers);
  } else if (message.is_structured()) {
    for (auto& item : message) to_record_form(item);
  }
}

FileDialogResult Shell::pick_files(const FileDialogRequest&) { throw core::Error("Native dialogs are not available"); }

}  // namespace bridge
