# The Debian package, built by `cpack -G DEB` in the build directory from what
# Install.cmake installs. Its version is the build identity's.
if(DS_SANITIZE OR DS_FUZZ)
  return()
endif()
# The project's own contact, also named by the copyright file
# (contrib/package/copyright); a builder of a local package may name itself instead.
set(DS_PACKAGE_MAINTAINER_DEFAULT "depotsync developers <developers@depotsync.org>")
set(DS_PACKAGE_MAINTAINER "${DS_PACKAGE_MAINTAINER_DEFAULT}"
  CACHE STRING "Maintainer field of the Debian package")
# Build trees configured earlier hold the former default, an address on localhost
# that no mail reaches, in their cache.
if(DS_PACKAGE_MAINTAINER STREQUAL "depotsync maintainers <depotsync@localhost>")
  set(DS_PACKAGE_MAINTAINER "${DS_PACKAGE_MAINTAINER_DEFAULT}" CACHE STRING
    "Maintainer field of the Debian package" FORCE)
endif()

# Debian versions start with a digit; a build after a tag ("v1.2.0-5-gabc1234")
# sorts after that release, any other suffix ("v0.0.0-dev") before it.
string(REGEX REPLACE "^v" "" DS_PACKAGE_VERSION "${DS_VERSION}")
if(DS_PACKAGE_VERSION MATCHES "^([0-9.]+)-([0-9]+)-g([0-9a-f]+)(-dirty)?$")
  set(DS_PACKAGE_VERSION "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
  if(CMAKE_MATCH_4)
    string(APPEND DS_PACKAGE_VERSION ".dirty")
  endif()
else()
  string(REPLACE "-" "~" DS_PACKAGE_VERSION "${DS_PACKAGE_VERSION}")
endif()

# A package without a Debian revision is native and carries its changelog as
# changelog.gz: one entry for this build, in the format dpkg-parsechangelog reads.
string(TIMESTAMP DS_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(DS_CHANGELOG ${CMAKE_BINARY_DIR}/share/doc/changelog)
configure_file(${CMAKE_SOURCE_DIR}/contrib/package/changelog.in ${DS_CHANGELOG} @ONLY)
execute_process(COMMAND ${CMAKE_COMMAND} -DGLOB=${DS_CHANGELOG} -P
  ${CMAKE_SOURCE_DIR}/cmake/Gzip.cmake COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${DS_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME depotsync)
set(CPACK_PACKAGE_VERSION "${DS_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${DS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirror an order's repositories and container images")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# gpgv: verify --apt-keyring checks the signatures of apt repositories with it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, gpgv")
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents
# this body itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "depotsync copies the software of a customer's order from the maker's HTTPS
delivery service (mutual TLS) to infrastructure the customer controls: yum
and apt repositories into a local mirror directory, container images into a
private OCI registry. Example configuration and systemd units are in
/usr/share/doc/depotsync.")
include(CPack)
