// ProxyJump parsing and the resolution of saved hosts into connect targets with jump routes, on
// real host stores in temporary directories.
#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "storage/hosts.h"
#include "storage/proxy_jump.h"
#include "storage_test_support.h"

using models::AuthType;
using models::HostProtocol;
using storage::JumpTarget;
using models::ResolvedConnectConfig;
using storage_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Expected messages are compared as exact strings, so rewording either message in the parser
// breaks every row that names it.
constexpr const char* kInvalid = "Invalid ProxyJump. Use an SSH alias or [user@]host[:port].";
constexpr const char* kTooLong = "SSH route exceeds 8 jump hosts";

// Runs fn and returns the outermost message of a core::Error it throws, or an empty string when it
// returns normally; an input that unexpectedly parses therefore fails the comparison instead of
// passing silently, and other exception types escape and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.outermost();
  }
  return "";
}

}  // namespace

// Each row gives either the expected targets, as host, user and port in that order, or the error
// the parse must throw.
TEST(ProxyJump, parses_targets_and_refuses_malformed_elements) {
  struct Case {
    std::string text;
    std::vector<JumpTarget> targets;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"", {}},
      {"  none  ", {}},
      {"NoNe", {}},
      {"bastion", {{"bastion", std::nullopt, std::nullopt}}},
      {" a , u@b:2222 ,ssh://c ", {{"a", {}, {}}, {"b", "u", 2222}, {"c", {}, {}}}},
      {"ssh://deploy@10.0.0.7:2222", {{"10.0.0.7", "deploy", 2222}}},
      {"[fe80::1%en0]:2222", {{"fe80::1%en0", {}, 2222}}},
      {"fe80::1", {{"fe80::1", {}, {}}}},
      {"u@[::1]", {{"::1", "u", {}}}},
      {"h:+22", {{"h", {}, 22}}},
      {"d\xC3\xA9v.\xE4\xB8\xAD_x-1", {{"d\xC3\xA9v.\xE4\xB8\xAD_x-1", {}, {}}}},
      {"a,b,c,d,e,f,g,h", {{"a", {}, {}}, {"b", {}, {}}, {"c", {}, {}}, {"d", {}, {}}, {"e", {}, {}},
                           {"f", {}, {}}, {"g", {}, {}}, {"h", {}, {}}}},
      {"a,b,c,d,e,f,g,h,i", {}, kTooLong},
      {"a,b,c,d,e,f,g,h,,", {}, kTooLong},  // the count is checked before the element
      {"a,,b", {}, kInvalid},
      {"a,", {}, kInvalid},
      {"u@h:0", {}, kInvalid},
      {"h:65536", {}, kInvalid},
      {"h: 22", {}, kInvalid},
      {"@h", {}, kInvalid},
      {"u@", {}, kInvalid},
      {"a b", {}, kInvalid},
      {"a\tb", {}, kInvalid},
      {"h\x7f", {}, kInvalid},
      {"u!@h", {}, kInvalid},
      {"a@b@c", {}, kInvalid},
      {"[fe80::1", {}, kInvalid},
      {"[nothost]:22", {}, kInvalid},
      {"[::1]x", {}, kInvalid},
      {"fe80::1%", {}, kInvalid},
      {"h;rm -rf", {}, kInvalid},
      {"a,none", {}, kInvalid},
      {"ssh://", {}, kInvalid},
  };
  for (const auto& c : cases) {
    // Labels any failure with the input text, since many rows share one expected error.
    SCOPED_TRACE(c.text);
    if (c.error) {
      EXPECT_EQ(error_of([&] { storage::parse_proxy_jump(c.text); }), c.error);
    } else {
      EXPECT_EQ(storage::parse_proxy_jump(c.text), c.targets);
    }
  }
}

TEST(ProxyJump, normalises_and_reads_ports_and_default_users) {
  EXPECT_EQ(storage::normalize_proxy_jump(std::nullopt), std::nullopt);
  EXPECT_EQ(storage::normalize_proxy_jump(std::string(" a , b ")), "a,b");
  EXPECT_EQ(storage::normalize_proxy_jump(std::string("NONE")), std::nullopt);
  EXPECT_EQ(storage::normalize_proxy_jump(std::string("   ")), std::nullopt);
  EXPECT_EQ(storage::normalize_proxy_jump(std::string("ssh://U@H:22")), "ssh://U@H:22");
  EXPECT_EQ(error_of([] { storage::normalize_proxy_jump(std::string("a b")); }), kInvalid);

  struct Port {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Ports take an optional plus sign and any run of leading zeros, then must fall in 1..65535;
  // "4294967318" is 2^32 + 22, so a reader that wrapped at 32 bits would wrongly accept it as 22.
  for (const Port& p : {Port{"22", 22}, Port{"+22", 22}, Port{"65535", 65535}, Port{"0", {}}, Port{"65536", {}},
                        Port{" 22", {}}, Port{"-1", {}}, Port{"", {}}, Port{"+", {}}, Port{"0022", 22},
                        Port{"1e3", {}}, Port{"000022", 22}, Port{"065535", 65535}, Port{"+0000000443", 443},
                        Port{"065536", {}}, Port{"000000", {}}, Port{"00000000000000000001", 1},
                        Port{"4294967318", {}}, Port{"99999999999999999999", {}}, Port{"0000x22", {}}}) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(storage::parse_config_port(p.text), p.port);
  }

  core::MapEnvironment env;
  // With neither variable set the default user is "root".
  EXPECT_EQ(storage::default_ssh_user(env), "root");
  env.values["USERNAME"] = "win";
  EXPECT_EQ(storage::default_ssh_user(env), "win");
  // Set after USERNAME, USER takes over once it holds valid UTF-8, so the order of these steps
  // shows which variable wins.
  env.values["USER"] = "\xFF\xFE";  // not UTF-8: skipped
  EXPECT_EQ(storage::default_ssh_user(env), "win");
  env.values["USER"] = "";  // empty counts as set
  EXPECT_EQ(storage::default_ssh_user(env), "");
  env.values["USER"] = "alice";
  EXPECT_EQ(storage::default_ssh_user(env), "alice");
}

// ---------------------------------------------------------------------------------------------
// Route resolution.

namespace {

// A saved host for a case table: an SSH host as root on port 22 with password authentication
// unless a setter says otherwise.
struct Saved {
  std::string label;
  std::string host;
  std::uint16_t port = 22;
  std::string user = "root";
  AuthType auth = AuthType::Password;
  std::optional<std::string> password;
  std::optional<std::string> proxy_jump;
  HostProtocol protocol = HostProtocol::Ssh;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;

  Saved(std::string l, std::string h) : label(std::move(l)), host(std::move(h)) {}
  // Each setter copies *this and returns the changed copy, so a const Saved such as t can serve
  // many rows without one row's changes leaking into another.
  Saved via(std::string route) const { auto s = *this; s.proxy_jump = std::move(route); return s; }
  Saved on(std::uint16_t p) const { auto s = *this; s.port = p; return s; }
  Saved as(std::string u) const { auto s = *this; s.user = std::move(u); return s; }
  Saved auth_by(AuthType a) const { auto s = *this; s.auth = a; return s; }
  Saved pw(std::string p) const { auto s = *this; s.password = std::move(p); return s; }
  // Setting a key also sets its passphrase, which defaults to none.
  Saved key(std::string k, std::optional<std::string> pp = std::nullopt) const {
    auto s = *this;
    s.key_path = std::move(k);
    s.passphrase = std::move(pp);
    return s;
  }
  Saved proto(HostProtocol p) const { auto s = *this; s.protocol = p; return s; }
};

// One hop as the table expects it: host, port, user, auth, and whether secrets came along.
struct Hop {
  std::string host;
  std::uint16_t port;
  std::string user;
  AuthType auth;
  // The decrypted password in plain text, so rows can state it directly.
  std::optional<std::string> password = std::nullopt;
  // Only whether a key path came along, not its value.
  bool has_key_path = false;
  bool operator==(const Hop&) const = default;
};

// Lets gtest print Hops readably when a route comparison fails.
std::ostream& operator<<(std::ostream& os, const Hop& h) {
  return os << h.user << "@" << h.host << ":" << h.port << " auth=" << models::kAuthType(h.auth)
            << " password=" << (h.password ? *h.password : "-") << " key=" << h.has_key_path;
}

// Reads the password through str(); a row that omits the password expects none, so a hop that
// unexpectedly carries a secret fails.
Hop hop_of(const ResolvedConnectConfig& c) {
  return {c.host, c.port, c.username, c.auth_type, c.password ? std::optional(c.password->str()) : std::nullopt,
          c.private_key_path.has_value()};
}

class Library {
 public:
  // USER is set to alice so literal hops resolve with that default user.
  explicit Library(const std::vector<Saved>& hosts) {
    env_.values["USER"] = "alice";
    storage::StoreDeps deps;
    deps.env = &env_;
    store_ = storage::HostStore::open(tmp_ / "data", deps);
    for (const auto& s : hosts) {
      models::SaveHostPayload p;
      // The label doubles as the id, so resolve_connect_config can be called with a row's label.
      p.id = s.label;
      p.label = s.label;
      p.host = s.host;
      p.port = s.port;
      p.username = s.user;
      p.auth_type = s.auth;
      p.password = s.password;
      p.proxy_jump = s.proxy_jump;
      p.protocol = s.protocol;
      p.private_key_path = s.key_path;
      p.passphrase = s.passphrase;
      store_->save_host(p);
    }
  }
  storage::HostStore& store() { return *store_; }
  // The store's database file, which tests open directly to write rows the store itself would
  // refuse.
  fs::path db() const { return tmp_ / "data" / "hosts.db"; }

 private:
  // Members are destroyed in reverse order, so the store closes before the environment it points
  // to goes and before the temporary directory is removed.
  TempDir tmp_;
  core::MapEnvironment env_;
  std::shared_ptr<storage::HostStore> store_;
};

}  // namespace

TEST(Routes, resolves_aliases_literals_and_limits) {
  const Saved t("t", "t.example");
  const Saved bastion = Saved("BASTION", "10.0.0.9").pw("bpw").key("~/.ssh/b");
  const auto agent = AuthType::Agent;
  const auto password = AuthType::Password;
  struct Case {
    const char* name;
    std::vector<Saved> hosts;  // the first is the target
    std::vector<Hop> route;
    const char* error = nullptr;
  };
  // An alias keeps its saved credentials only under its saved user and port; otherwise the hop
  // uses the agent with no secrets. A saved first hop's own route is put ahead of it, and repeated
  // endpoints are matched ignoring case, the message spelling the endpoint as it was met.
  const std::vector<Case> cases = {
      {"no ProxyJump: empty route", {t}, {}},
      {"alias matched ignoring case; FTP hosts are not aliases",
       {t.via("bastion"), bastion, Saved("bastion", "ftp.example").on(21).proto(HostProtocol::Ftp)},
       {{"10.0.0.9", 22, "root", password, "bpw", true}}},
      {"ambiguous alias",
       {t.via("bastion"), Saved("Bastion", "10.0.0.1"), Saved("bastion", "10.0.0.2")}, {},
       "Ambiguous SSH jump alias bastion"},
      {"literal target: port 22, default user, agent", {t.via("10.0.0.5")}, {{"10.0.0.5", 22, "alice", agent}}},
      {"alias under its own user and port keeps its credentials", {t.via("root@bastion:22"), bastion},
       {{"10.0.0.9", 22, "root", password, "bpw", true}}},
      {"alias under another user only through the agent", {t.via("admin@bastion"), bastion},
       {{"10.0.0.9", 22, "admin", agent}}},
      {"alias on another port only through the agent", {t.via("bastion:2200"), bastion},
       {{"10.0.0.9", 2200, "root", agent}}},
      {"a route naming the host itself by label", {t.via("t")}, {},
       "Repeated SSH endpoint t.example:22 in jump route"},
      {"a route naming the host itself by address, other case", {Saved("t", "T.Example").via("t.EXAMPLE")}, {},
       "Repeated SSH endpoint t.EXAMPLE:22 in jump route"},
      {"the same hop twice", {t.via("a.example,A.example")}, {}, "Repeated SSH endpoint A.example:22 in jump route"},
      {"eight literal hops",
       {t.via("h1,h2,h3,h4,h5,h6,h7,h8")},
       {{"h1", 22, "alice", agent}, {"h2", 22, "alice", agent}, {"h3", 22, "alice", agent},
        {"h4", 22, "alice", agent}, {"h5", 22, "alice", agent}, {"h6", 22, "alice", agent},
        {"h7", 22, "alice", agent}, {"h8", 22, "alice", agent}}},
      {"a ninth hop through the first hop's own route",
       {t.via("b,h2,h3,h4,h5,h6,h7,h8"), Saved("b", "b.example").via("gw")}, {}, kTooLong},
      {"the first hop's own route comes first; later hops' routes are ignored",
       {t.via("bastion,deploy@10.0.0.7:2222,c"), Saved("bastion", "10.0.0.9").as("ops").pw("opw").via("gw"),
        Saved("gw", "gw.example").as("gwuser").pw("gpw"), Saved("c", "c.example").auth_by(agent).via("never")},
       {{"gw.example", 22, "gwuser", password, "gpw"},
        {"10.0.0.9", 22, "ops", password, "opw"},
        {"10.0.0.7", 2222, "deploy", agent},
        {"c.example", 22, "root", agent}}},
      {"a loop through a saved hop's own route", {t.via("b"), Saved("b", "b.example").via("t")}, {},
       "Repeated SSH endpoint t.example:22 in jump route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per row keeps one row's saved hosts from answering another row's aliases.
    Library lib(c.hosts);
    if (c.error) {
      EXPECT_EQ(error_of([&] { lib.store().resolve_connect_config(c.hosts[0].label); }), c.error);
      continue;
    }
    auto resolved = lib.store().resolve_connect_config(c.hosts[0].label);
    std::vector<Hop> route;
    for (const auto& hop : resolved.jump_hosts) {
      route.push_back(hop_of(hop));
      // Hop routes are flattened into the target's list, so no resolved hop carries a route of its
      // own.
      EXPECT_TRUE(hop.jump_hosts.empty());
    }
    EXPECT_EQ(route, c.route);
  }
}

TEST(Routes, resolution_decrypts_secrets_except_for_keyboard_interactive) {
  // The key path is saved with spaces around it and the agent host also has a password and
  // passphrase, to show both are trimmed and decrypted.
  Library lib({Saved("agent", "a.example").on(2200).as("u").auth_by(AuthType::Agent).pw("pw").key(" /k ", "pp"),
               Saved("ftps", "f.example").on(990).pw("fpw").proto(HostProtocol::Ftps)});
  auto agent = lib.store().resolve_connect_config("agent");
  EXPECT_EQ(agent.protocol, HostProtocol::Ssh);
  EXPECT_EQ(agent.host, "a.example");
  EXPECT_EQ(agent.port, 2200);
  EXPECT_EQ(agent.username, "u");
  ASSERT_TRUE(agent.password && agent.passphrase);
  EXPECT_EQ(agent.password->str(), "pw");
  EXPECT_EQ(agent.passphrase->str(), "pp");
  EXPECT_EQ(agent.private_key_path, "/k");
  // The same blobs under keyboard-interactive stay sealed.
  storage::Connection::open(lib.db(), SQLITE_OPEN_READWRITE).exec("UPDATE hosts SET auth_type = 'interactive' WHERE id = 'agent'");
  auto interactive = lib.store().resolve_connect_config("agent");
  EXPECT_EQ(interactive.auth_type, AuthType::Interactive);
  EXPECT_FALSE(interactive.password);
  EXPECT_FALSE(interactive.passphrase);

  // A stored FTP route (written behind the store's back) is ignored.
  storage::Connection::open(lib.db(), SQLITE_OPEN_READWRITE)
      .exec("UPDATE hosts SET proxy_jump = 'nowhere,,x', ftps_implicit = 7 WHERE id = 'ftps'");
  auto ftps = lib.store().resolve_connect_config("ftps");
  EXPECT_EQ(ftps.protocol, HostProtocol::Ftps);
  EXPECT_TRUE(ftps.ftps_implicit);
  EXPECT_TRUE(ftps.jump_hosts.empty());
  ASSERT_TRUE(ftps.password);
  EXPECT_EQ(ftps.password->str(), "fpw");

  EXPECT_EQ(error_of([&] { lib.store().resolve_connect_config("missing"); }), "Host not found");
  // A damaged blob fails the resolution with the vault's message, and never shows the secret.
  storage::Connection::open(lib.db(), SQLITE_OPEN_READWRITE)
      .exec("UPDATE hosts SET auth_type = 'agent', encrypted_password = zeroblob(40) WHERE id = 'agent'");
  std::string message = error_of([&] { lib.store().resolve_connect_config("agent"); });
  // rfind from position 0 checks that the message starts with the prefix, without depending on the
  // rest.
  EXPECT_EQ(message.rfind("Decrypt failed: ", 0), 0u) << message;
}

TEST(Routes, stored_routes_that_no_longer_parse_fail_the_resolution) {
  Library lib({Saved("t", "t.example")});
  // The routes are read back and parsed at each resolution, so edits made straight in the database
  // are seen on the next call.
  auto db = storage::Connection::open(lib.db(), SQLITE_OPEN_READWRITE);
  // No WHERE clause is needed because the store holds only the one host.
  db.exec("UPDATE hosts SET proxy_jump = 'a,b,c,d,e,f,g,h,i'");
  EXPECT_EQ(error_of([&] { lib.store().resolve_connect_config("t"); }), kTooLong);
  db.exec("UPDATE hosts SET proxy_jump = 'bad host'");
  EXPECT_EQ(error_of([&] { lib.store().resolve_connect_config("t"); }), kInvalid);
}

