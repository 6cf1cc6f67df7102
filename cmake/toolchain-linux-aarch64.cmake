# SPDX-License-Identifier: Apache-2.0
# 64-bit ARM Linux (Debian arm64), built by Debian's cross compiler:
#   cmake --preset aarch64-linux
# Needs g++-aarch64-linux-gnu, qemu-user and the arm64 multiarch packages
# (libc6:arm64, libgtest-dev:arm64; for the tools libpng-dev:arm64 and the
# rest, see scripts/stage-arm.sh).
set(ZEL_CROSS_TRIPLET aarch64-linux-gnu)
set(ZEL_CROSS_PROCESSOR aarch64)
set(ZEL_CROSS_QEMU qemu-aarch64)
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-multiarch.cmake)
