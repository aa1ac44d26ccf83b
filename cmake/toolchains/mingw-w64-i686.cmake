# Cross-compiling Kolvant for Windows (i686) with the Debian mingw-w64
# toolchain (package g++-mingw-w64-i686). The "-win32" thread model is
# used throughout: the tool starts no threads, so it needs no
# winpthreads, and the static link below then leaves an executable that
# depends on system DLLs only (KERNEL32.dll, msvcrt.dll).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KOLVANT_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KOLVANT_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${KOLVANT_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${KOLVANT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOLVANT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A 64-bit time_t, as on 64-bit Windows: msvcrt's 32-bit one cannot convert
# header time stamps from 2038 on (the unsigned 32-bit range reaches 2106).
set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")

# No libgcc, libstdc++ or winpthread DLLs beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

