/*
 * Fetches the update manifest, reads it and turns it into the result the interface sees.
 * check_for_update runs fetch_json_bytes under the `within` deadline, then passes the body to
 * parse_manifest and the record to map_manifest, with this build's platform_key. The body is
 * bounded while it arrives, duplicate top-level fields are refused, and the version is compared
 * with current_version(). Only an https address and a 64-character lowercase hex digest for this
 * platform are kept. Anything else is left unset rather than raising an error.
 */
#include "updater/update_check.h"

#include <set>

#include "core/error.h"
#include "core/text.h"
#include "net/numbers.h"
#include "updater/deadline.h"
#include "updater/version.h"

namespace updater {

namespace {

constexpr std::string_view kHttps = "https://";

bool usable_https(std::string_view url) { return url.starts_with(kHttps) && url.size() > kHttps.size(); }

// Only lowercase hex is accepted; map_manifest lower-cases the digest before calling this.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Used only to name the server in the timeout message; when the address does not parse, the whole
// address is named instead.
std::string host_of(std::string_view url) {
  try {
    return net::parse_https_url(url).host;
  } catch (const core::Error&) {
    return std::string(url);
  }
}

}  // namespace

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

// Every leading "v" or "V" is removed after trimming, so "  vV1.2 " becomes "1.2".
std::string clean_version(std::string_view text) {
  text = core::trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return std::string(text);
}

std::optional<Version> parse_version(std::string_view text) {
  std::string cleaned = clean_version(text);
  std::string_view core_part = cleaned;
  Version v;
  // Everything after the first "-" becomes pre_release, build text included: "1.2.3-beta+7" gives
  // pre_release "beta+7" and core "1.2.3".
  if (auto dash = core_part.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core_part.substr(dash + 1));
    core_part = core_part.substr(0, dash);
  }
  core_part = core_part.substr(0, core_part.find('+'));
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= core_part.size(); ++i) {
    auto dot = core_part.find('.', start);
    std::string_view part = core_part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    try {
      *parts[i] = net::parse_decimal(part, UINT64_MAX);
    } catch (const core::Error&) {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

// An unparsable side gives false. Numbers are compared major, then minor, then patch. With equal
// numbers, only a release candidate over a pre-release current counts: "1.0.0-rc1" to "1.0.0" is
// newer, but "-rc1" to "-rc2" is not.
bool is_newer_version(std::string_view current, std::string_view candidate) {
  auto a = parse_version(current);
  auto b = parse_version(candidate);
  if (!a || !b) return false;
  auto ta = std::tie(a->major, a->minor, a->patch);
  auto tb = std::tie(b->major, b->minor, b->patch);
  if (tb != ta) return tb > ta;
  return !a->pre_release.empty() && b->pre_release.empty();
}

models::UpdateManifest parse_manifest(std::span<const std::uint8_t> body) {
  static constexpr std::string_view kFields[] = {"version", "notes", "pubDate", "notesEn",
                                                 "mandatory", "homepage", "platforms"};
  std::set<std::string> seen;
  // Duplicate keys of the record are refused; nested maps (platforms) keep their last value.
  auto refuse_duplicates = [&](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    if (depth == 1 && event == core::Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool known = std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
      if (known && !seen.insert(key).second) throw core::ReadError("duplicate field `" + key + "`");
    }
    return true;
  };
  try {
    core::Json value = core::Json::parse(body.begin(), body.end(), refuse_duplicates);
    return models::read_update_manifest(value);
  } catch (const core::ReadError& e) {
    throw core::Error(e.what()).context("Invalid update manifest JSON");
  } catch (const core::Json::exception& e) {
    throw core::Error(e.what()).context("Invalid update manifest JSON");
  }
}

models::UpdateCheckResult map_manifest(const models::UpdateManifest& manifest, std::string_view manifest_url,
                                       std::string_view platform) {
  models::UpdateCheckResult r;
  r.current_version = std::string(current_version());
  r.latest_version = clean_version(manifest.version);
  r.has_update = is_newer_version(current_version(), r.latest_version);
  r.pub_date = manifest.pub_date;
  r.mandatory = manifest.mandatory;
  r.notes = manifest.notes;
  r.notes_en = manifest.notes_en;
  // A manifest without this platform leaves download_url and sha256 empty, while has_update is
  // still set from the version.
  if (auto it = manifest.platforms.find(std::string(platform)); it != manifest.platforms.end()) {
    std::string url(core::trim(it->second.url));
    if (usable_https(url)) r.download_url = url;
    if (it->second.sha256) {
      std::string digest = net::ascii_lower(core::trim(*it->second.sha256));
      if (is_hex_digest(digest)) r.sha256 = digest;
    }
  }
  if (manifest.homepage && usable_https(*manifest.homepage)) r.homepage = manifest.homepage;
  r.platform_key = std::string(platform);
  r.manifest_url = std::string(manifest_url);
  return r;
}

// body_prefix holds the body bytes that arrived with the head. The size is checked before the loop
// and after each read, so the limit applies to the raw bytes, chunk framing included, before
// decoding.
asio::awaitable<net::Bytes> fetch_json_bytes(std::string url, const net::ClientOptions& client) {
  // Arguments are named before each co_await: g++ 12 may destroy temporaries of the awaited
  // expression twice.
  auto request = net::connect_and_request(std::move(url), client);
  net::HttpResponse response = co_await std::move(request);
  if (response.head.status < 200 || response.head.status > 299)
    throw core::Error("Update server returned HTTP " + std::to_string(response.head.status));
  net::BodyFraming framing = net::frame_body(response.head);
  net::Bytes body = std::move(response.head.body_prefix);
  if (body.size() > kMaxManifestBytes) throw core::Error("Update manifest exceeds size limit");
  std::uint8_t buffer[kManifestReadSize];
  for (;;) {
    std::size_t n = co_await response.stream->read_body(buffer, framing);
    if (n == 0) break;
    body.insert(body.end(), buffer, buffer + n);
    if (body.size() > kMaxManifestBytes) throw core::Error("Update manifest exceeds size limit");
  }
  if (net::is_chunked(response.head)) co_return net::decode_chunked(body);
  co_return body;
}

asio::awaitable<models::UpdateCheckResult> check_for_update(std::string manifest_url, net::ClientOptions client,
                                                            std::chrono::milliseconds limit) {
  std::string host = host_of(manifest_url);
  std::string message = "Timed out checking " + host;
  // The address is copied into the fetch because map_manifest still needs it afterwards.
  auto fetch = fetch_json_bytes(manifest_url, client);
  auto bounded = within(limit, std::move(fetch), std::move(message));
  net::Bytes body = co_await std::move(bounded);
  co_return map_manifest(parse_manifest(body), manifest_url, platform_key());
}

}  // namespace updater
