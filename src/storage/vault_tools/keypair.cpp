#include "storage/vault_tools/keypair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/error.h"
#include "core/json.h"
#include "core/secure.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "storage/local_disk.h"
#include "storage/vault_tools/openssh_key.h"

namespace vault_tools {

namespace {

constexpr std::string_view kCommentPrefix = "tarnwick-";

bool name_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


// Removes the files of this call that exist so far, unless the call got to the end.
class CreatedFiles {
 public:
  ~CreatedFiles() {
    if (committed_) return;
    for (const auto& path : paths_) ::unlink(path.c_str());
  }
  void add(std::string path) { paths_.push_back(std::move(path)); }
  void commit() { committed_ = true; }

 private:
  std::vector<std::string> paths_;
  bool committed_ = false;
};

// A new file that must not exist yet; a symbolic link in its place is refused too.
core::UniqueFd create_new(const std::string& path, mode_t mode) {
  return core::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

std::string checked_key_name(std::string_view name) {
  std::string_view trimmed = core::trim(name);
  bool ok = !trimmed.empty() && trimmed.size() <= kMaxKeyNameBytes && trimmed.front() != '.';
  for (char c : trimmed) ok = ok && name_byte_allowed(c);
  if (!ok) throw core::Error(kInvalidKeyName);
  return std::string(trimmed);
}

models::GeneratedKeypair generate_keypair(const std::string& name, const std::optional<std::string>& passphrase,
                                          KeypairDeps deps) {
  std::string home;
  try {
    home = storage::local_disk::home_dir(*deps.env);
  } catch (const core::Error&) {
    throw core::Error("Unable to resolve home directory");
  }
  const std::string ssh_dir = (std::filesystem::path(home) / ".ssh").string();
  try {
    storage::local_disk::make_dirs(ssh_dir);
  } catch (const core::Error&) {
    throw core::Error("Unable to create ~/.ssh directory");
  }
  // Tightened even when it existed: ssh refuses keys in a directory others can write to.
  ::chmod(ssh_dir.c_str(), 0700);

  const std::string private_path = ssh_dir + "/" + name;
  const std::string public_path = private_path + ".pub";
  if (path_exists(private_path) || path_exists(public_path))
    throw core::Error("Key file '" + name + "' already exists in ~/.ssh");

  Ed25519Key key = generate_ed25519(*deps.random);
  key.comment = std::string(kCommentPrefix) + name;
  models::GeneratedKeypair result;
  result.public_key = public_key_line(key);
  result.fingerprint = fingerprint_sha256(key);

  std::optional<std::string_view> secret;
  if (passphrase && !passphrase->empty()) secret = *passphrase;
  std::string encoded;
  try {
    encoded = encode_private_key(key, secret, *deps.random);
  } catch (const core::Error& e) {
    if (e.outermost() == "Failed to encrypt private key") throw;
    throw core::Error(secret ? "Failed to encode encrypted key" : "Failed to encode private key");
  }
  struct Wipe {
    std::string& s;
    ~Wipe() { core::wipe(s); }
  } wipe{encoded};

  CreatedFiles created;
  {
    core::UniqueFd fd = create_new(private_path, 0600);
    if (!fd) throw core::Error("Failed to write private key");
    created.add(private_path);
    if (int err = core::write_all(fd.get(), encoded.data(), encoded.size()); err != 0) throw core::os_error(err);
    if (::fsync(fd.get()) != 0) throw core::os_error(errno);
  }
  {
    core::UniqueFd fd = create_new(public_path, 0644);
    if (!fd) throw core::Error("Failed to write public key");
    created.add(public_path);
    const std::string line = result.public_key + "\n";
    if (core::write_all(fd.get(), line.data(), line.size()) != 0 || ::fsync(fd.get()) != 0)
      throw core::Error("Failed to write public key");
  }
  created.commit();
  result.private_key_path = core::to_valid_utf8(private_path);
  result.public_key_path = core::to_valid_utf8(public_path);
  return result;
}

}  // namespace vault_tools
