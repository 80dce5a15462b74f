# Cross-builds TarnCloud for 32-bit Windows with Debian's MinGW-w64 i686 compiler (POSIX thread
# model, so that std::thread and std::mutex are there). The dependencies that Debian does not
# ship for MinGW (mbedtls, jsoncpp, GoogleTest, jsmn's header) come from the prefix that
# scripts/bootstrap-windows.sh fills; zlib comes from libz-mingw-w64-dev.
#
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw32.cmake
#
# TARN_WIN_PREFIX (cache variable or environment) names that prefix; when unset it is asked of
# scripts/bootstrap-windows.sh --prefix. Test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TARN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TARN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARN_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TARN_MINGW_TRIPLET}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${TARN_MINGW_TRIPLET}-ranlib CACHE FILEPATH "ranlib")

if(NOT TARN_WIN_PREFIX)
  if(DEFINED ENV{TARN_WIN_PREFIX})
    set(TARN_WIN_PREFIX $ENV{TARN_WIN_PREFIX})
  else()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/bootstrap-windows.sh --prefix
                    OUTPUT_VARIABLE TARN_WIN_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(TARN_WIN_PREFIX ${TARN_WIN_PREFIX} CACHE PATH "prefix of the cross-built dependencies")
# try_compile projects read this file again; hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARN_WIN_PREFIX)

# Look for libraries and headers only in the Windows prefixes, programs only on the build machine.
set(CMAKE_FIND_ROOT_PATH ${TARN_WIN_PREFIX} /usr/${TARN_MINGW_TRIPLET})
set(CMAKE_PREFIX_PATH ${TARN_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (jsoncpp) must see the cross-built .pc files and never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${TARN_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# zlib linked in, not as zlib1.dll: the library needs only Windows system DLLs.
set(ZLIB_USE_STATIC_LIBS ON)

# Windows 7 API level (for inet_pton and friends in the Winsock headers).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

find_program(TARN_WINE NAMES wine)
if(TARN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_WINE})
endif()
# Test discovery runs the programs: do it when the tests run, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
