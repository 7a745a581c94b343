# Reads NEWS, the release notes, at configure time. Gives the Debian
# changelog that the .deb carries, ${PROJECT_BINARY_DIR}/changelog, made
# from them, and CPACK_TOKSTRIP_RELEASE_EPOCH, the newest release's date in
# seconds since 1970, which time-stamps the packages outside a checkout,
# and TOKSTRIP_RELEASE_MONTH, its month and year ("December 2026"), which
# dates the man page.
# A release's notes start with a line "tokstrip VERSION, YYYY-MM-DD", and
# every line of them after it is indented.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/NEWS")
file(READ "${PROJECT_SOURCE_DIR}/NEWS" news)
set(changelog "")
unset(CPACK_TOKSTRIP_RELEASE_EPOCH)
unset(TOKSTRIP_RELEASE_MONTH)
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
while(news MATCHES "^tokstrip ([0-9.]+), ([0-9][0-9][0-9][0-9])-0?([0-9]+)-0?([0-9]+)\n\n?(.*)$")
  set(version "${CMAKE_MATCH_1}")
  set(year "${CMAKE_MATCH_2}")
  set(month "${CMAKE_MATCH_3}")
  set(day "${CMAKE_MATCH_4}")
  set(news "${CMAKE_MATCH_5}")
  string(FIND "${news}" "\ntokstrip " next)
  if(next EQUAL -1)
    set(notes "${news}")
    set(news "")
  else()
    string(SUBSTRING "${news}" 0 ${next} notes)
    math(EXPR next "${next} + 1")
    string(SUBSTRING "${news}" ${next} -1 news)
  endif()
  string(STRIP "${notes}" notes)
  # Days since 1970 of a date in the proleptic Gregorian calendar, counted
  # in years that start in March, so that a leap day ends its year.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + (153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR epoch "(${era} * 146097 + ${day_of_era} - 719468) * 86400")
  if(NOT DEFINED CPACK_TOKSTRIP_RELEASE_EPOCH)
    set(CPACK_TOKSTRIP_RELEASE_EPOCH ${epoch})
  endif()
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH where it is set.
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(NOT DEFINED TOKSTRIP_RELEASE_MONTH)
    string(TIMESTAMP TOKSTRIP_RELEASE_MONTH "%B %Y" UTC)
  endif()
  string(APPEND changelog "tokstrip (${version}) unstable; urgency=medium\n\n  ${notes}\n\n"
         " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n\n")
endwhile()
if(saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()
if(NOT DEFINED CPACK_TOKSTRIP_RELEASE_EPOCH OR NOT news STREQUAL "")
  message(FATAL_ERROR "NEWS: a release's notes must start with \"tokstrip VERSION, YYYY-MM-DD\"")
endif()
string(STRIP "${changelog}" changelog)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/changelog" CONTENT "${changelog}\n" @ONLY)
