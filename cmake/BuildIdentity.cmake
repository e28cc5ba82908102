# The build identity is fixed when the build is configured, never computed at run time.
find_package(Git QUIET)
set(DS_VERSION "v0.0.0-dev")
set(DS_COMMIT_HASH "unknown")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE git_describe
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND git_describe MATCHES "^v[0-9]")
    set(DS_VERSION "${git_describe}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE git_hash
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    set(DS_COMMIT_HASH "${git_hash}")
  endif()
endif()
string(TIMESTAMP DS_BUILD_DATE "%Y-%m-%d" UTC)
set(DS_DELIVERY_HOST_VALUE "${DS_DELIVERY_HOST}")
if(DS_DELIVERY_HOST_VALUE STREQUAL "")
  string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://([^/:?#]*).*$" "\\1" DS_DELIVERY_HOST_VALUE
    "${DS_DEFAULT_URL}")
  string(TOLOWER "${DS_DELIVERY_HOST_VALUE}" DS_DELIVERY_HOST_VALUE)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.h.in
  ${CMAKE_BINARY_DIR}/generated/build_identity.h @ONLY)
