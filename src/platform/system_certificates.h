// The system's own trusted root certificates, for TLS clients given no CA file of their own.
// On Windows they live in the system's ROOT certificate store; elsewhere the system keeps them
// in a PEM bundle file (NetSystemCaBundlePath in platform_net.h) and this hands over none.
#pragma once

#include <cstddef>

namespace platform {

// Receives one certificate, DER-encoded; returns 0 when it took it.
using CertificateSink = int (*)(void* context, const unsigned char* der, size_t der_length);

#if defined(_WIN32)
// Hands every certificate of the ROOT store to sink. Returns how many sink took, or -1 when the
// store cannot be opened.
int ForEachSystemRootCertificate(CertificateSink sink, void* context);
#else
inline int ForEachSystemRootCertificate(CertificateSink, void*) { return 0; }
#endif

}  // namespace platform
