# Cross-build for 64-bit Windows with Debian's mingw-w64 compilers.
#
# The -posix flavour of the compilers is the one whose libstdc++ has
# std::thread, std::mutex and std::condition_variable (on winpthreads); the
# -win32 flavour lacks them. Every program is linked statically, so an .exe
# runs on a Windows machine without any DLL of ours or of the compiler.
#
# The libraries come from scripts/windows-deps, which prints the folder they were
# installed into; pass it as -DVINU_WINDOWS_DEPS=<folder>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VINU_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VINU_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VINU_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VINU_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VINU_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VINU_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The toolchain file is read again for every try_compile; the variable must
# reach those nested projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VINU_WINDOWS_DEPS)
if(NOT VINU_WINDOWS_DEPS AND DEFINED ENV{VINU_WINDOWS_DEPS})
  set(VINU_WINDOWS_DEPS "$ENV{VINU_WINDOWS_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VINU_MINGW_TRIPLE} ${VINU_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the cross-built libraries, never the host's.
if(VINU_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${VINU_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Static C and C++ runtimes and winpthreads: nothing but system DLLs at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Binary mode for every file the C runtime opens, standard output and input
# included: text mode would turn each "\n" we write into "\r\n" (and a
# 0x1a byte read into the end of the file). mingw-w64's binmode.o sets the
# default before main runs.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " /usr/${VINU_MINGW_TRIPLE}/lib/binmode.o")
# Windows' default is 1 MiB of stack for the main thread; Linux gives 8 MiB, and
# the code was written for that.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--stack,8388608")
