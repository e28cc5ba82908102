# cmake -DGLOB=<dir>/<pattern> -P Gzip.cmake
# Compresses every file that GLOB matches in place to FILE.gz at the highest
# level, without the name and time stamp that gzip records by default, so that
# the same content always gives the same bytes (as Debian's tools expect of
# manual pages and changelogs). An existing FILE.gz is replaced.
file(GLOB files ${GLOB})
if(NOT files)
  message(FATAL_ERROR "no file matches ${GLOB}")
endif()
execute_process(COMMAND gzip -9nf ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${GLOB} failed: ${rc}")
endif()
