# SPDX-License-Identifier: MIT
# Turns the firmware image into a C++ source with the bytes as a constant
# array, so that any compiler can build it.
# Usage: cmake -DINPUT=<image> -DOUTPUT=<source> -DSIZE=<bytes> -P EmbedImage.cmake
file(SIZE "${INPUT}" actual)
if(NOT actual EQUAL SIZE)
  message(FATAL_ERROR "Firmware image ${INPUT} is ${actual} bytes; it must be exactly ${SIZE} bytes.")
endif()
file(READ "${INPUT}" hex HEX)
# 16 bytes a line, each as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by EmbedImage.cmake; do not edit.
#include \"protocol/Firmware.h\"

const uint8_t FIRMWARE_IMAGE[FIRMWARE_SIZE] = {
${bytes}
};
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
