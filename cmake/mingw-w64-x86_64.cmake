# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix-threads compilers, which give
# std::thread and std::mutex through winpthreads).
#
# TRAY_DICTATION_WIN_PREFIX (cache variable or environment) names the prefix that
# scripts/windows/build-deps.sh filled with the static Windows libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

if(NOT TRAY_DICTATION_WIN_PREFIX AND DEFINED ENV{TRAY_DICTATION_WIN_PREFIX})
  set(TRAY_DICTATION_WIN_PREFIX "$ENV{TRAY_DICTATION_WIN_PREFIX}")
endif()
set(TRAY_DICTATION_WIN_PREFIX "${TRAY_DICTATION_WIN_PREFIX}" CACHE PATH
    "Prefix holding the cross-built Windows libraries")
# The try_compile projects CMake runs for its checks need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRAY_DICTATION_WIN_PREFIX)

# Libraries and headers come from the mingw-w64 sysroot and the dependency prefix; programs (pkg-config,
# wx-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
if(TRAY_DICTATION_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TRAY_DICTATION_WIN_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${TRAY_DICTATION_WIN_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(wxWidgets_CONFIG_EXECUTABLE "${TRAY_DICTATION_WIN_PREFIX}/bin/wx-config" CACHE FILEPATH "wx-config of the Windows build")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The oldest Windows the program is meant for is 7 (SP1): declaring it keeps newer APIs out by mistake.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
