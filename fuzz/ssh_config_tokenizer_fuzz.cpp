// The OpenSSH configuration line parser and argument tokenizer on arbitrary text. Include lines
// point beneath a folder that does not exist, so the target never reads real files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "storage/ssh_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  storage::split_config_arguments(text);
  core::MapEnvironment env;
  env.values["HOME"] = "/nonexistent-fuzz-home";
  storage::ConfigReader reader("/nonexistent-fuzz-home", std::filesystem::path("/nonexistent-fuzz-root"), env);
  try {
    auto directives = reader.parse_config_directives(text);
    for (const auto& alias : storage::explicit_host_aliases(directives)) {
      storage::AliasSettings settings;
      storage::collect_alias_settings(directives, alias, settings);
    }
  } catch (const core::Error&) {
  }
  return 0;
}
