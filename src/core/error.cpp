/*
 * Implements the Error chain. The constructors seed it with one message, and context() puts outer
 * messages in front. The rvalue overloads forward to the lvalue ones, so a temporary can be
 * decorated and thrown in one expression. os_error formats an errno, and err_str reduces any
 * exception to the text a command returns.
 */
#include "core/error.h"

#include <cstring>
#include <system_error>

namespace core {

Error::Error(std::string message) { messages_.push_back(std::move(message)); }

Error::Error(std::string kind, std::string message) : kind_(std::move(kind)) {
  messages_.push_back(std::move(message));
}

Error& Error::context(std::string message) & {
  // Inserting at the front keeps the outermost message first: os_error(13, "Opening x") holds
  // "Opening x", then the os error text.
  messages_.insert(messages_.begin(), std::move(message));
  return *this;
}
// Returns an rvalue reference, so `throw os_error(e).context("...")` still moves the whole chain.
Error&& Error::context(std::string message) && { return std::move(context(std::move(message))); }

Error& Error::with_kind(std::string kind) & {
  kind_ = std::move(kind);
  return *this;
}
Error&& Error::with_kind(std::string kind) && { return std::move(with_kind(std::move(kind))); }

Error& Error::with_payload(Json payload) & {
  payload_ = std::move(payload);
  return *this;
}
Error&& Error::with_payload(Json payload) && { return std::move(with_payload(std::move(payload))); }

std::string Error::joined(std::string_view separator) const {
  std::string out;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += separator;
    out += messages_[i];
  }
  return out;
}

// The text reads as the standard description followed by the number, for example "... (os error
// 13)".
static std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) +
         ")";
}

Error os_error(int error_number) { return Error(os_error_text(error_number)); }

Error os_error(int error_number, std::string context) {
  return os_error(error_number).context(std::move(context));
}

std::string err_str(const std::exception& error) {
  if (auto* chain = dynamic_cast<const Error*>(&error)) return chain->outermost();
  if (auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    // Only generic and system category codes are reformatted like os_error; codes of any other
    // category fall through to what().
    if (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category())
      return os_error_text(sys->code().value());
  }
  return error.what();
}

std::string err_str(const std::exception_ptr& error) {
  // Rethrowing is the only way to inspect what an exception_ptr holds; anything not derived from
  // std::exception gets a fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return err_str(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace core
