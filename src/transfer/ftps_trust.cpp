/*
 * Hands out the web roots built into the executable as the trusted FTPS roots, one shared instance
 * for every caller.
 */
#include "transfer/ftps_trust.h"

#include "net/web_roots.h"

namespace transfer {

namespace {

class CompiledInRoots final : public FtpsTrust {
 public:
  std::string roots_pem() const override { return std::string(net::web_roots_pem()); }
};

}  // namespace

std::shared_ptr<const FtpsTrust> compiled_in_ftps_roots() {
  static const auto roots = std::make_shared<const CompiledInRoots>();
  return roots;
}

}  // namespace transfer
