#include "vexmoor/platform/trust_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

namespace vexmoor::platform {

// OpenSSL on Windows knows no store of its own: hand it the machine's and
// the user's trusted roots, as the system's own TLS would use them.
std::vector<std::string> system_root_certificates() {
  std::vector<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace vexmoor::platform
