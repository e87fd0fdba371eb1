#pragma once
// The roots an FTPS server's certificate is checked against. The file manager is given them when
// it is built: the app the web roots compiled into it, the end-to-end executable those and the CA
// its test makes (webview/trust_hooks.h). Nothing else can widen them.
#include <memory>
#include <string>

namespace transfer {

class FtpsTrust {
 public:
  virtual ~FtpsTrust() = default;
  // The trusted roots as PEM certificates; read on every connect. Any thread.
  virtual std::string roots_pem() const = 0;
};

// The web roots compiled into the executable.
std::shared_ptr<const FtpsTrust> compiled_in_ftps_roots();

}  // namespace transfer
