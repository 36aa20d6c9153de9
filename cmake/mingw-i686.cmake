# Cross build of the 32-bit Windows DLL with mingw-w64 (Debian:
# g++-mingw-w64-i686). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(RAZOVA_MINGW_TRIPLET i686-w64-mingw32)
# The posix-threads variant: std::thread and std::mutex need it with gcc 12.
find_program(CMAKE_CXX_COMPILER NAMES ${RAZOVA_MINGW_TRIPLET}-g++-posix ${RAZOVA_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${RAZOVA_MINGW_TRIPLET}-gcc-posix ${RAZOVA_MINGW_TRIPLET}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${RAZOVA_MINGW_TRIPLET}-windres)
find_program(RAZOVA_OBJDUMP NAMES ${RAZOVA_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${RAZOVA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's run-time (libgcc, libstdc++, winpthread) goes into every
# binary, so that nothing else has to be copied next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test executables run under wine; the wrapper gives each test process a
# wine server of its own when the wine leg prepared a prefix for it.
get_filename_component(RAZOVA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RAZOVA_WINE_RUN})
