// The C interface's TLS settings and the identities the endpoints learn.
#include <cstdint>
#include <string>
#include <vector>

#include "capi/handles.h"

using namespace tolvern;
using namespace tolvern::capi;

namespace tolvern::capi {

/// The C++ settings from the C struct: texts NULL as "", flags nonzero as true.
TlsSettings TlsFrom(const tolvern_tls_settings* settings) {
  // Only the struct itself must be present, and the check comes before its first field is read.
  if (!settings) throw Error::Standard(errc::kInvalidCall);
  // A std::string can't be built from a null pointer, hence the test; the copy keeps the settings
  // independent of the caller's buffers.
  const auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  TlsSettings tls;
  tls.enabled = settings->enabled != 0;
  tls.certificateFile = text(settings->certificate_file);
  tls.privateKeyFile = text(settings->private_key_file);
  tls.privateKeyPassword = text(settings->private_key_password);
  tls.caFile = text(settings->ca_file);
  tls.verifyPeer = settings->verify_peer != 0;
  tls.requireClientCertificate = settings->require_client_certificate != 0;
  tls.serverName = text(settings->server_name);
  // Another value than the two versions is refused by SetTls with 5.
  tls.minimumVersion = static_cast<TlsVersion>(settings->minimum_version);
  return tls;
}

// Allocates the handle with new; tolvern_identity_free is its counterpart.
void GiveIdentity(const PeerIdentity& names, tolvern_identity** identity) {
  // Runs before the allocation, so an error thrown here can't leak a handle.
  tolvern_identity*& result = Out(identity);
  result = new tolvern_identity{names};
}

}  // namespace tolvern::capi

namespace {

const tolvern_identity& Names(const tolvern_identity* identity) {
  if (!identity) throw Error::Standard(errc::kObjectNotSet);
  return *identity;
}

/// The name at a 1-based position of `names` (9 outside).
const std::string& NameAt(const std::vector<std::string>& names, int32_t index) {
  // The lower test is what stops 0: cast, it would pass the size test, and 0 - 1 would wrap to a
  // huge subscript. With three names 1 to 3 pass; an empty list refuses every index.
  if (index < 1 || static_cast<std::size_t>(index) > names.size())
    throw Error::Standard(errc::kSubscriptOutOfRange);
  return names[static_cast<std::size_t>(index) - 1];
}

}  // namespace

extern "C" {

// Takes the flags and the version from a default TlsSettings, so the C defaults follow the C++
// ones.
int32_t tolvern_tls_settings_init(tolvern_tls_settings* settings) {
  return Guard([&] {
    tolvern_tls_settings& result = Out(settings);
    const TlsSettings defaults;
    // Clears the text pointers to null, which TlsFrom reads as empty texts.
    result = tolvern_tls_settings{};
    result.enabled = defaults.enabled ? 1 : 0;
    result.verify_peer = defaults.verifyPeer ? 1 : 0;
    result.require_client_certificate = defaults.requireClientCertificate ? 1 : 0;
    result.minimum_version = static_cast<int32_t>(defaults.minimumVersion);
  });
}

// Deleting null does nothing, so a null handle is accepted.
void tolvern_identity_free(tolvern_identity* identity) {
  delete identity;
}

int32_t tolvern_identity_common_name(tolvern_identity* identity, const char** text, size_t* size) {
  return Guard([&] {
    // Called for its effect alone, ahead of Names: an error over the output pointer comes before
    // one over the handle.
    Out(text);
    Give(Names(identity).names.commonName, text, size);
  });
}

int32_t tolvern_identity_dns_name_count(tolvern_identity* identity, int32_t* count) {
  return Guard([&] {
    int32_t& result = Out(count);
    // This count is also the highest index tolvern_identity_dns_name accepts.
    result = static_cast<int32_t>(Names(identity).names.dnsNames.size());
  });
}

int32_t tolvern_identity_dns_name(tolvern_identity* identity, int32_t index, const char** text,
                                  size_t* size) {
  return Guard([&] {
    Out(text);
    // The handle is checked before the index, so a null identity gives kObjectNotSet whatever the
    // index.
    Give(NameAt(Names(identity).names.dnsNames, index), text, size);
  });
}

int32_t tolvern_identity_uri_count(tolvern_identity* identity, int32_t* count) {
  return Guard([&] {
    int32_t& result = Out(count);
    result = static_cast<int32_t>(Names(identity).names.uris.size());
  });
}

int32_t tolvern_identity_uri(tolvern_identity* identity, int32_t index, const char** text,
                             size_t* size) {
  return Guard([&] {
    Out(text);
    // URIs are numbered apart from the DNS names: with two URIs, index 3 is refused however many
    // DNS names there are.
    Give(NameAt(Names(identity).names.uris, index), text, size);
  });
}

}  // extern "C"
