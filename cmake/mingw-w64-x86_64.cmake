# Cross build for 64-bit Windows with Debian's mingw-w64 (posix-thread
# compilers, so std::thread and std::mutex work). The executables link the
# C and C++ runtimes statically and need only the system's DLLs; wine64
# runs them (tests, gtest discovery) on this machine.
#
# QUORIN_WIN_PREFIX: the prefix that scripts/cross-libs filled (expat,
# libzip, GoogleTest, and links to the header-only asio and the MariaDB
# headers of the host).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORIN_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUORIN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORIN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORIN_MINGW}-windres)
set(CMAKE_AR ${QUORIN_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORIN_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QUORIN_WIN_PREFIX AND DEFINED ENV{QUORIN_WIN_PREFIX})
  set(QUORIN_WIN_PREFIX $ENV{QUORIN_WIN_PREFIX})
endif()
# try_compile projects run this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORIN_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORIN_MINGW} ${QUORIN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib comes as a static library and as zlib1.dll with its import library,
# which FindZLIB would pick: take the static one.
set(ZLIB_LIBRARY /usr/${QUORIN_MINGW}/lib/libz.a CACHE FILEPATH "zlib, static")

if(QUORIN_WIN_PREFIX)
  # pkg-config must see the cross prefix only, never the host's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORIN_WIN_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # The compiler does not search /usr/include; asio lives in the prefix as links.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${QUORIN_WIN_PREFIX}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QUORIN_WIN_PREFIX}/include)
endif()

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QUORIN_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUORIN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORIN_WINE64})
endif()
