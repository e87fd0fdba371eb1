/*
 * Converts SshPreferences to and from a JSON object keyed keepaliveSeconds and
 * connectTimeoutSeconds.
 */
#include "models/ssh_preferences.h"

namespace models {

namespace jread = core::read;

core::Json to_json(const SshPreferences& v) {
  core::Json j = core::Json::object();
  j["keepaliveSeconds"] = v.keepalive_seconds;
  j["connectTimeoutSeconds"] = v.connect_timeout_seconds;
  return j;
}

SshPreferences read_ssh_preferences(const core::Json& v) {
  SshPreferences r;
  // The indexes passed to required are positions in this key list: 0 is keepaliveSeconds and 1 is
  // connectTimeoutSeconds.
  jread::Struct s(v, "SshPreferences", {"keepaliveSeconds", "connectTimeoutSeconds"});
  s.required(0, [&](const core::Json& x) { r.keepalive_seconds = jread::u16(x); });
  s.required(1, [&](const core::Json& x) { r.connect_timeout_seconds = jread::u16(x); });
  s.finish();
  return r;
}

}  // namespace models
