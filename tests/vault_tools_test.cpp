// Key generation checked by the tools that read the keys (ssh-keygen, libssh, a real sshd login),
// the key derivation against python3-bcrypt, and the backup file: its known answer, every way a
// file is refused, and a round trip through two real libraries.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/error.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/libssh_handles.h"
#include "storage/hosts.h"
#include "storage/vault_tools/backup.h"
#include "storage/vault_tools/bcrypt_pbkdf.h"
#include "storage/vault_tools/keypair.h"
#include "storage/vault_tools/openssh_key.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

namespace fs = std::filesystem;
using core::Json;
using namespace vault_tools;

namespace {

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.outermost();
  }
  return "(no error)";
}

std::string hex_of(std::span<const std::uint8_t> bytes) { return encode_hex(bytes); }

std::string python_hex(const std::string& script) {
  std::string out = fixtures::run_checked({"/usr/bin/python3", "-c", script});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A source that counts up from a start byte, so sealed files are reproducible.
class CountingRandom final : public core::Random {
 public:
  explicit CountingRandom(std::uint8_t start = 0) : next_(start) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_;
};

// ---------------------------------------------------------------------------------------------
// bcrypt_pbkdf

TEST(BcryptPbkdf, matches_python_bcrypt_for_every_output_layout) {
  struct Case {
    std::string passphrase;
    std::string salt;
    unsigned rounds;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"password", "salt", 4, 32},
      {"pass", "0123456789abcdef", 32, 48},  // what an encrypted key file derives
      {"\xe5\xaf\x86\xe7\xa0\x81 with spaces", "0123456789abcdef", 1, 1},
      {"x", "s", 2, 64},
      {"long passphrase ", std::string(40, 'S'), 3, 100},  // stride 4, last block short
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.length);
    bcrypt_pbkdf(c.passphrase, std::span(reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size()),
                 c.rounds, out);
    const std::string expected = python_hex("import bcrypt,sys; sys.stdout.write(bcrypt.kdf(bytes.fromhex('" +
                                            hex_of(std::span(reinterpret_cast<const std::uint8_t*>(c.passphrase.data()),
                                                             c.passphrase.size())) +
                                            "'), bytes.fromhex('" +
                                            hex_of(std::span(reinterpret_cast<const std::uint8_t*>(c.salt.data()),
                                                             c.salt.size())) +
                                            "'), " + std::to_string(c.length) + ", " + std::to_string(c.rounds) +
                                            ", ignore_few_rounds=True).hex())");
    EXPECT_EQ(hex_of(out), expected) << c.passphrase << " rounds " << c.rounds << " length " << c.length;
  }
}

// ---------------------------------------------------------------------------------------------
// Key pairs

struct KeyHome {
  storage_test::TempDir tmp;
  core::MapEnvironment env = storage_test::home_environment(tmp.path());
  fs::path ssh_dir() const { return tmp.path() / "home" / ".ssh"; }
  KeypairDeps deps() { return KeypairDeps{&env, &core::system_random()}; }
};

// The fields of the binary key file, in order, read back from its Base64 body.
struct KeyFileHeader {
  std::string cipher, kdf;
  std::string salt;
  std::uint32_t rounds = 0;
  std::uint32_t keys = 0;
  std::vector<std::size_t> line_widths;
};

KeyFileHeader parse_header(const std::string& text) {
  KeyFileHeader h;
  std::istringstream in(text);
  std::string line, body;
  std::getline(in, line);
  EXPECT_EQ(line, "-----BEGIN OPENSSH PRIVATE KEY-----");
  while (std::getline(in, line) && line.rfind("-----END", 0) != 0) {
    h.line_widths.push_back(line.size());
    body += line;
  }
  EXPECT_EQ(line, "-----END OPENSSH PRIVATE KEY-----");
  std::vector<std::uint8_t> bin(body.size());
  int n = EVP_DecodeBlock(bin.data(), reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  bin.resize(static_cast<std::size_t>(n));
  std::size_t pos = 15;  // "openssh-key-v1\0"
  EXPECT_EQ(std::string(bin.begin(), bin.begin() + 15), std::string("openssh-key-v1\0", 15));
  auto u32 = [&] {
    std::uint32_t v = (std::uint32_t(bin[pos]) << 24) | (std::uint32_t(bin[pos + 1]) << 16) |
                      (std::uint32_t(bin[pos + 2]) << 8) | bin[pos + 3];
    pos += 4;
    return v;
  };
  auto str = [&] {
    std::uint32_t len = u32();
    std::string s(bin.begin() + pos, bin.begin() + pos + len);
    pos += len;
    return s;
  };
  h.cipher = str();
  h.kdf = str();
  std::string options = str();
  if (!options.empty()) {
    std::uint32_t salt_len = (std::uint32_t(std::uint8_t(options[0])) << 24) | (std::uint8_t(options[3]));
    h.salt = options.substr(4, salt_len);
    const auto* r = reinterpret_cast<const std::uint8_t*>(options.data() + 4 + salt_len);
    h.rounds = (std::uint32_t(r[0]) << 24) | (std::uint32_t(r[1]) << 16) | (std::uint32_t(r[2]) << 8) | r[3];
  }
  h.keys = u32();
  return h;
}

TEST(Keypair, encrypted_key_is_read_by_ssh_keygen_and_libssh_and_logs_in) {
  KeyHome home;
  const auto result = generate_keypair("id_test", std::string("pass"), home.deps());
  const fs::path priv = home.ssh_dir() / "id_test";
  EXPECT_EQ(result.private_key_path, priv.string());
  EXPECT_EQ(result.public_key_path, priv.string() + ".pub");
  EXPECT_EQ(result.public_key.rfind("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5", 0), 0u) << result.public_key;
  EXPECT_TRUE(result.public_key.ends_with(" tarnwick-id_test"));
  EXPECT_EQ(storage_test::read_file(priv.string() + ".pub"), result.public_key + "\n");

  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.ssh_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = storage_test::read_file(priv);
  const KeyFileHeader h = parse_header(text);
  EXPECT_EQ(h.cipher, "aes256-ctr");
  EXPECT_EQ(h.kdf, "bcrypt");
  EXPECT_EQ(h.salt.size(), 16u);
  EXPECT_EQ(h.rounds, 32u);
  EXPECT_EQ(h.keys, 1u);
  ASSERT_FALSE(h.line_widths.empty());
  for (std::size_t i = 0; i + 1 < h.line_widths.size(); ++i) EXPECT_EQ(h.line_widths[i], 70u);
  EXPECT_LE(h.line_widths.back(), 70u);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // ssh-keygen derives the public key from the private file with the passphrase, comment included.
  EXPECT_EQ(fixtures::run_checked({"ssh-keygen", "-y", "-P", "pass", "-f", priv.string()}), result.public_key + "\n");
  EXPECT_NE(fixtures::run_program({"ssh-keygen", "-y", "-P", "wrong", "-f", priv.string()}).status, 0);
  const std::string listed = fixtures::run_checked({"ssh-keygen", "-l", "-f", priv.string() + ".pub"});
  EXPECT_NE(listed.find(result.fingerprint), std::string::npos) << listed;

  ssh::ensure_libssh_initialized();
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(priv.c_str(), "pass", nullptr, nullptr, &raw), SSH_OK);
  ssh::KeyPtr key(raw);
  EXPECT_EQ(ssh_key_type(key.get()), SSH_KEYTYPE_ED25519);
  raw = nullptr;
  EXPECT_NE(ssh_pki_import_privkey_file(priv.c_str(), "wrong", nullptr, nullptr, &raw), SSH_OK);

  // A login to a real sshd that knows only this public key.
  fixtures::SshdConfig config;
  config.password_authentication = false;
  config.authorized_keys = {result.public_key};
  fixtures::SshdServer server(config);
  ssh::SessionPtr session(ssh_new());
  const int port = server.port();
  const int off = 0;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &off);
  ASSERT_EQ(ssh_connect(session.get()), SSH_OK) << ssh_get_error(session.get());
  EXPECT_EQ(ssh_userauth_publickey(session.get(), fixtures::test_user().name.c_str(), key.get()), SSH_AUTH_SUCCESS)
      << ssh_get_error(session.get()) << server.log();
  ssh_disconnect(session.get());
}

TEST(Keypair, unencrypted_key_for_empty_or_missing_passphrase) {
  for (const std::optional<std::string>& passphrase : {std::optional<std::string>(), std::optional<std::string>("")}) {
    KeyHome home;
    const auto result = generate_keypair("plain", passphrase, home.deps());
    const std::string text = storage_test::read_file(home.ssh_dir() / "plain");
    const KeyFileHeader h = parse_header(text);
    EXPECT_EQ(h.cipher, "none");
    EXPECT_EQ(h.kdf, "none");
    EXPECT_EQ(fixtures::run_checked({"ssh-keygen", "-y", "-P", "", "-f", (home.ssh_dir() / "plain").string()}),
              result.public_key + "\n");
  }
}

TEST(Keypair, name_rules) {
  const std::string max(64, 'a');
  EXPECT_EQ(checked_key_name("  id_ed25519-prod.2 \t"), "id_ed25519-prod.2");
  EXPECT_EQ(checked_key_name(max), max);
  for (const std::string& bad : {std::string(65, 'a'), std::string(""), std::string("   "), std::string(".hidden"),
                                std::string("a b"), std::string("cl\xc3\xa9"), std::string("../x"), std::string("a/b")})
    EXPECT_EQ(error_of([&] { checked_key_name(bad); }), kInvalidKeyName) << bad;
}

TEST(Keypair, existing_files_and_failures_leave_nothing_of_this_call) {
  KeyHome home;
  fs::create_directories(home.ssh_dir());
  ::chmod(home.ssh_dir().c_str(), 0755);
  storage_test::write_file(home.ssh_dir() / "only_pub.pub", "x\n");
  EXPECT_EQ(error_of([&] { generate_keypair("only_pub", std::nullopt, home.deps()); }),
            "Key file 'only_pub' already exists in ~/.ssh");
  EXPECT_FALSE(fs::exists(home.ssh_dir() / "only_pub"));
  struct stat st {};
  ASSERT_EQ(::stat(home.ssh_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A dangling link where the public key goes: the existence check passes (it follows links), the
  // exclusive create refuses it, and the private key written just before is removed again.
  fs::create_symlink(home.tmp.path() / "nowhere", home.ssh_dir() / "racy.pub");
  EXPECT_EQ(error_of([&] { generate_keypair("racy", std::string("pw"), home.deps()); }), "Failed to write public key");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.ssh_dir() / "racy")));
  EXPECT_FALSE(fs::exists(home.tmp.path() / "nowhere"));

  // The same for the private key: a link is never followed or replaced.
  fs::create_symlink(home.tmp.path() / "target", home.ssh_dir() / "linked");
  EXPECT_EQ(error_of([&] { generate_keypair("linked", std::nullopt, home.deps()); }), "Failed to write private key");
  EXPECT_FALSE(fs::exists(home.tmp.path() / "target"));
  EXPECT_FALSE(fs::exists(home.ssh_dir() / "linked.pub"));

  core::MapEnvironment no_home;
  no_home.values["HOME"] = (home.tmp.path() / "file").string();
  storage_test::write_file(home.tmp.path() / "file", "");
  EXPECT_EQ(error_of([&] { generate_keypair("k", std::nullopt, KeypairDeps{&no_home, &core::system_random()}); }),
            "Unable to create ~/.ssh directory");
}

// ---------------------------------------------------------------------------------------------
// Backup file

BackupPayload sample_payload() {
  BackupPayload p;
  p.folders = {{"f1", "Prod", std::nullopt}, {"f2", "Web", std::string("f1")}};
  BackupHostRecord h;
  h.label = "web-1";
  h.group = "Web";
  h.folder_id = "f2";
  h.host = "10.0.0.5";
  h.port = 2222;
  h.username = "ops";
  h.password = core::SecretString("s3cret \xe5\xaf\x86");
  h.color_tag = "blue";
  p.hosts.push_back(h);
  return p;
}

TEST(BackupFile, known_answer_with_pinned_random) {
  CountingRandom pinned(0x10);
  const std::string file = seal_backup(sample_payload(), "correct horse", pinned);
  const Json env = Json::parse(file);
  // The exact member order and layout of the envelope.
  const std::string prefix = "{\n  \"format\": \"tarnwick-encrypted-vault\",\n  \"version\": 1,\n"
                             "  \"iterations\": 150000,\n  \"saltHex\": \"101112131415161718191a1b1c1d1e1f\",\n"
                             "  \"nonceHex\": \"202122232425262728292a2b\",\n  \"ciphertextHex\": \"";
  EXPECT_EQ(file.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(file.ends_with("\"\n}")) << file.substr(file.size() - 10);

  // The key, derived independently: SHA-256 over the prefix, salt and passphrase, then 150000
  // rounds over the digest, the salt and a big-endian counter.
  const std::string key_hex = python_hex(
      "import hashlib,sys\n"
      "salt=bytes(range(0x10,0x20))\n"
      "h=hashlib.sha256(b'tarnwick-vault-backup-v1:'+salt+b'correct horse').digest()\n"
      "for i in range(150000): h=hashlib.sha256(h+salt+i.to_bytes(4,'big')).digest()\n"
      "sys.stdout.write(h.hex())");
  const auto salt = decode_hex(env["saltHex"].get<std::string>());
  EXPECT_EQ(encode_hex(derive_backup_key("correct horse", salt, 150000)), key_hex);

  // Decrypting with that key gives the compact payload, members in order, secrets in clear.
  const auto key = decode_hex(key_hex);
  const auto nonce = decode_hex(env["nonceHex"].get<std::string>());
  const auto sealed = decode_hex(env["ciphertextHex"].get<std::string>());
  ASSERT_GT(sealed.size(), 16u);
  std::string plain(sealed.size() - 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, sealed.data(),
                              static_cast<int>(plain.size())),
            1);
  std::vector<std::uint8_t> tag(sealed.end() - 16, sealed.end());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain,
            "{\"version\":1,\"folders\":[{\"id\":\"f1\",\"name\":\"Prod\",\"parentId\":null},{\"id\":\"f2\",\"name\":"
            "\"Web\",\"parentId\":\"f1\"}],\"hosts\":[{\"label\":\"web-1\",\"group\":\"Web\",\"folderId\":\"f2\","
            "\"protocol\":\"ssh\",\"host\":\"10.0.0.5\",\"port\":2222,\"username\":\"ops\",\"authType\":\"password\","
            "\"password\":\"s3cret \xe5\xaf\x86\",\"privateKeyPath\":null,\"passphrase\":null,\"ftpsImplicit\":false,"
            "\"defaultRemoteDir\":null,\"proxyJump\":null,\"colorTag\":\"blue\"}]}");

  const BackupPayload back = open_backup(file, "correct horse");
  ASSERT_EQ(back.hosts.size(), 1u);
  EXPECT_EQ(back.hosts[0].password->str(), "s3cret \xe5\xaf\x86");
  EXPECT_EQ(back.folders, sample_payload().folders);
}

TEST(BackupFile, passphrase_length_counts_characters_not_bytes) {
  EXPECT_EQ(error_of([] { seal_backup(sample_payload(), "12345"); }), kPassphraseTooShort);
  const std::string six_chinese = "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94\xe5\x85\xad";
  EXPECT_EQ(open_backup(seal_backup(sample_payload(), six_chinese), six_chinese).hosts.size(), 1u);
  EXPECT_EQ(error_of([] { seal_backup(sample_payload(), "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94"); }),
            kPassphraseTooShort);
}

// An envelope with chosen members, sealed properly with the given iteration count.
std::string envelope(std::uint32_t iterations, const std::string& payload_json, const std::string& passphrase) {
  CountingRandom random(1);
  std::uint8_t salt[16], nonce[12];
  random.fill(salt);
  random.fill(nonce);
  auto key = derive_backup_key(passphrase, salt, iterations);
  std::vector<std::uint8_t> sealed(payload_json.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, reinterpret_cast<const unsigned char*>(payload_json.data()),
                    static_cast<int>(payload_json.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + payload_json.size());
  EVP_CIPHER_CTX_free(ctx);
  core::Json e = core::Json::object();
  e["format"] = "tarnwick-encrypted-vault";
  e["version"] = 1;
  e["iterations"] = iterations;
  e["saltHex"] = encode_hex(salt);
  e["nonceHex"] = encode_hex(nonce);
  e["ciphertextHex"] = encode_hex(sealed);
  return e.dump(2);
}

std::string replace_member(std::string text, const std::string& key, const std::string& value_json) {
  core::Json e = core::Json::parse(text);
  e[key] = core::Json::parse(value_json);
  return e.dump(2);
}

std::string without_member(const std::string& text, const std::string& key) {
  core::Json e = core::Json::parse(text);
  e.erase(key);
  return e.dump(2);
}

TEST(BackupFile, refuses_bad_files_with_the_first_failing_check) {
  const std::string pass = "passphrase";
  const std::string good = seal_backup(sample_payload(), pass);
  const core::Json env = core::Json::parse(good);
  const std::string cipher = env["ciphertextHex"].get<std::string>();
  std::string flipped = cipher;
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = good;
  for (const char* k : {"saltHex", "nonceHex", "ciphertextHex"}) {
    std::string v = env[k].get<std::string>();
    for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper = replace_member(upper, k, core::Json(v).dump());
  }
  const std::string valid_payload = R"({"version":7,"folders":[],"hosts":[]})";

  struct Case {
    const char* name;
    std::string text;
    std::string passphrase;
    std::string expected;  // "" means it opens
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + good, pass, "Invalid backup file format"},
      {"duplicate key", "{\"format\":\"tarnwick-encrypted-vault\"," + good.substr(1), pass, "Invalid backup file format"},
      {"trailing text", good + " x", pass, "Invalid backup file format"},
      {"missing member", without_member(good, "nonceHex"), pass, "Invalid backup file format"},
      {"version 2", replace_member(good, "version", "2"), pass, "Unsupported backup format or version"},
      {"other format", replace_member(good, "format", "\"tarnwick-vault\""), pass, "Unsupported backup format or version"},
      {"version beyond u32", replace_member(good, "version", "4294967297"), pass, "Invalid backup file format"},
      {"iterations 9999", replace_member(good, "iterations", "9999"), pass, "Unsupported backup KDF iteration count"},
      {"iterations 1000001", replace_member(good, "iterations", "1000001"), pass, "Unsupported backup KDF iteration count"},
      {"iterations 10000", envelope(10000, valid_payload, pass), pass, ""},
      {"iterations 1000000", envelope(1000000, valid_payload, pass), pass, ""},
      {"upper-case hex", upper, pass, ""},
      {"odd hex length", replace_member(good, "saltHex", "\"abc\""), pass, "Invalid hex payload"},
      {"non-hex digit", replace_member(good, "saltHex", "\"zz\""), pass, "Invalid hex digit"},
      {"split UTF-8 character", replace_member(good, "saltHex", "\"a\xc3\xa9" "b\""), pass, "Invalid hex characters"},
      {"empty salt", replace_member(good, "saltHex", "\"\""), pass, kWrongPassphrase},
      {"nonce of 11 bytes", replace_member(good, "nonceHex", "\"" + std::string(22, 'a') + "\""), pass,
       "Invalid backup nonce length"},
      {"nonce of 13 bytes", replace_member(good, "nonceHex", "\"" + std::string(26, 'a') + "\""), pass,
       "Invalid backup nonce length"},
      {"flipped digit", replace_member(good, "ciphertextHex", core::Json(flipped).dump()), pass, kWrongPassphrase},
      {"wrong passphrase", good, "passphrasE", kWrongPassphrase},
      {"not a payload", envelope(10000, R"({"version":1,"folders":[]})", pass), pass, "Corrupted decrypted backup payload"},
      {"duplicate key in payload", envelope(10000, R"({"version":1,"folders":[],"hosts":[],"hosts":[]})", pass), pass,
       "Corrupted decrypted backup payload"},
  };
  for (const auto& c : cases) {
    const std::string& expected = c.expected;
    const std::string got = error_of([&] { open_backup(c.text, c.passphrase); });
    EXPECT_EQ(got, expected.empty() ? "(no error)" : expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Backup files on disk, export and import

TEST(BackupFile, reading_opens_first_checks_the_file_and_caps_its_size) {
  storage_test::TempDir tmp;
  const std::string good = seal_backup(sample_payload(), "passphrase");
  // Padded with trailing whitespace to exactly the cap: read and opened.
  std::string at_cap = good + std::string(kMaxBackupFileBytes - good.size(), ' ');
  storage_test::write_file(tmp / "cap.json", at_cap);
  EXPECT_EQ(open_backup(read_backup_file((tmp / "cap.json").string()), "passphrase").hosts.size(), 1u);
  storage_test::write_file(tmp / "over.json", at_cap + " ");
  EXPECT_EQ(error_of([&] { read_backup_file((tmp / "over.json").string()); }), "Backup file is too large");
  storage_test::write_file(tmp / "latin1.json", "{\"format\":\"\xe9\"}");
  EXPECT_EQ(error_of([&] { read_backup_file((tmp / "latin1.json").string()); }), "Failed to read backup file");
  EXPECT_EQ(error_of([&] { read_backup_file(tmp.path().string()); }), "Failed to read backup file");
  EXPECT_EQ(error_of([&] { read_backup_file((tmp / "missing.json").string()); }),
            "No such file or directory (os error 2)");
}

TEST(BackupFile, writing_replaces_an_existing_file_whole_with_owner_only_access) {
  storage_test::TempDir tmp;
  const fs::path target = tmp / "backup.json";
  storage_test::write_file(target, std::string(10000, 'o'));
  ::chmod(target.c_str(), 0644);
  fs::create_hard_link(target, tmp / "other-name");
  write_backup_file(target.string(), "new");
  EXPECT_EQ(storage_test::read_file(target), "new");
  // The old file was replaced, not truncated: its other name still holds the old content.
  EXPECT_EQ(storage_test::read_file(tmp / "other-name"), std::string(10000, 'o'));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // no staged file left behind
  EXPECT_EQ(error_of([&] { write_backup_file((tmp / "no-dir" / "b.json").string(), "x"); }),
            "Failed to write encrypted backup file");
}

models::SaveHostPayload host_payload(const std::string& label, const std::string& host,
                                     const std::optional<std::string>& folder) {
  models::SaveHostPayload p;
  p.label = label;
  p.host = host;
  p.port = 22;
  p.username = "root";
  p.folder_id = folder;
  p.color_tag = "none";
  return p;
}

TEST(Backup, round_trip_into_a_fresh_library_restores_tree_and_secrets) {
  storage_test::TempDir tmp;
  auto source = storage::HostStore::open(tmp / "a");
  // "A child" sorts before "Z parent", so the library lists the child first.
  auto parent = source->create_folder("Z parent", std::nullopt);
  auto child = source->create_folder("A child", parent.id);
  auto grandchild = source->create_folder("Deep", child.id);

  auto with_password = host_payload("db", "10.0.0.1", grandchild.id);
  with_password.password = "pw-\xe5\xaf\x86";
  source->save_host(with_password);
  auto with_key = host_payload("jumped", "10.0.0.2", child.id);
  with_key.auth_type = models::AuthType::Key;
  with_key.private_key_path = "~/.ssh/id";
  with_key.passphrase = "key phrase";
  with_key.proxy_jump = "no-such-alias-host-that-resolves,bastion";  // a route that resolves badly
  source->save_host(with_key);
  auto top = host_payload("top", "10.0.0.3", std::nullopt);
  top.protocol = models::HostProtocol::Ftp;
  top.port = 21;
  top.password = "ftp-pw";
  source->save_host(top);

  const BackupPayload payload = collect_backup(*source);
  ASSERT_EQ(payload.folders.size(), 3u);
  EXPECT_EQ(payload.folders[0].name, "Z parent");
  EXPECT_EQ(payload.folders[1].name, "A child");
  EXPECT_EQ(payload.folders[2].name, "Deep");

  const fs::path file = tmp / "backup.json";
  auto pick = [&](const bridge::FileDialogRequest& r) -> bridge::FileDialogResult {
    EXPECT_EQ(r.filters.size(), 1u);
    EXPECT_EQ(r.filters[0].name, "Tarnwick Encrypted Backup");
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"json"});
    if (r.kind == bridge::FileDialogKind::Save) {
      EXPECT_EQ(r.suggested_name, "tarnwick-vault-backup.json");
    }
    return std::vector<std::string>{file.string()};
  };
  ASSERT_TRUE(export_backup(*source, "master pass", pick));

  auto fresh = storage::HostStore::open(tmp / "b");
  auto summary = import_backup(*fresh, "master pass", pick);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->folders_imported, 3u);
  EXPECT_EQ(summary->hosts_imported, 3u);
  EXPECT_EQ(summary->hosts_skipped, 0u);

  std::map<std::string, models::FolderEntry> by_name;
  std::map<std::string, std::string> name_of;
  for (const auto& f : fresh->list_folders()) {
    by_name[f.name] = f;
    name_of[f.id] = f.name;
  }
  EXPECT_EQ(by_name["Z parent"].parent_id, std::nullopt);
  EXPECT_EQ(name_of[*by_name["A child"].parent_id], "Z parent");
  EXPECT_EQ(name_of[*by_name["Deep"].parent_id], "A child");

  std::map<std::string, models::HostEntry> hosts;
  for (const auto& h : fresh->list_hosts()) hosts[h.label] = h;
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(name_of[*hosts["db"].folder_id], "Deep");
  EXPECT_EQ(fresh->read_host_secrets(hosts["db"].id).password->str(), "pw-\xe5\xaf\x86");
  EXPECT_EQ(fresh->read_host_secrets(hosts["jumped"].id).passphrase->str(), "key phrase");
  EXPECT_EQ(hosts["jumped"].proxy_jump, "no-such-alias-host-that-resolves,bastion");
  EXPECT_EQ(hosts["top"].protocol, models::HostProtocol::Ftp);
  EXPECT_EQ(fresh->read_host_secrets(hosts["top"].id).password->str(), "ftp-pw");

  // Again: every folder reused by name, every host skipped.
  auto again = import_backup(*fresh, "master pass", pick);
  EXPECT_EQ(again->folders_imported, 0u);
  EXPECT_EQ(again->hosts_imported, 0u);
  EXPECT_EQ(again->hosts_skipped, 3u);
  EXPECT_EQ(fresh->list_folders().size(), 3u);
}

TEST(Backup, undecryptable_secret_fails_the_export_and_writes_nothing) {
  storage_test::TempDir tmp;
  {
    auto store = storage::HostStore::open(tmp / "data");
    auto h = host_payload("db", "10.0.0.1", std::nullopt);
    h.password = "pw";
    store->save_host(h);
  }
  // Another key in place: the stored secret no longer opens.
  std::string key = storage_test::read_file(tmp / "data" / "vault.key");
  key[0] = static_cast<char>(key[0] ^ 1);
  storage_test::write_file(tmp / "data" / "vault.key", key);
  auto store = storage::HostStore::open(tmp / "data");
  bool asked = false;
  auto pick = [&](const bridge::FileDialogRequest&) -> bridge::FileDialogResult {
    asked = true;
    return std::vector<std::string>{(tmp / "b.json").string()};
  };
  EXPECT_EQ(error_of([&] { export_backup(*store, "master pass", pick); }),
            "Cannot read the saved password or passphrase of \"db\"");
  EXPECT_FALSE(asked);
}

TEST(Backup, commands_check_window_passphrase_dialog_and_cancel) {
  storage_test::TempDir tmp;
  testing_support::DispatchHarness h;
  auto state = commands::make_app_state(storage::HostStore::open(tmp / "data"));
  h.managed().register_app_state(state);
  int dialogs = 0;
  bridge::FileDialogResult answer;
  h.shell().file_dialog = [&](const bridge::FileDialogRequest&) {
    ++dialogs;
    return answer;
  };

  for (const char* cmd : {"export_encrypted_backup", "import_encrypted_backup"}) {
    auto r = h.call(cmd, {{"passphrase", "master pass"}}, "other");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Vault tools are available in the main window only");
  }
  auto r = h.call("generate_ssh_keypair", {{"name", ".bad"}}, "other");
  EXPECT_EQ(r.value, "Vault tools are available in the main window only");
  r = h.call("generate_ssh_keypair", {{"name", ".bad"}});
  EXPECT_EQ(r.value, kInvalidKeyName);

  r = h.call("export_encrypted_backup", {{"passphrase", "12345"}});
  EXPECT_EQ(r.value, kPassphraseTooShort);
  EXPECT_EQ(dialogs, 0);

  r = h.call("export_encrypted_backup", {{"passphrase", "master pass"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, false);
  r = h.call("import_encrypted_backup", {{"passphrase", "master pass"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);

  answer = std::vector<std::string>{"sftp://example/backup.json"};
  r = h.call("export_encrypted_backup", {{"passphrase", "master pass"}});
  EXPECT_EQ(r.value, "Expected a local file path");

  // An empty library makes a valid file that imports as nothing.
  answer = std::vector<std::string>{(tmp / "empty.json").string()};
  r = h.call("export_encrypted_backup", {{"passphrase", "master pass"}});
  EXPECT_EQ(r.value, true);
  r = h.call("import_encrypted_backup", {{"passphrase", "master pass"}});
  EXPECT_EQ(r.value, (Json{{"foldersImported", 0}, {"hostsImported", 0}, {"hostsSkipped", 0}}));
  r = h.call("import_encrypted_backup", {{"passphrase", "other pass"}});
  EXPECT_EQ(r.value, kWrongPassphrase);
}

}  // namespace
