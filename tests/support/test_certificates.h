// Certificates for TLS tests, made with the openssl command in a temporary folder once per test
// process: a CA and two server certificates it signed (127.0.0.1 and localhost), a client CA
// with a client certificate it signed, and a client certificate nobody trusts.
#pragma once

#include <string>

namespace quarl::testing {

struct TestCertificates {
  std::string dir;
  std::string ca;  // signed both server certificates
  std::string serverCert, serverKey;
  std::string otherServerCert, otherServerKey;  // another subject: what a reload brings
  std::string clientCa;
  std::string clientCert, clientKey;      // signed by clientCa
  std::string strangerCert, strangerKey;  // self-signed
};

// Throws when the openssl command fails.
const TestCertificates& MakeTestCertificates();

}  // namespace quarl::testing
