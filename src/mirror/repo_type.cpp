/*
 * Tests for yum before apt, so a directory that holds both kinds of repository is reported as yum.
 */
#include "mirror/repo_type.h"

#include "repository/apt/apt.h"
#include "repository/yum/yum.h"

namespace depotsync::mirror {

const Error ErrNoRepositoryType("please specify repository type with -t yum or -t apt");

std::string DetectRepositoryType(const std::string& dir) {
  if (repository::yum::IsYumRepository(dir)) return "yum";
  if (repository::apt::IsAptRepository(dir)) return "apt";
  return "";
}

}  // namespace depotsync::mirror
