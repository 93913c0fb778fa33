# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The posix thread
# model is the one with std::thread, and the one Qt builds with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The libraries built by scripts/build-windows-deps.sh come first; it writes a
# file that names their folders (VELMORA_WINDOWS_DEPS, a cache variable or an
# environment variable).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(NOT VELMORA_WINDOWS_DEPS AND DEFINED ENV{VELMORA_WINDOWS_DEPS})
  set(VELMORA_WINDOWS_DEPS "$ENV{VELMORA_WINDOWS_DEPS}")
endif()
if(VELMORA_WINDOWS_DEPS)
  set(VELMORA_WINDOWS_DEPS "${VELMORA_WINDOWS_DEPS}" CACHE FILEPATH "Folders of the Windows libraries")
  include("${VELMORA_WINDOWS_DEPS}")
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VELMORA_WINDOWS_ROOTS})
  set(pc_dirs "")
  foreach(r IN LISTS VELMORA_WINDOWS_ROOTS)
    list(APPEND pc_dirs "${r}/lib/pkgconfig" "${r}/share/pkgconfig")
  endforeach()
  string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
  unset(ENV{PKG_CONFIG_PATH})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
