/*
 * Makes a set of PEM files by writing a shell script into a new temporary folder and running it,
 * then hands out their paths. The work is done on the first call, and later calls return the same
 * object.
 */
#include "support/test_certificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace quarl::testing {

namespace {

TestCertificates Make() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quarl-certs.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const std::string dir = pattern;
  // EC keys: quick to make. Leaf certificates name 127.0.0.1 and localhost.
  const std::string script = R"(
set -e
cd ")" + dir + R"("
key='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > leaf.ext
openssl req -x509 $key -days 2 -subj /CN=quarl-test-ca -keyout ca.key -out ca.pem
for name in server other-server; do
  openssl req $key -subj /CN=$name -keyout $name.key -out $name.csr
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile leaf.ext -out $name.pem
done
openssl req -x509 $key -days 2 -subj /CN=quarl-test-client-ca -keyout client-ca.key -out client-ca.pem
openssl req $key -subj /CN=client -keyout client.key -out client.csr
openssl x509 -req -in client.csr -CA client-ca.pem -CAkey client-ca.key -CAcreateserial -days 2 \
  -out client.pem
openssl req -x509 $key -days 2 -subj /CN=stranger -keyout stranger.key -out stranger.pem
)";
  const std::string scriptPath = dir + "/make.sh";
  // The temporary stream is flushed and closed at the end of this statement, before sh reads the
  // file.
  std::ofstream(scriptPath) << script;
  const std::string command = "sh " + scriptPath + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl could not make certificates");
  }
  const auto at = [&](const char* name) { return dir + "/" + name; };
  // The values fill the struct by position. All are strings, so a changed order would still
  // compile but mix up the files.
  return TestCertificates{dir,
                          at("ca.pem"),
                          at("server.pem"),
                          at("server.key"),
                          at("other-server.pem"),
                          at("other-server.key"),
                          at("client-ca.pem"),
                          at("client.pem"),
                          at("client.key"),
                          at("stranger.pem"),
                          at("stranger.key")};
}

}  // namespace

const TestCertificates& MakeTestCertificates() {
  // Initialised once even when threads race here. If Make throws, the next call tries again.
  static const TestCertificates made = Make();
  return made;
}

}  // namespace quarl::testing
