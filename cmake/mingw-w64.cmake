# Cross-compiles the project for Windows x86-64 with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix: the POSIX thread model, which is the
# one whose libstdc++ has std::thread and std::mutex).
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The tests (tests/windows) run under wine64 through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QVMDB_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVMDB_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVMDB_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QVMDB_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${QVMDB_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${QVMDB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes of GCC (libgcc, libstdc++, winpthreads) are linked
# into every module, so that the delivered DLLs need nothing beyond
# msvcrt.dll and the system's own libraries: a Windows host ships no mingw
# runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

