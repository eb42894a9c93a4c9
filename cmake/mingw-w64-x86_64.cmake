# Cross build for Windows x64 with Debian's MinGW-w64 (GCC 12, the POSIX thread model, so that
# std::thread and std::mutex are there as in the native build). The libraries the build needs
# come from the dependency cache that scripts/setup-windows fills: its deps.txt lists one install
# prefix a line, searched like the compiler's own /usr/x86_64-w64-mingw32 (zlib is there);
# HALVARINE_MINGW_DEPS (prefixes joined by ':') stands for it while setup-windows builds. The
# test programs are linked statically and run under Wine (ctest does it through the emulator).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(halvarine_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${halvarine_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${halvarine_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${halvarine_mingw}-windres)
set(CMAKE_AR ${halvarine_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${halvarine_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{HALVARINE_MINGW_CACHE})
  set(halvarine_mingw_cache $ENV{HALVARINE_MINGW_CACHE})
else()
  set(halvarine_mingw_cache /var/cache/halvarine-mingw)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${halvarine_mingw})
if(DEFINED ENV{HALVARINE_MINGW_DEPS})
  string(REPLACE ":" ";" halvarine_mingw_deps "$ENV{HALVARINE_MINGW_DEPS}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${halvarine_mingw_deps})
elseif(EXISTS ${halvarine_mingw_cache}/deps.txt)
  file(STRINGS ${halvarine_mingw_cache}/deps.txt halvarine_mingw_deps)
  list(APPEND CMAKE_FIND_ROOT_PATH ${halvarine_mingw_deps})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: a test program is one .exe that needs no MinGW DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(HALVARINE_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(HALVARINE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVARINE_WINE})
endif()
