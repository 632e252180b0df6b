// Loading and reloading the server's certificates from PEM files.
#include "tls/server_certificates.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

namespace quarl::tls {
namespace {

namespace fs = std::filesystem;

// The subject's common name of the certificate a context serves.
std::string ServedName(const std::shared_ptr<asio::ssl::context>& context) {
  // The get0 call only lends the certificate, which still belongs to the context, so it is not
  // freed here.
  X509* certificate = SSL_CTX_get0_certificate(context->native_handle());
  if (!certificate) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

TEST(ServerCertificates, LoadsACertificateWithItsKeyAndAClientCa) {
  const auto& made = testing::MakeTestCertificates();
  auto [certificates, error] = ServerCertificates::Load({made.serverCert, made.serverKey, ""});
  ASSERT_FALSE(error) << error.Message();
  EXPECT_EQ(ServedName(certificates->Current()), "server");
  EXPECT_FALSE(certificates->RequiresClientCertificate());
  auto [withCa, caError] =
      ServerCertificates::Load({made.serverCert, made.serverKey, made.clientCa});
  ASSERT_FALSE(caError) << caError.Message();
  EXPECT_TRUE(withCa->RequiresClientCertificate());
  // SSL_VERIFY_PEER alone would ask for a client certificate but let a client without one in. The
  // second flag makes the handshake fail in that case.
  EXPECT_EQ(SSL_CTX_get_verify_mode(withCa->Current()->native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
}

TEST(ServerCertificates, UnusableFilesAreRefusedSayingWhichAndWhy) {
  const auto& made = testing::MakeTestCertificates();
  const std::string missing = made.dir + "/missing.pem";
  // Each row spoils one input and expects a message with the role of the file, its path and the
  // reason. The wrong-content rows swap a key file and a certificate file, both valid PEM, so the
  // type of the PEM block has to be checked. In the mismatch row both files load on their own and
  // only the pair is wrong.
  const struct {
    CertificateFiles files;
    std::string message;
  } cases[] = {
      {{missing, made.serverKey, ""}, "certificate " + missing + ": No such file or directory"},
      {{made.serverCert, missing, ""}, "key " + missing + ": No such file or directory"},
      {{made.serverKey, made.serverKey, ""},
       "certificate " + made.serverKey + ": no PEM certificate in it"},
      {{made.serverCert, made.serverCert, ""},
       "key " + made.serverCert + ": no PEM private key in it"},
      {{made.serverCert, made.otherServerKey, ""},
       "key " + made.otherServerKey + ": does not match certificate " + made.serverCert},
      {{made.serverCert, made.serverKey, missing},
       "client CA " + missing + ": No such file or directory"},
      {{made.serverCert, made.serverKey, made.serverKey},
       "client CA " + made.serverKey + ": no PEM certificate in it"},
  };
  for (const auto& c : cases) {
    auto [certificates, error] = ServerCertificates::Load(c.files);
    EXPECT_FALSE(certificates);
    // The whole text is compared, so a change of wording in the loader has to be made here too.
    EXPECT_EQ(error.Message(), c.message);
  }
}

TEST(ServerCertificates, AReloadServesTheNewFilesAndAFailedOneKeepsTheOld) {
  const auto& made = testing::MakeTestCertificates();
  // Works on copies in a folder of its own, because the files in made are shared by all tests of
  // the process and must not be overwritten.
  const fs::path dir = fs::path(made.dir) / "reload";
  fs::create_directories(dir);
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  // Overwriting lets the test run again in the same process, where the copies of the earlier run
  // are still in the folder.
  fs::copy_file(made.serverCert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(made.serverKey, key, fs::copy_options::overwrite_existing);
  auto [certificates, error] = ServerCertificates::Load({cert, key, ""});
  ASSERT_FALSE(error) << error.Message();
  // Held across the reload to show that Reload puts a new context in place and leaves the one
  // already handed out unchanged.
  const auto first = certificates->Current();

  // Both files are replaced before Reload is called, since a new certificate with the old key
  // would be refused as a mismatch.
  fs::copy_file(made.otherServerCert, cert, fs::copy_options::overwrite_existing);
  fs::copy_file(made.otherServerKey, key, fs::copy_options::overwrite_existing);
  // An error that tests false means success.
  EXPECT_FALSE(certificates->Reload());
  EXPECT_EQ(ServedName(certificates->Current()), "other-server");
  EXPECT_EQ(ServedName(first), "server");  // a session that took it keeps it

  // Opening the stream empties the file first, and the temporary closes at the end of the
  // statement, so Reload sees just this text. The key stays valid, which leaves the certificate as
  // the only cause of failure.
  std::ofstream(cert) << "not a certificate";
  const auto reloadError = certificates->Reload();
  EXPECT_EQ(reloadError.Message(), "certificate " + cert.string() + ": no PEM certificate in it");
  // Still the name from the successful reload, not the first one: a failed reload keeps what was
  // being served last.
  EXPECT_EQ(ServedName(certificates->Current()), "other-server");
}

}  // namespace
}  // namespace quarl::tls
