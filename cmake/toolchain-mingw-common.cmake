# What the two Windows cross builds share, after the including toolchain file
# has set CMAKE_SYSTEM_PROCESSOR and KVSTG_MINGW_TRIPLE: Debian's mingw-w64
# compilers in their POSIX-threads flavour (so that the C++ standard library
# is complete: std::thread, std::mutex), and the compiler's runtime linked
# statically into every binary, so what is built needs nothing beyond the
# system's own libraries.
set(CMAKE_SYSTEM_NAME Windows)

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
