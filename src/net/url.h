#pragma once
// Web addresses the HTTPS client accepts: vetting an address into host, port and path, and
// following a redirect's Location. The texts are parameters so each caller speaks of its own
// address ("update URL", "API Base URL").
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

struct HttpsTarget {
  std::string host;  // as written in the address
  std::string path;  // starts with "/", query included
  std::uint16_t port = 443;
};

struct UrlMessages {
  std::string scheme = "Only HTTPS URLs are permitted for updates";
  std::string characters = "Invalid characters in update URL";
  std::string missing_host = "Update URL is missing host";
  std::string userinfo = "Userinfo is not allowed in update URL";
  std::string port = "Invalid port in update URL";
  std::string empty_host = "Empty host in update URL";
  std::string redirect = "Unsupported redirect URL (HTTPS required): ";
};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits an authority at its last ":" when the part before it holds no other ":"; otherwise (no
// ":", or an IPv6 literal) the whole authority is the host with `default_port`. A bad port fails
// with `port_message` and the number parser's reason as cause.
HostPort split_authority(std::string_view authority, std::uint16_t default_port, const std::string& port_message);

// Throws core::Error with the message of the step that refused the address.
HttpsTarget parse_https_url(std::string_view text, const UrlMessages& messages = {});

// The address to request after a redirect from `current` to `location`: an absolute https
// location as it is, a location starting with "/" on the current host and port; anything else is
// refused (a plain-http location would leave TLS).
std::string resolve_redirect(std::string_view current, std::string_view location, const UrlMessages& messages = {});

}  // namespace net
