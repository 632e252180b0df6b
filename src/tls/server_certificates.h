// The certificate a process serves TLS with, shared by all of its TLS servers: loaded from PEM
// files into a server context, and loaded again on request while the old context keeps serving
// the sessions that already took it.
#pragma once

#include "stream/error.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace quarl::tls {

namespace asio = boost::asio;

struct CertificateFiles {
  std::string certificate;  // PEM: the certificate, then any intermediates of its chain
  std::string key;          // PEM: the certificate's private key
  std::string clientCa;     // PEM; when given, clients must present a certificate it signed
};

class ServerCertificates {
 public:
  // Fails when a file cannot be read or parsed, or the key does not belong to the certificate;
  // the error's message names the file ("certificate /x: why").
  static stream::Result<std::shared_ptr<ServerCertificates>> Load(CertificateFiles files);

  // The context new sessions start from; sessions hold on to the one they took.
  std::shared_ptr<asio::ssl::context> Current() const;
  // Reads the files again. On failure the current context stays and the error says why.
  stream::Error Reload();

  const CertificateFiles& Files() const { return files_; }
  bool RequiresClientCertificate() const { return !files_.clientCa.empty(); }

  ServerCertificates(CertificateFiles files, std::shared_ptr<asio::ssl::context> context);

 private:
  const CertificateFiles files_;
  mutable std::mutex mutex_;
  std::shared_ptr<asio::ssl::context> current_;
};

}  // namespace quarl::tls
