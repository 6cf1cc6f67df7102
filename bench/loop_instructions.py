#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Instructions in the loops of the kernels, read from the compiled library.

    python3 bench/loop_instructions.py LIBRARY [OBJDUMP] [NAME ...]

Disassembles LIBRARY (with OBJDUMP, default aarch64-linux-gnu-objdump) and
prints, for every function whose name contains one of the NAMEs (default: the
row kernels of the enhancement and the detail blending, scalar and NEON), its
size in instructions and each loop it holds: a backward branch inside the
function and the number of instructions from its target to it. Divided by the
pixels or samples one pass of the loop handles, that is the kernel's
instructions per pixel as compiled (a static count: branches taken inside a
loop body are not followed).
"""
import re
import subprocess
import sys

DEFAULT_NAMES = [
    "sharpen_row_neon", "sharpen_row_scalar", "window_response_rows",
    "merge_row_neon", "merge_planes",
    "blend_apply_rows_neon", "blend_apply_rows_scalar", "blend_apply_tail",
    "blend_apply_rows4_neon", "blend_apply_rows4_tail",
]


def functions(library, objdump):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-C", library],
                          capture_output=True, text=True, check=True).stdout
    found, current = {}, None
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if head:
            current = re.sub(r"\(anonymous namespace\)::", "", head.group(2)).split("(")[0]
            found[current] = []
            continue
        insn = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if insn and current:
            found[current].append((int(insn.group(1), 16), insn.group(2), insn.group(3)))
    return found


def loops(insns):
    first = insns[0][0]
    result = []
    for address, op, args in insns:
        if not op.startswith("b") or op in ("bl", "blr", "br"):
            continue
        target = re.search(r"\b([0-9a-f]+) <", args)
        if target and first <= int(target.group(1), 16) < address:
            start = int(target.group(1), 16)
            result.append((start, address, sum(1 for a, _, _ in insns if start <= a <= address)))
    return result


def main():
    library = sys.argv[1]
    objdump = sys.argv[2] if len(sys.argv) > 2 else "aarch64-linux-gnu-objdump"
    names = sys.argv[3:] or DEFAULT_NAMES
    for name, insns in sorted(functions(library, objdump).items()):
        if insns and any(n == name.split("::")[-1] for n in names):
            found = ", ".join(f"{n} from {s:#x} to {e:#x}" for s, e, n in loops(insns)) or "none"
            print(f"{name}: {len(insns)} instructions; loops: {found}")


if __name__ == "__main__":
    main()
