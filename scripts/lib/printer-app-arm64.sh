#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The arm64 zel-printer-app (build/aarch64-linux) under qemu-aarch64, for
# ZEL_PRINTER_APP of scripts/stage-printer.sh.
exec qemu-aarch64 "$(cd "$(dirname "$0")/../.." && pwd)/build/aarch64-linux/tools/printer-app/zel-printer-app" "$@"
