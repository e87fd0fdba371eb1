// Resolving a saved host into a connect target: its secrets decrypted and, for SSH, its ProxyJump
// text turned into an ordered route. A jump target names a saved SSH host by label (its address,
// credentials and, for the first hop, its own route are used) or is a literal endpoint reached as
// the default user through the agent.
#include <set>
#include <utility>

#include "core/text.h"
#include "storage/hosts.h"
#include "storage/proxy_jump.h"

using models::AuthType;
using models::HostProtocol;
using storage::Connection;
using models::ResolvedConnectConfig;

const char* const storage::kJumpAliasSql =
    "SELECT id FROM hosts WHERE protocol = 'ssh' AND label = ?1 COLLATE NOCASE LIMIT 2";

namespace {

const char* const kReadConnectSql = R"sql(SELECT protocol, host, port, username, auth_type,
                        encrypted_password, private_key_path, encrypted_passphrase,
                        ftps_implicit, default_remote_dir, proxy_jump
                 FROM hosts WHERE id = ?1)sql";

// An endpoint as the loop check compares it: host in ASCII lower case, port.
using Endpoint = std::pair<std::string, std::uint16_t>;

Endpoint endpoint_of(const ResolvedConnectConfig& c) {
  std::string host = c.host;
  for (char& ch : host)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return {std::move(host), c.port};
}

struct ReadHost {
  ResolvedConnectConfig config;
  std::optional<std::string> proxy_jump;
};

class RouteResolver {
 public:
  RouteResolver(Connection& conn, const storage::VaultKey& key, const core::Environment& env)
      : conn_(conn), key_(key), env_(env) {}

  ReadHost read_connect_config(const std::string& id) {
    ReadHost out;
    std::optional<std::vector<std::uint8_t>> password, passphrase;
    try {
      auto q = conn_.prepare(kReadConnectSql);
      q.bind(1, id);
      if (!q.step()) throw core::Error(storage::kNoRows);
      auto& c = out.config;
      c.protocol = models::host_protocol_from_str(q.text(0));
      c.host = q.text(1);
      c.port = static_cast<std::uint16_t>(q.integer(2));
      c.username = q.text(3);
      c.auth_type = models::auth_type_from_str(q.text(4));
      password = q.opt_blob(5);
      c.private_key_path = q.opt_text(6);
      passphrase = q.opt_blob(7);
      c.ftps_implicit = q.integer(8) != 0;
      c.default_remote_dir = q.opt_text(9);
      out.proxy_jump = q.opt_text(10);
    } catch (core::Error& e) {
      e.context(storage::kHostNotFound);
      throw;
    }
    // Keyboard-interactive answers are asked for each time; stored blobs stay sealed.
    if (out.config.auth_type != AuthType::Interactive) {
      if (password) out.config.password = storage::decrypt_secret(key_, *password);
      if (passphrase) out.config.passphrase = storage::decrypt_secret(key_, *passphrase);
    }
    return out;
  }

  void append_jump_hosts(const std::string& text, std::vector<ResolvedConnectConfig>& route,
                         std::set<Endpoint>& visited) {
    for (const auto& target : storage::parse_proxy_jump(text)) {
      ResolvedConnectConfig hop;
      std::optional<std::string> own_route;
      std::optional<std::string> alias = find_alias(target.host);
      if (alias) {
        ReadHost saved = read_connect_config(*alias);
        hop = std::move(saved.config);
        own_route = std::move(saved.proxy_jump);
      } else {
        hop.protocol = HostProtocol::Ssh;
        hop.host = target.host;
        hop.port = 22;
        hop.username = storage::default_ssh_user(env_);
        hop.auth_type = AuthType::Agent;
      }

      // A saved host's credentials belong to its own user and port; used as anyone else, or on
      // another port, it may only authenticate through the agent.
      const std::uint16_t port = target.port.value_or(hop.port);
      std::string user = target.user.value_or(hop.username);
      if (port != hop.port || user != hop.username) {
        hop.auth_type = AuthType::Agent;
        hop.password.reset();
        hop.private_key_path.reset();
        hop.passphrase.reset();
      }
      hop.port = port;
      hop.username = std::move(user);

      if (visited.size() > storage::kMaxJumpHosts) throw core::Error(storage::route_too_long_message());
      if (!visited.insert(endpoint_of(hop)).second)
        throw core::Error("Repeated SSH endpoint " + hop.host + ":" + std::to_string(hop.port) + " in jump route");

      // Only the first hop's own jump hosts are followed; they go in front of it.
      if (own_route && route.empty()) append_jump_hosts(*own_route, route, visited);
      route.push_back(std::move(hop));
    }
  }

 private:
  // The id of the one saved SSH host labelled like this (ASCII case ignored); fails when two are.
  std::optional<std::string> find_alias(const std::string& label) {
    auto q = conn_.cached(storage::kJumpAliasSql);
    q->bind(1, label);
    std::optional<std::string> first;
    if (q->step()) first = q->text(0);
    if (first && q->step()) throw core::Error("Ambiguous SSH jump alias " + core::shortened(label));
    return first;
  }

  Connection& conn_;
  const storage::VaultKey& key_;
  const core::Environment& env_;
};

}  // namespace

ResolvedConnectConfig storage::HostStore::resolve_connect_config(const std::string& host_id) {
  return with_connection([&](Connection& conn) {
    storage::Transaction tx(conn, storage::Transaction::Kind::Deferred);
    RouteResolver resolver(conn, key_, *deps_.env);
    ReadHost target = resolver.read_connect_config(host_id);
    if (target.config.protocol == HostProtocol::Ssh && target.proxy_jump) {
      std::set<Endpoint> visited{endpoint_of(target.config)};
      resolver.append_jump_hosts(*target.proxy_jump, target.config.jump_hosts, visited);
    }
    tx.commit();
    return std::move(target.config);
  });
}

models::HostSecrets storage::HostStore::read_host_secrets(const std::string& host_id) {
  return with_connection([&](Connection& conn) {
    RouteResolver resolver(conn, key_, *deps_.env);
    ReadHost target = resolver.read_connect_config(host_id);
    return models::HostSecrets{std::move(target.config.password), std::move(target.config.passphrase)};
  });
}
