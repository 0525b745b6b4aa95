// SPDX-License-Identifier: MIT
// A firmware image file opened for reading, as LoadFirmwareFile needs it:
// what it is, its size, and its bytes. One file per platform; the checks and
// what they tell the person are LoadFirmwareFile's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CImageFile {
public:
    enum class Type { Regular, Directory, Other };

    // Opens `path` (UTF-8) for reading only; a program started later does not inherit it.
    explicit CImageFile(const std::string& path);
    ~CImageFile();
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;

    // False when the open failed; Error() says why.
    bool IsOpen() const;
    // What the open file is, and its size in bytes; false (Error() says why) when that cannot be had.
    bool Status(Type& type, uint64_t& size);
    // Up to `len` bytes: how many were read, 0 at the end of the file, -1 on a failure.
    int64_t Read(uint8_t* buffer, size_t len);
    // The system's words for the last failure.
    const std::string& Error() const { return m_error; }

private:
    intptr_t m_handle;  // the descriptor, or the Windows HANDLE
    std::string m_error;
};
