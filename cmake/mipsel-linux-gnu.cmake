# Cross build for the phone's CPU (32-bit little-endian MIPS) with Debian's cross compiler
# (g++-mipsel-linux-gnu). Libraries come from the mipsel multiarch packages under
# /usr/lib/mipsel-linux-gnu; the two -dev packages that cannot be installed beside the host's
# (libsrtp2-dev, libmad0-dev) come from a small sysroot. scripts/install-cross-deps.sh installs
# both. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(DEFINED ENV{VOICED_CROSS_SYSROOT})
  set(VOICED_CROSS_SYSROOT "$ENV{VOICED_CROSS_SYSROOT}")
else()
  set(VOICED_CROSS_SYSROOT /opt/voiced-mipsel-sysroot)
endif()

# pkg-config sees only the target's .pc files: the sysroot's first (their paths already point
# into it), then the multiarch ones. The host's must never answer for the target.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VOICED_CROSS_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:/usr/lib/mipsel-linux-gnu/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Programs are the host's; libraries and packages are looked up for the target architecture
# (CMAKE_LIBRARY_ARCHITECTURE picks the mipsel-linux-gnu directories).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The target's binaries (test discovery, ctest) run under qemu-user. The loader and C library
# are the mipsel multiarch ones (/lib/ld.so.1, libc6:mipsel), not the cross toolchain's through
# qemu's -L prefix: with the prefix, qemu 7.2 crashes a forked child of a dynamically linked
# program, and a threaded program whose blocked system call a signal interrupts.
find_program(VOICED_QEMU_MIPSEL qemu-mipsel-static qemu-mipsel NO_CMAKE_FIND_ROOT_PATH)
if(VOICED_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VOICED_QEMU_MIPSEL}")
endif()
