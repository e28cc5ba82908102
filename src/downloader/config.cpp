#include "downloader/config.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "errors/error.h"
#include "io/io.h"

namespace depotsync::downloader {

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
    if (CURL* h = curl_easy_init()) {
      char* file = nullptr;
      char* dir = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file) r.file = file;
      if (curl_easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) r.dir = dir;
      curl_easy_cleanup(h);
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

std::string ReadWholeFile(const std::string& path) {
  io::FileReader reader(path);
  return io::ReadAll(reader);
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

void Config::ParseCertsFromFiles(const std::string& ca_cert_path,
                                 const std::string& client_cert_path) {
  std::string ca_block = ca_cert_path.empty() ? std::string() : ReadWholeFile(ca_cert_path);
  std::string client_block;
  if (!client_cert_path.empty()) client_block = ReadWholeFile(client_cert_path);
  try {
    ParseCerts(ca_block, client_block);
  } catch (...) {
    OPENSSL_cleanse(client_block.data(), client_block.size());
    throw;
  }
  OPENSSL_cleanse(client_block.data(), client_block.size());
}

void Config::ParseCerts(std::string_view ca_block, std::string_view client_block) {
  if (!ca_block.empty()) appendRoots(ca_block);
  if (!client_block.empty()) client_cert_ = ParseKeyPair(client_block);
}

void Config::appendRoots(std::string_view pem) {
  if (!ca_certs_) ca_certs_ = CertPool::System();
  if (ca_certs_->AppendCertsFromPEM(pem) == 0) {
    throw Error("failed to parse a valid certificate");
  }
}

Config NewConfig(const std::string& url, const std::string& ca_cert_path,
                 const std::string& client_cert_path, bool debug) {
  Config cfg;
  cfg.URL = url;
  cfg.CaCertPath = ca_cert_path;
  cfg.ClientCertPath = client_cert_path;
  cfg.Debug = debug;
  cfg.InsecureSkipVerify = false;
  cfg.ParseCertsFromFiles(ca_cert_path, client_cert_path);
  return cfg;
}

}  // namespace depotsync::downloader
