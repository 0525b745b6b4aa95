# SPDX-License-Identifier: MIT
# Packs the hicolor PNGs into the Windows icon (an .ico whose images are PNGs,
# which every Windows since Vista reads). Run again when the PNGs change:
#   python3 res/icons/make_ico.py res/icons/hicolor res/icons/q7-upgrade.ico
import struct
import sys
from pathlib import Path

src, out = Path(sys.argv[1]), Path(sys.argv[2])
images = []
for size in (16, 24, 32, 48, 64, 128, 256):
    png = src / f"{size}x{size}" / "apps" / "q7-upgrade.png"
    if png.exists():
        images.append((size, png.read_bytes()))
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries, data = b"", b""
for size, png in images:
    dim = 0 if size >= 256 else size
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
    data += png
out.write_bytes(header + entries + data)
