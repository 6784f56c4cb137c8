# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads) compilers.
# The third-party libraries come from the static prefix that scripts/windows-deps builds; programs
# built here run on Linux through Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_TRIPLE}-windres)

# Where scripts/windows-deps installed the libraries (its default unless told otherwise).
if(NOT VELMORA_MINGW_PREFIX)
  if(DEFINED ENV{VELMORA_MINGW_PREFIX})
    set(VELMORA_MINGW_PREFIX "$ENV{VELMORA_MINGW_PREFIX}")
  else()
    set(VELMORA_MINGW_PREFIX /var/cache/velmora-mingw/prefix)
  endif()
endif()
set(VELMORA_MINGW_PREFIX "${VELMORA_MINGW_PREFIX}" CACHE PATH "Static MinGW-w64 library prefix")
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${VELMORA_MINGW_PREFIX} /usr/${VELMORA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Header-only libraries (Asio, nlohmann-json, the Vulkan headers) live in the prefix too.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${VELMORA_MINGW_PREFIX}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${VELMORA_MINGW_PREFIX}/include)

# Everything is linked statically: the program must start on a Windows machine that has nothing
# but the system's own DLLs. Without this, CMake's zlib search takes the DLL import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# pkg-config looks only at the prefix.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELMORA_MINGW_PREFIX}/lib/pkgconfig:${VELMORA_MINGW_PREFIX}/share/pkgconfig:/usr/${VELMORA_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# GCC 12 reports a false -Wrestrict inside std::string's inlined copies when optimising (GCC bug
# 105329); it would stop the -Werror build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict -D_WIN32_WINNT=0x0A00")
# The oldest Windows the program targets: Windows 10 (Asio asks for it to be named).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
