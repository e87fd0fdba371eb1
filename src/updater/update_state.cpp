/*
 * Holds the manifest source and the last offered installer behind one mutex, and checks a download
 * request against that offer.
 */
#include "updater/update_state.h"

#include "core/error.h"
#include "core/text.h"
#include "net/http_message.h"
#include "updater/update_check.h"

namespace updater {

UpdateState::UpdateState() { source_.manifest_url = std::string(kManifestUrl); }

UpdateSource UpdateState::source() const {
  std::lock_guard lock(mutex_);
  return source_;
}

void UpdateState::set_source(UpdateSource source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
  // A new source drops the old offer, so a download cannot use an installer announced by a
  // different server.
  offered_.reset();
}

void UpdateState::remember(std::optional<OfferedInstaller> offer) {
  std::lock_guard lock(mutex_);
  offered_ = std::move(offer);
}

std::optional<OfferedInstaller> UpdateState::offered() const {
  std::lock_guard lock(mutex_);
  return offered_;
}

// The checks run in this order: an offer exists, the trimmed address equals the offer's, and the
// offer has a digest. A caller digest that is blank after trimming is ignored; otherwise it must
// equal the offered one after lower-casing.
std::string vet_download(const std::optional<OfferedInstaller>& offered, std::string_view url,
                         const std::optional<std::string>& expected_sha256) {
  if (!offered) throw core::Error(kNoOffer);
  if (core::trim(url) != offered->url) throw core::Error(kNotOffered);
  if (!offered->sha256) throw core::Error(kNoDigest);
  if (expected_sha256) {
    std::string given = net::ascii_lower(core::trim(*expected_sha256));
    if (!given.empty() && given != *offered->sha256) throw core::Error(kDigestDiffers);
  }
  return *offered->sha256;
}

}  // namespace updater
