/*
 * Builds a hop's bracket-free host and its printable location, and sends stage events to the
 * progress sink. Any exception from the sink is swallowed. location() and report() dereference
 * config, so it must be set first.
 */
#include "ssh/route_step.h"

namespace ssh {

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string RouteStep::location() const {
  std::string h = host();
  // A host holding ':' is bracketed again, so that its port stays separable: "fe80::1" on port 22
  // reads "[fe80::1]:22".
  std::string endpoint = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return "SSH hop " + std::to_string(hop) + "/" + std::to_string(total) + " (" + endpoint + ":" +
         std::to_string(config->port) + ")";
}

void RouteStep::report(models::SshRouteStage stage) const {
  if (!progress || !*progress) return;
  try {
    (*progress)(models::SessionEvent(models::SshRouteEvent{stage, config->host, config->port, hop, total}));
  } catch (...) {
    // A report that cannot be delivered changes nothing about the connect.
  }
}

}  // namespace ssh
