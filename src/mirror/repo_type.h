// Repository types the engine handles, and the two typed errors that mark a
// repository of a type that cannot be handled by a command.
#pragma once

#include <string>

#include "errors/error.h"

namespace depotsync::mirror {

// A repository whose type the running command cannot handle. Operations over many
// repositories skip it with the Warning "skipping <path> due to <text>".
class RepositoryTypeError : public Error {
 public:
  RepositoryTypeError(const std::string& text, std::string type)
      : Error(text), RepositoryType(std::move(type)) {}
  std::string RepositoryType;
};

// The type is none that the engine handles. Text: "invalid repository type <type>".
class InvalidRepositoryTypeError : public RepositoryTypeError {
 public:
  explicit InvalidRepositoryTypeError(const std::string& type)
      : RepositoryTypeError("invalid repository type " + type, type) {}
};

// A container-image repository reached through a repository command.
class RegistryCommandError : public RepositoryTypeError {
 public:
  explicit RegistryCommandError(const std::string& type)
      : RepositoryTypeError("repository type " + type +
                                " is not supported by this command, please use 'mirror registry'",
                            type) {}
};

// "please specify repository type with -t yum or -t apt": repositories were named
// without a type.
extern const Error ErrNoRepositoryType;

// "yum" when `dir` holds a yum repository, else "apt" when it holds an apt
// repository, else "".
std::string DetectRepositoryType(const std::string& dir);

}  // namespace depotsync::mirror
