# The man page as the build installs it: docs/tokstrip.1 with this build's
# version (project()), the newest release's month (NEWS, read by
# package-changelog.cmake) and the token buffer's size (TOKSTRIP_BUFFER_KIB),
# so that each has one home while the page in the tree stays one that
# `man -l` reads. Gives TOKSTRIP_MAN_PAGE, the page made.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/tokstrip.1")
file(READ "${PROJECT_SOURCE_DIR}/docs/tokstrip.1" page)
# Each fact is put in the place that the tree's page spells it; a page that
# no longer spells one there fails the build rather than ship it stale.
foreach(fact
    "\n\\.TH TOKSTRIP 1 \"[^\"]*\" \"tokstrip [^\"]*\"|\n.TH TOKSTRIP 1 \"${TOKSTRIP_RELEASE_MONTH}\" \"tokstrip ${PROJECT_VERSION}\""
    "\"tokstrip [0-9][0-9.]*\" \\\\\\(rq|\"tokstrip ${PROJECT_VERSION}\" \\\\(rq"
    "buffer of [0-9]+\\\\ KiB|buffer of ${TOKSTRIP_BUFFER_KIB}\\\\ KiB")
  string(REPLACE "|" ";" fact "${fact}")
  list(GET fact 0 spelled)
  list(GET fact 1 built)
  if(NOT page MATCHES "${spelled}")
    message(FATAL_ERROR "docs/tokstrip.1 no longer matches '${spelled}': cmake/man-page.cmake puts the build's facts there")
  endif()
  string(REGEX REPLACE "${spelled}" "${built}" page "${page}")
endforeach()
set(TOKSTRIP_MAN_PAGE "${PROJECT_BINARY_DIR}/tokstrip.1")
file(CONFIGURE OUTPUT "${TOKSTRIP_MAN_PAGE}" CONTENT "${page}" @ONLY)
