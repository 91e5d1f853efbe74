# Cross build for the robot's Raspberry Pi: 32-bit ARM, hard-float, with Debian's
# arm-linux-gnueabihf toolchain and the :armhf -dev packages (multiarch, under /usr).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Libraries and headers of the target only; programs (protoc among them) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see the armhf .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The host's protoc generates the code; its version matches the armhf runtime.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "host protoc")

# ARM programs run here under user-mode qemu (binfmt_misc is not relied on). The loader and
# libc must come from the same glibc build: the multiarch libc6:armhf that the :armhf -dev
# packages bring is newer than the cross toolchain's copy under /usr/arm-linux-gnueabihf, and
# mixing the two (-L /usr/arm-linux-gnueabihf) crashes at the first thread. "-L /" takes both
# from the multiarch paths.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)

set(KORVANE_DEB_ARCHITECTURE armhf)

# GCC on ARM notes every std::vector insert whose argument passing changed in GCC 7.1 (-Wpsabi);
# nothing here links code built by an older compiler.
# GCC 12 for ARM also takes a std::vector freed in an inlined destructor for a pointer into the
# middle of an object (-Wfree-nonheap-object, a known false alarm of that version).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -Wno-free-nonheap-object")
