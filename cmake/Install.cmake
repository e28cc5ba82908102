# What `cmake --install` puts where (GNU directory names), and the files that the
# built binary writes about itself at build time: the shell completion scripts and
# one manual page per visible command. Sanitizer and fuzzer trees build no binary
# to run, so they install nothing.
if(DS_SANITIZE OR DS_FUZZ)
  return()
endif()
include(GNUInstallDirs)
# In a tree with tests, installing (and cpack) takes what the build made instead of
# building every test first; build the default target or depotsync and
# ds_generated_docs beforehand. Without tests the default target is the program.
if(BUILD_TESTING)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
endif()

set(DS_SHARE_OUT ${CMAKE_BINARY_DIR}/share)
set(DS_COMPLETIONS
  "bash|bash-completion/completions/depotsync"
  "zsh|zsh/vendor-completions/_depotsync"
  "fish|fish/vendor_completions.d/depotsync.fish")
set(DS_GENERATED)
foreach(entry IN LISTS DS_COMPLETIONS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 shell)
  list(GET entry 1 rel)
  get_filename_component(rel_dir ${rel} DIRECTORY)
  add_custom_command(OUTPUT ${DS_SHARE_OUT}/${rel}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DS_SHARE_OUT}/${rel_dir}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=$<TARGET_FILE:depotsync>;completion;${shell}"
            -DOUTPUT=${DS_SHARE_OUT}/${rel} -P ${CMAKE_SOURCE_DIR}/cmake/RunToFile.cmake
    DEPENDS depotsync ${CMAKE_SOURCE_DIR}/cmake/RunToFile.cmake
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND DS_GENERATED ${DS_SHARE_OUT}/${rel})
  install(FILES ${DS_SHARE_OUT}/${rel} DESTINATION ${CMAKE_INSTALL_DATADIR}/${rel_dir})
endforeach()

# The set of pages follows the command tree, so the directory is written afresh
# (no page of a removed command stays) and a stamp stands for it. Pages are
# installed compressed, as man reads them and Debian's policy asks.
set(DS_MAN_DIR ${DS_SHARE_OUT}/man/man1)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man1.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${DS_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DS_MAN_DIR}
  COMMAND $<TARGET_FILE:depotsync> genman ${DS_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -DGLOB=${DS_MAN_DIR}/*.1 -P ${CMAKE_SOURCE_DIR}/cmake/Gzip.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/man1.stamp
  DEPENDS depotsync ${CMAKE_SOURCE_DIR}/cmake/Gzip.cmake
  COMMENT "Writing the manual pages"
  VERBATIM)
list(APPEND DS_GENERATED ${CMAKE_BINARY_DIR}/man1.stamp)
add_custom_target(ds_generated_docs ALL DEPENDS ${DS_GENERATED})

install(TARGETS depotsync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${DS_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  FILES_MATCHING PATTERN "*.1.gz")
install(FILES README.md contrib/depotsync.yaml contrib/package/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES contrib/systemd/depotsync-mirror.service contrib/systemd/depotsync-mirror.timer
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
