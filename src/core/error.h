#pragma once
// The error chain every module reports failures with: messages outermost first, an optional
// kind tag that callers match on, and an optional JSON payload (for example a host-key challenge).
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace core {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string kind, std::string message);

  // Adds an outer message; the chain then reports it first.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  Error& with_kind(std::string kind) &;
  Error&& with_kind(std::string kind) &&;
  Error& with_payload(Json payload) &;
  Error&& with_payload(Json payload) &&;

  const std::string& outermost() const { return messages_.front(); }
  std::string joined(std::string_view separator) const;
  const std::vector<std::string>& messages() const { return messages_; }

  bool is(std::string_view kind) const { return kind_ && *kind_ == kind; }
  const std::optional<std::string>& kind() const { return kind_; }
  const std::optional<Json>& payload() const { return payload_; }

  const char* what() const noexcept override { return messages_.front().c_str(); }

 private:
  std::vector<std::string> messages_;
  std::optional<std::string> kind_;
  std::optional<Json> payload_;
};

// An error of the operating system, displayed as "{description} (os error {errno})".
Error os_error(int error_number);
// The same with an outer message naming the step that failed.
Error os_error(int error_number, std::string context);

// The text a command returns for a failure: the outermost message of a chain, the display text
// of any other exception.
std::string err_str(const std::exception& error);
std::string err_str(const std::exception_ptr& error);

}  // namespace core
