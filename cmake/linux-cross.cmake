# Cross-compile for a Linux target with Debian's g++-<triple>, and run what is
# built under qemu's user-mode emulator (Debian: qemu-user). The preset names
# the target: TOKSTRIP_TRIPLE (aarch64-linux-gnu, ...), TOKSTRIP_PROCESSOR
# (CMAKE_SYSTEM_PROCESSOR: aarch64, ...) and TOKSTRIP_QEMU (qemu-aarch64, ...).
foreach(setting TOKSTRIP_TRIPLE TOKSTRIP_PROCESSOR TOKSTRIP_QEMU)
  if(NOT ${setting})
    message(FATAL_ERROR "linux-cross.cmake needs ${setting} from the preset")
  endif()
endforeach()
# try_compile projects read this file again, and need the settings too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOKSTRIP_TRIPLE TOKSTRIP_PROCESSOR TOKSTRIP_QEMU)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TOKSTRIP_PROCESSOR})
set(CMAKE_C_COMPILER ${TOKSTRIP_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOKSTRIP_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${TOKSTRIP_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L points the emulator at the target's dynamic loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOKSTRIP_QEMU} -L /usr/${TOKSTRIP_TRIPLE})
