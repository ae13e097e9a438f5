# Cross-compiles for Windows x86-64 with Debian's posix-threads mingw-w64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# scripts/cross-deps.sh writes the path of the prefix it filled here.
set(_qm_prefix_file "$ENV{QM_DEPS_ROOT}")
if(NOT _qm_prefix_file)
  set(_qm_prefix_file "/var/cache/quillmere-deps")
endif()
# Read again on every configure, so a build folder follows a rebuilt prefix.
if(EXISTS "${_qm_prefix_file}/win64.prefix")
  file(READ "${_qm_prefix_file}/win64.prefix" _qm_prefix)
  string(STRIP "${_qm_prefix}" _qm_prefix)
  set(QM_WIN_PREFIX "${_qm_prefix}" CACHE PATH "Cross-built libraries for win64" FORCE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QM_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained exe: no libstdc++/winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
