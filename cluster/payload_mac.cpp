// The payloads' HMAC-SHA256, through OpenSSL's libcrypto: computed over the scope, a zero byte
// and the payload in pieces (a 512 MiB text is not copied), compared in constant time.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "payload.h"
#include "tolvern/error.h"

namespace tolvern::cluster {
namespace {

// The flags byte follows the four bytes of the magic, as in the table in payload.h.
constexpr std::size_t kFlagsAt = 4;
constexpr char kMacFlag = 8;

using Mac = std::array<unsigned char, kPayloadMacSize>;

// One deleter serves both handle types by overload.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

/// The MAC of `scope`, a zero byte, and `payload` with its MAC flag set (`payload` without the
/// MAC itself). False when libcrypto failed.
bool Compute(std::string_view payload, std::string_view scope, std::string_view secret, Mac& out) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> context(EVP_MAC_CTX_new(mac.get()));
  if (!context) return false;
  // A local array because the OpenSSL parameter takes a non-const pointer; it must live until
  // EVP_MAC_init has read it. The size 0 below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  const auto* key = reinterpret_cast<const unsigned char*>(secret.data());
  if (EVP_MAC_init(context.get(), key, secret.size(), params) != 1) return false;
  const auto update = [&](std::string_view piece) {
    return EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(piece.data()),
                          piece.size()) == 1;
  };
  // Marks where the scope ends: without it, scope "ab" before "c" and scope "a" before "bc" would
  // feed the same bytes.
  const char zero = 0;
  // The flag is set in a copy, fed in place of the original byte. SignPayload calls before setting
  // it and VerifyPayload after, and both get the same MAC. The callers have checked that the
  // payload reaches this byte.
  const char flags = static_cast<char>(payload[kFlagsAt] | kMacFlag);
  if (!update(scope) || !update({&zero, 1}) || !update(payload.substr(0, kFlagsAt)) ||
      !update({&flags, 1}) || !update(payload.substr(kFlagsAt + 1)))
    return false;
  std::size_t length = 0;
  return EVP_MAC_final(context.get(), out.data(), &length, out.size()) == 1 && length == out.size();
}

}  // namespace

// Takes a payload without a MAC: signing twice would append a second one, and DecodePayload would
// then refuse the length. The flag is set only once the MAC is computed.
std::string SignPayload(std::string payload, std::string_view scope, std::string_view secret) {
  Mac mac{};
  if (payload.size() < kPayloadHeaderSize || !Compute(payload, scope, secret, mac))
    throw Error(errc::kInvalidCall, "Hub", "Cannot sign the payload (libcrypto failed)");
  payload[kFlagsAt] = static_cast<char>(payload[kFlagsAt] | kMacFlag);
  payload.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return payload;
}

bool VerifyPayload(std::string_view payload, std::string_view scope, std::string_view secret) {
  // The minimum of 35 + 32 = 67 bytes keeps the flags read and the subtraction below in range. An
  // unsigned payload is refused without any hashing.
  if (payload.size() < kPayloadHeaderSize + kPayloadMacSize || (payload[kFlagsAt] & kMacFlag) == 0)
    return false;
  // The MAC is taken as the last 32 bytes, without reading the length fields; that they agree with
  // the size is for DecodePayload to check.
  const std::string_view body = payload.substr(0, payload.size() - kPayloadMacSize);
  Mac expected{};
  if (!Compute(body, scope, secret, expected)) return false;
  return CRYPTO_memcmp(expected.data(), payload.data() + body.size(), expected.size()) == 0;
}

}  // namespace tolvern::cluster
