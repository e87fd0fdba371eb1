#pragma once
// Secrets live in buffers that are wiped when they are dropped.
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace core {

inline void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

template <class T>
inline void wipe(std::vector<T>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(T));
  v.clear();
}

// A string that wipes itself on destruction.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : value_(std::move(s)) {}
  SecretString(const SecretString& o) : value_(o.value_) {}
  SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { o.value_.clear(); }
  SecretString& operator=(SecretString o) noexcept {
    wipe(value_);
    value_ = std::move(o.value_);
    return *this;
  }
  ~SecretString() { wipe(value_); }

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const SecretString& o) const { return value_ == o.value_; }

 private:
  std::string value_;
};

}  // namespace core
