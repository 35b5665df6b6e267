// The error category of TLS failures, shared by every build (CodeOf maps it to kTlsFailed).
#include <string>
#include <system_error>

#include "transport/asio_errors.h"

namespace tolvern::transport {

namespace {

class TlsErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int /*value*/) const override { return "TLS failed"; }
};

}  // namespace

const std::error_category& TlsCategory() noexcept {
  static const TlsErrors category;
  return category;
}

}  // namespace tolvern::transport
