# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain.
#
# As for 32-bit Windows (toolchain-mingw-i686.cmake): the POSIX-threads
# flavour of the compilers, so that the C++ standard library is complete, and
# the compiler's runtime linked statically into every binary.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVSTG_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KVSTG_MINGW_TRIPLE}-gcc-posix ${KVSTG_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KVSTG_MINGW_TRIPLE}-g++-posix ${KVSTG_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KVSTG_MINGW_TRIPLE}-windres REQUIRED)
find_program(KVSTG_WIDL NAMES ${KVSTG_MINGW_TRIPLE}-widl widl REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KVSTG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
