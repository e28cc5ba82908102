// The trusted roots of TLS connections: where the system keeps them, a pool of
// them plus extra certificates, and one certificate store read once for all
// the connections of a client.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/pem.h"

namespace depotsync::http {

// Where the system's trusted roots come from: SSL_CERT_FILE and SSL_CERT_DIR
// when set (as the usual system pool honours them), the TLS library's built-in
// locations otherwise. Empty fields mean "none".
struct SystemRoots {
  std::string file;
  std::string dir;  // may list several directories separated by ':'
  static SystemRoots Locate();
  // True when `file` names a file this process may read.
  bool FileReadable() const;
};

// The trusted roots of a connection: the system's roots plus extra certificates.
class CertPool {
 public:
  // A copy of the system pool. Throws "reading system CA certificates: %s" when
  // the system roots exist but none of them can be read.
  static CertPool System();

  // Adds every certificate of the PEM text; returns how many were added.
  std::size_t AppendCertsFromPEM(std::string_view pem);

  const SystemRoots& system() const { return system_; }
  const std::vector<X509Ptr>& extra() const { return extra_; }

 private:
  SystemRoots system_;
  std::vector<X509Ptr> extra_;
};

struct TrustStoreFree {
  void operator()(X509_STORE* store) const;
};
using TrustStorePtr = std::unique_ptr<X509_STORE, TrustStoreFree>;

// The system roots of `roots` (the file read whole, the directories looked up
// on demand) and the `extra` certificates (may be null) in one certificate
// store, checked as libcurl checks its own store. Reading the system bundle
// costs tens of milliseconds, so a client reads it once for all its
// connections instead of once for each. Null when a root source cannot be
// read: the connections then read the roots themselves and report the failure.
TrustStorePtr NewTrustStore(const SystemRoots& roots, const std::vector<X509Ptr>* extra);

}  // namespace depotsync::http
