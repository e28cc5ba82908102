/*
 * Opens in-memory text for OpenSSL's readers and turns its error queue into text for exception
 * messages.
 */
#include "registry/signature/openssl_util.h"

#include <openssl/err.h>

#include "errors/error.h"

namespace depotsync::registry::signature {

OpenSSLPtr<BIO> MemoryBIO(std::string_view bytes, std::string_view what) {
  OpenSSLPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw Error(std::string(what) + ": " + OpenSSLReason());
  return bio;
}

std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Code 0 means an empty queue: the call failed without recording an error.
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace depotsync::registry::signature
