# Cross-compiling Kolvant for Windows (x86_64) with the Debian mingw-w64
# toolchain (package g++-mingw-w64-x86-64). The "-win32" thread model
# is used throughout: the tool starts no threads, so it needs no
# winpthreads, and the static link below then leaves an executable that
# depends on system DLLs only (KERNEL32.dll, msvcrt.dll).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOLVANT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOLVANT_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${KOLVANT_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${KOLVANT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOLVANT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libgcc, libstdc++ or winpthread DLLs beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

