# cmake -DCOMMAND="prog;arg;..." -DOUTPUT=<file> -P RunToFile.cmake
# Runs one command at build time with its standard output written to OUTPUT; a
# failing command fails the build and leaves no half-written file behind.
execute_process(COMMAND ${COMMAND} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${COMMAND} failed: ${rc}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
