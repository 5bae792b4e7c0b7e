# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads, so
# std::thread and std::mutex work), tested under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#         -DTARNELLO_WINDOWS_WURZELN="<prefix>;<prefix>..."
# The prefixes are the libraries that scripts/windows-abhaengigkeiten built
# (it prints them); scripts/build windows passes them on.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tarnello_mingw x86_64-w64-mingw32)

# The -posix compilers by name: the plain names follow an alternative that
# may point at the win32 thread model, which has no std::thread in GCC 12.
set(CMAKE_C_COMPILER ${tarnello_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tarnello_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tarnello_mingw}-windres)

# Static libstdc++, libgcc and winpthreads: the programs need no MinGW DLLs
# beside them, on a real Windows as under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# try_compile runs the toolchain file again in a project of its own: hand it
# the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNELLO_WINDOWS_WURZELN)
set(CMAKE_FIND_ROOT_PATH ${TARNELLO_WINDOWS_WURZELN} /usr/${tarnello_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would answer with the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "")

# CTest (and gtest_discover_tests) run the test programs under Wine, with a
# Wine prefix of the build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-lauf)
