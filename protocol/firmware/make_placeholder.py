#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the placeholder dongle firmware: exactly 50,584 bytes.

The vendor's image is not part of this repository. This stand-in has a short
readable header and then a seeded xorshift32 stream, so it is the same on
every machine, has no long runs, and exercises every byte value and the
checksum's 32-bit wrap-around.

Usage: make_placeholder.py [output]   (default: q7-dongle-fw.bin beside this file)
"""
import os
import sys

SIZE = 50584
SEED = 0x5170C1D7
HEADER = b"Q7 dongle firmware PLACEHOLDER - not the vendor image\n\0"


def xorshift32(state):
    while True:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        yield state


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "q7-dongle-fw.bin")
    data = bytearray(HEADER)
    for word in xorshift32(SEED):
        if len(data) >= SIZE:
            break
        data += word.to_bytes(4, "little")
    data = data[:SIZE]
    assert len(data) == SIZE
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
