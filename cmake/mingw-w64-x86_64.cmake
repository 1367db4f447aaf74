# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 toolchain (the posix thread model,
# which std::thread needs). Libraries come from the cache scripts/windows-deps fills, never
# from the host's /usr/include or /usr/lib. Programs are linked statically: the .exe needs no
# DLL besides Windows' own. Tests and discovery run under Wine (scripts/wine-run).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

get_filename_component(_ingest_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(DEFINED ENV{INGEST_WINDOWS_DEPS})
  set(INGEST_WINDOWS_PREFIX "$ENV{INGEST_WINDOWS_DEPS}/prefix")
else()
  set(INGEST_WINDOWS_PREFIX "${_ingest_root}/build/windows-deps/prefix")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${INGEST_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# CMake switches to -Bdynamic after some libraries; the runtime (libstdc++, winpthread) must stay static.
set(CMAKE_LINK_SEARCH_END_STATIC ON)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_ingest_root}/scripts/wine-run")
