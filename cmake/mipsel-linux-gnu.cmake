# Cross build for the box: 32-bit little-endian MIPS (MIPS32 release 2), with
# Debian's cross compiler and the mipsel library root that
# `scripts/install-deps --mipsel` unpacks. Tests run under qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT TQ58_MIPSEL_ROOT)
  if(DEFINED ENV{TQ58_MIPSEL_ROOT})
    set(TQ58_MIPSEL_ROOT "$ENV{TQ58_MIPSEL_ROOT}")
  else()
    set(TQ58_MIPSEL_ROOT /opt/tq58-mipsel)
  endif()
endif()
set(TQ58_MIPSEL_ROOT "${TQ58_MIPSEL_ROOT}" CACHE PATH "Folder that install-deps --mipsel fills")
set(CMAKE_SYSROOT "${TQ58_MIPSEL_ROOT}/sysroot")
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TQ58_MIPSEL_ROOT)

set(CMAKE_FIND_ROOT_PATH "${CMAKE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the library root, with its paths inside it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# Libraries that the linked ones need in turn are found in the root too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${CMAKE_SYSROOT}/lib/mipsel-linux-gnu -Wl,-rpath-link,${CMAKE_SYSROOT}/usr/lib/mipsel-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L "${CMAKE_SYSROOT}")
