# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the posix-threads compilers:
# std::thread, std::jthread and std::filesystem work with them) and runs what it builds under
# wine. The libraries come from the prefix that scripts/windows-deps.sh makes: pass it as
# BRENNIX_WINDOWS_DEPS (scripts/build-windows.sh does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRENNIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENNIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENNIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENNIX_MINGW_TRIPLET}-windres)

# The toolchain file is read again for every try_compile project, which sees only the variables
# named here and the environment.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRENNIX_WINDOWS_DEPS)
if(NOT BRENNIX_WINDOWS_DEPS AND DEFINED ENV{BRENNIX_WINDOWS_DEPS})
  set(BRENNIX_WINDOWS_DEPS $ENV{BRENNIX_WINDOWS_DEPS})
endif()
if(NOT BRENNIX_WINDOWS_DEPS OR NOT EXISTS ${BRENNIX_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "BRENNIX_WINDOWS_DEPS must name the prefix scripts/windows-deps.sh prints "
    "(given: '${BRENNIX_WINDOWS_DEPS}')")
endif()

# Libraries, headers and packages only from the prefix and MinGW's own root: the build machine's
# /usr/include holds glibc's headers, which break a Windows build. Programs (node, the code
# generators) are the build machine's.
set(CMAKE_FIND_ROOT_PATH ${BRENNIX_WINDOWS_DEPS} /usr/${BRENNIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config likewise: the prefix's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${BRENNIX_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under wine through a wrapper that gives each build folder its own wine
# prefix (see scripts/wine-run.sh).
get_filename_component(_brennix_scripts ${CMAKE_CURRENT_LIST_DIR}/../scripts ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_brennix_scripts}/wine-run.sh)
