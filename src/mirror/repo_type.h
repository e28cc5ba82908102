// Repository types the engine handles, and the two typed errors that mark a
// repository of a type that cannot be handled by a command.
#pragma once

#include <string>

#include "errors/error.h"

namespace depotsync::mirror {

// The type is none that the engine handles. Text: "invalid repository type <type>".
class InvalidRepositoryTypeError : public Error {
 public:
  explicit InvalidRepositoryTypeError(std::string type)
      : Error("invalid repository type " + type), RepositoryType(std::move(type)) {}
  std::string RepositoryType;
};

// A container-image repository reached through a repository command.
class RegistryCommandError : public Error {
 public:
  explicit RegistryCommandError(std::string type)
      : Error("repository type " + type +
              " is not supported by this command, please use 'mirror registry'"),
        RepositoryType(std::move(type)) {}
  std::string RepositoryType;
};

// "yum" when `dir` holds a yum repository, else "apt" when it holds an apt
// repository, else "".
std::string DetectRepositoryType(const std::string& dir);

}  // namespace depotsync::mirror
