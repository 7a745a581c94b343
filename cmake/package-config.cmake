# Read by cpack before it writes each package.
#
# Every time stamp in the
# packages is SOURCE_DATE_EPOCH, which is taken from the last commit where
# the environment does not set it, and outside a git checkout from the
# newest release's date in NEWS, so that two builds of one commit give the
# same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "${CPACK_TOKSTRIP_RELEASE_EPOCH}")
  # Paths are compared as the file system resolves them, so that a tree
  # reached through a symlink is still its checkout's own. git may read a
  # tree that another user owns: it only reads the last commit's time.
  file(REAL_PATH "${CPACK_TOKSTRIP_SOURCE_DIR}" source)
  if(EXISTS "${source}/.git")
    set(git git -c "safe.directory=${source}" -C "${source}")
    execute_process(COMMAND ${git} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    file(REAL_PATH "${top}" top)
    # The tree must be the checkout's own, not a directory inside another.
    if(top STREQUAL source)
      execute_process(COMMAND ${git} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# A cross build's .deb depends on the C library from the newest glibc symbol
# version that the program needs.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_TOKSTRIP_PROGRAM)
  execute_process(COMMAND "${CPACK_TOKSTRIP_READELF}" -W -V "${CPACK_TOKSTRIP_PROGRAM}"
                  OUTPUT_VARIABLE versions COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "GLIBC_[0-9.]+" versions "${versions}")
  set(newest 0)
  foreach(version IN LISTS versions)
    string(REPLACE "GLIBC_" "" version "${version}")
    if(version VERSION_GREATER newest)
      set(newest "${version}")
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
endif()

# The .deb takes Debian's own files in place of the licence (see the
# install rules); every other package is the plain install.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_TOKSTRIP_BINARY_DIR};tokstrip;tokstrip;/"
                                   "${CPACK_TOKSTRIP_BINARY_DIR};tokstrip;deb;/")
endif()
