/*
 * Builds a libcurl share handle through which many easy handles can use one cache of TLS sessions
 * and DNS answers. libcurl calls the two callbacks around its accesses to the cache; they reach
 * the SessionShare through the user pointer and lock or unlock its mutex for that kind of data.
 */
#include "http/session_share.h"

#include <curl/curl.h>

#include <string>

#include "errors/error.h"
#include "http/easy.h"

namespace depotsync::http {

namespace {

void LockData(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The access kind is ignored, so a shared read takes the mutex exclusively too.
  static_cast<SessionShare*>(user)->LockOf(data).lock();
}

void UnlockData(CURL*, curl_lock_data data, void* user) {
  static_cast<SessionShare*>(user)->LockOf(data).unlock();
}

template <class Value>
void SetShare(CURLSH* share, CURLSHoption option, Value value, const char* what) {
  if (CURLSHcode rc = curl_share_setopt(share, option, value); rc != CURLSHE_OK) {
    throw Error(std::string("libcurl share option ") + what + ": " + curl_share_strerror(rc));
  }
}

}  // namespace

SessionShare::SessionShare() {
  detail::GlobalInit();
  share_.reset(curl_share_init());
  CURLSH* share = share_.get();
  if (!share) throw Error("libcurl: cannot create a share handle");
  SetShare(share, CURLSHOPT_LOCKFUNC, LockData, "LOCKFUNC");
  SetShare(share, CURLSHOPT_UNLOCKFUNC, UnlockData, "UNLOCKFUNC");
  // libcurl keeps this address for the callbacks, so the object must not move.
  SetShare(share, CURLSHOPT_USERDATA, static_cast<void*>(this), "USERDATA");
  SetShare(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION, "SHARE");
  SetShare(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS, "SHARE");
}

SessionShare::~SessionShare() = default;

void SessionShare::ShareFree::operator()(void* share) const noexcept {
  curl_share_cleanup(static_cast<CURLSH*>(share));
}

}  // namespace depotsync::http
