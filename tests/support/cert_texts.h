// The PEM texts of the generated test certificates, split into certificate and
// key where a test needs the parts, and the error text of a parsing call.
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"
#include "support/mtls_server.h"

namespace depotsync::testsupport {

struct CertTexts {
  std::string ca = ReadFile(Certificates().ca);
  std::string client = ReadFile(Certificates().client_pem);
  std::string other_client = ReadFile(Certificates().other_client_pem);

  static std::string Part(const std::string& pem, bool key) {
    std::size_t at = pem.find("-----BEGIN PRIVATE KEY-----");
    return key ? pem.substr(at) : pem.substr(0, at);
  }
  std::string client_cert() const { return Part(client, false); }
  std::string client_key() const { return Part(client, true); }
};

// The text of the depotsync::Error that `f` throws, or "(no error)".
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace depotsync::testsupport
