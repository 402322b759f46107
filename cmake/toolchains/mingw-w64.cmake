# Cross-compiles for 64-bit Windows 10+ with Debian's mingw-w64 (POSIX threads model) and runs
# the programs it builds, tests included, under Wine.
#
# Libraries for the target come from three places, never from the host's /usr/include as a whole:
# - Boost and nlohmann/json are header-only: cmake/mingw-packages gives them as packages whose
#   include folder holds only symbolic links to /usr/include/boost and /usr/include/nlohmann.
# - OpenSSL: scripts/build-openssl-mingw.sh cross-builds it into SORVEL_MINGW_OPENSSL_ROOT.
# - GoogleTest: scripts/build-gtest-mingw.sh builds Debian's sources into SORVEL_MINGW_GTEST_ROOT.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SORVEL_MINGW_TRIPLE}-windres)

# Windows 10 APIs; big objects because Beast's templates overflow COFF's 2^15 sections.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -Wa,-mbig-obj")
# At -O0 Beast's many long-named template functions overflow the COFF string table (binutils
# stops at 10^7 bytes: "string table overflow", "file too big"). -O1 inlines most of them; no -g,
# which only makes the static executables huge.
set(CMAKE_C_FLAGS_DEBUG "-O1" CACHE STRING "")
set(CMAKE_CXX_FLAGS_DEBUG "-O1" CACHE STRING "")
# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs to ship or to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT DEFINED SORVEL_MINGW_OPENSSL_ROOT)
  set(SORVEL_MINGW_OPENSSL_ROOT "$ENV{HOME}/.cache/sorvel-openssl-mingw/current")
endif()
if(NOT DEFINED SORVEL_MINGW_GTEST_ROOT)
  set(SORVEL_MINGW_GTEST_ROOT "$ENV{HOME}/.cache/sorvel-gtest-mingw/current")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${SORVEL_MINGW_TRIPLE} ${SORVEL_MINGW_OPENSSL_ROOT}
                         ${SORVEL_MINGW_GTEST_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${SORVEL_MINGW_OPENSSL_ROOT})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/../mingw-packages CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/../mingw-packages CACHE PATH "")

# wine64 directly: the `wine` launcher looks for a 32-bit Wine first and warns on every start.
# WINEPREFIX comes from the caller (the windows test preset and scripts/test.sh set one per build).
find_program(SORVEL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(SORVEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
                                    ${SORVEL_WINE64})
endif()
