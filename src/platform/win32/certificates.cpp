#include "platform/platform_net.h"
#include "platform/system_certificates.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform {

// There is no bundle file on Windows: the trusted roots come from the certificate store.
const char* NetSystemCaBundlePath() { return ""; }

int ForEachSystemRootCertificate(CertificateSink sink, void* context) {
    if (sink == nullptr) {
        return 0;
    }
    HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
    if (store == nullptr) {
        return -1;
    }
    int taken = 0;
    PCCERT_CONTEXT certificate = nullptr;
    // Each call frees the previous context and returns the next one (null at the end).
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            continue;
        }
        if (sink(context, certificate->pbCertEncoded, certificate->cbCertEncoded) == 0) {
            ++taken;
        }
    }
    CertCloseStore(store, 0);
    return taken;
}

}  // namespace platform
