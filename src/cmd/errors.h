// The fixed errors of the command line, shared by every handler.
#pragma once

#include <string>

#include "errors/error.h"

namespace depotsync::cmd {

// "expected a command": a grouping command run by itself, or the root without --version.
extern const Error ErrExpectedCommand;
// "no repositories found": a listing operation found an empty set of repositories.
extern const Error ErrNoRepositoriesFound;

// The error of a command whose handler is not registered in the handler table.
class NotAvailableError : public Error {
 public:
  explicit NotAvailableError(const std::string& path)
      : Error("command \"" + path + "\" is not available yet") {}
};

}  // namespace depotsync::cmd
