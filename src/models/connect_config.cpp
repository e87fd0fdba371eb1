/*
 * Copies a quick configuration into a connect target, wrapping password and passphrase as
 * SecretString and reading an absent implicit-FTPS flag as false; jump hosts and remote directory
 * stay empty.
 */
#include "models/connect_config.h"

namespace models {

ResolvedConnectConfig from_quick_config(const models::QuickConnectConfig& quick) {
  ResolvedConnectConfig c;
  c.protocol = quick.protocol;
  c.host = quick.host;
  c.port = quick.port;
  c.username = quick.username;
  c.auth_type = quick.auth_type;
  if (quick.password) c.password = core::SecretString(*quick.password);
  c.private_key_path = quick.private_key_path;
  if (quick.passphrase) c.passphrase = core::SecretString(*quick.passphrase);
  c.ftps_implicit = quick.ftps_implicit.value_or(false);
  return c;
}

}  // namespace models
