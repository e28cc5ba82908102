// Test helper: the text of the depotsync::Error that a call throws.
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"

namespace testsupport {

// What `f` throws as a depotsync::Error, or `none` when it returns.
inline std::string ErrorOf(const std::function<void()>& f, const std::string& none = "<no error>") {
  try {
    f();
  } catch (const depotsync::Error& e) {
    return e.what();
  }
  return none;
}

}  // namespace testsupport
