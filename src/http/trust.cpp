#include "http/trust.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors/error.h"
#include "http/easy.h"

namespace depotsync::http {

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

// The CA locations libcurl was built with (Debian: the ca-certificates bundle).
SystemRoots BuiltInRoots() {
  static const SystemRoots roots = [] {
    SystemRoots r;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (detail::EasyPtr h{curl_easy_init()}) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file) r.file = file;
      if (curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &dir) == CURLE_OK && dir) r.dir = dir;
    }
    return r;
  }();
  return roots;
}

// Empty when the file can be opened, the failure text otherwise.
std::string OpenFailure(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  ::close(fd);
  return {};
}

// True when at least one of the ':'-separated directories can be listed.
bool AnyDirectoryReadable(const std::string& dirs, std::string& failure) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      if (DIR* d = ::opendir(dir.c_str())) {
        ::closedir(d);
        return true;
      }
      if (failure.empty()) failure = "open " + dir + ": " + std::strerror(errno);
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

SystemRoots SystemRoots::Locate() {
  SystemRoots built_in = BuiltInRoots();
  return SystemRoots{EnvOr("SSL_CERT_FILE", built_in.file), EnvOr("SSL_CERT_DIR", built_in.dir)};
}

CertPool CertPool::System() {
  CertPool pool;
  pool.system_ = SystemRoots::Locate();
  std::string failure;
  bool file_ok = false;
  if (!pool.system_.file.empty()) {
    failure = OpenFailure(pool.system_.file);
    file_ok = failure.empty();
  }
  bool dir_ok = !pool.system_.dir.empty() && AnyDirectoryReadable(pool.system_.dir, failure);
  // Like the usual system pool: an error only when roots were expected but none could be read.
  if (!file_ok && !dir_ok && !failure.empty()) {
    throw Error("reading system CA certificates: " + failure);
  }
  return pool;
}

std::size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  std::vector<X509Ptr> certs = ParseCertificates(pem);
  extra_.insert(extra_.end(), certs.begin(), certs.end());
  return certs.size();
}

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

bool SystemRoots::FileReadable() const {
  return !file.empty() && ::access(file.c_str(), R_OK) == 0;
}

TrustStorePtr NewTrustStore(const SystemRoots& roots, const std::vector<X509Ptr>* extra) {
  TrustStorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  bool ok = true;
  if (roots.FileReadable()) ok = X509_STORE_load_file(store.get(), roots.file.c_str()) == 1;
  if (ok && !roots.dir.empty()) ok = X509_STORE_load_path(store.get(), roots.dir.c_str()) == 1;
  if (ok && extra) {
    for (const auto& cert : *extra) ok = ok && X509_STORE_add_cert(store.get(), cert.get()) == 1;
  }
  if (!ok) {
    // The connections read the roots again and report the failure themselves.
    ERR_clear_error();
    return nullptr;
  }
  // The checks libcurl sets on the stores it fills: issuers from the trusted
  // roots first, and a trusted intermediate certificate is an anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace depotsync::http
