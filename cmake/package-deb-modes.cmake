# Run by cpack on each package it has made, before it sums them: the members
# of a .deb (debian-binary, control.tar.gz, data.tar.gz) get mode 0644 in
# its ar index, where cpack records the modes that the umask gave them.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  set(at 8) # past "!<arch>\n"
  while(at LESS size)
    # A member's header: name 16, time 12, owner 6, group 6, mode 8, size 10, end 2.
    math(EXPR field "${at} + 48")
    file(READ "${package}" length OFFSET ${field} LIMIT 10)
    string(STRIP "${length}" length)
    math(EXPR mode "${at} + 40")
    execute_process(COMMAND printf "100644  " COMMAND dd "of=${package}" bs=1 "seek=${mode}" conv=notrunc
                    ERROR_VARIABLE ignored COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
