#include "tls/server_certificates.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quarl::tls {

namespace {

using stream::Error;
using stream::error_code;
using stream::Result;

Error FileError(const std::string& what, const std::string& path, const error_code& ec) {
  return Error(ec, fmt::format("{} {}: {}", what, path, ec.message()));
}

Result<std::string> ReadFile(const std::string& what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return FileError(what, path, error_code(errno, boost::system::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return FileError(what, path, error_code(errno, boost::system::generic_category()));
  }
  return text;
}

// Whether `text` begins (after any comments) with a PEM certificate, or a private key; the
// loader's own failure for a file without one would only say "PEM lib".
bool HoldsCertificate(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_free(certificate);
  BIO_free(bio);
  ERR_clear_error();
  return certificate != nullptr;
}

bool HoldsPrivateKey(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  EVP_PKEY_free(key);
  BIO_free(bio);
  ERR_clear_error();
  return key != nullptr;
}

// Chooses "http/1.1" when the client offers it. A client that offers only other protocols gets
// no ALPN answer and the handshake goes on, as OpenSSL-based HTTP servers usually do: the
// WebSocket upgrade then decides, and a client that insists on its protocol can still refuse.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  static constexpr unsigned char Http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, Http11, sizeof Http11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<asio::ssl::context>> NewServerContext(const CertificateFiles& files) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 and 1.3 only, with OpenSSL's TLS 1.2 ciphers. For TLS 1.3 the server's order
  // decides: AES-128-GCM first, the fastest of them where the CPU has AES instructions, unless
  // the client puts ChaCha20 first (one without them does).
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_ciphersuites(native,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use |
                       SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);

  auto [certificate, certificateError] = ReadFile("certificate", files.certificate);
  if (certificateError) return certificateError;
  const error_code unparsable = asio::error::invalid_argument;
  if (!HoldsCertificate(certificate)) {
    return Error(unparsable,
                 fmt::format("certificate {}: no PEM certificate in it", files.certificate));
  }
  error_code ec;
  context->use_certificate_chain(asio::buffer(certificate), ec);
  if (ec) return FileError("certificate", files.certificate, ec);

  auto [key, keyError] = ReadFile("key", files.key);
  if (keyError) return keyError;
  if (!HoldsPrivateKey(key)) {
    return Error(unparsable, fmt::format("key {}: no PEM private key in it", files.key));
  }
  // The key parses, so a failure here is a key of another certificate.
  context->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error(unparsable, fmt::format("key {}: does not match certificate {}", files.key,
                                         files.certificate));
  }

  if (!files.clientCa.empty()) {
    auto [authority, authorityError] = ReadFile("client CA", files.clientCa);
    if (authorityError) return authorityError;
    if (!HoldsCertificate(authority)) {
      return Error(unparsable,
                   fmt::format("client CA {}: no PEM certificate in it", files.clientCa));
    }
    context->add_certificate_authority(asio::buffer(authority), ec);
    if (ec) return FileError("client CA", files.clientCa, ec);
    // The CA names go into the certificate request, so that clients pick a matching one.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    BIO* bio = BIO_new_mem_buf(authority.data(), static_cast<int>(authority.size()));
    while (X509* issuer = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(issuer)));
      X509_free(issuer);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    SSL_CTX_set_client_CA_list(native, names);
    context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
    if (ec) return FileError("client CA", files.clientCa, ec);
  }
  return context;
}

}  // namespace

ServerCertificates::ServerCertificates(CertificateFiles files,
                                       std::shared_ptr<asio::ssl::context> context)
    : files_(std::move(files)), current_(std::move(context)) {}

Result<std::shared_ptr<ServerCertificates>> ServerCertificates::Load(CertificateFiles files) {
  auto [context, error] = NewServerContext(files);
  if (error) return error;
  return std::make_shared<ServerCertificates>(std::move(files), std::move(context));
}

std::shared_ptr<asio::ssl::context> ServerCertificates::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Error ServerCertificates::Reload() {
  auto [context, error] = NewServerContext(files_);
  if (error) return error;
  std::lock_guard lock(mutex_);
  current_ = std::move(context);
  return Error{};
}

}  // namespace quarl::tls
