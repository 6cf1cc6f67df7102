# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/stage-printer.sh after its bad jobs (print_job,
# expect_job and expect_nothing are its own): a picture that would have to
# be turned on the page and whose tables of kept rows and columns alone pass
# the memory allowed (a PNG declaring 60000000 x 1 gray pixels, a landscape on a
# portrait page) ends aborted with a message before anything is allocated,
# and nothing of it reaches the printer.
echo "== 6b: a picture too long to turn"
/usr/bin/python3 - "$work/long.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 60000000, 1, 8, 0, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + chunk(b"IEND", b""))
PY
print_job long-png image/png "$work/long.png"
expect_job long-png aborted
if grep -qF "too long to turn" <<<"$job_message"; then ok "job long-png says why: $job_message"; else failed "job long-png: no message about turning (${job_message:-none})"; fi
expect_nothing long-png
