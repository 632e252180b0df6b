// A blocking TLS client for tests on loopback: which certificate a server presents, and raw
// requests over TLS.
#pragma once

#include <string>

namespace quarl::testing {

// The common name of the certificate the server on 127.0.0.1:`port` presents ("" when the
// handshake fails). Nothing is verified.
std::string PresentedName(unsigned short port);

// Sends `request` over TLS (trusting `caFile`, checking the name 127.0.0.1) and returns all
// that comes back until the server closes; throws when the handshake fails.
std::string TlsExchange(unsigned short port, const std::string& caFile, const std::string& request);

}  // namespace quarl::testing
