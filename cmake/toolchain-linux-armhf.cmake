# SPDX-License-Identifier: Apache-2.0
# 32-bit ARM Linux with hardware floating point (Debian armhf: ARMv7, VFPv3-D16),
# built by Debian's cross compiler:
#   cmake --preset armhf-linux
# Needs g++-arm-linux-gnueabihf, qemu-user and the armhf multiarch packages
# (libc6:armhf, libgtest-dev:armhf; see scripts/stage-arm.sh).
# The arithmetic is VFP scalar code, IEEE exact; no kernel uses 32-bit NEON,
# which flushes denormals to zero.
set(ZEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZEL_CROSS_PROCESSOR armv7l)
set(ZEL_CROSS_QEMU qemu-arm)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -ffp-contract=off")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-multiarch.cmake)
