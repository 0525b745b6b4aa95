// SPDX-License-Identifier: MIT
// The station's private copy of the image its workers read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/Package.h"

// The folders of the private copies: q7-station-PID-XXXXXX in the temporary folder.
inline constexpr char PRIVATE_COPY_PREFIX[] = "q7-station";

// The image's bytes in a file of a private temporary directory, which goes
// with this object (or, after a kill, with the next station's start): the workers read these, never the user's path again, so
// a file replaced mid-session cannot give two dongles two images.
class CPrivateImageCopy {
public:
    // Path() is empty, and `error` says why, when it could not be made.
    CPrivateImageCopy(const std::vector<uint8_t>& bytes, std::string& error);
    // The package's file as it was read, under its own name, with its
    // detached catalog beside it: a worker judges the copy as the station did.
    CPrivateImageCopy(const firmware::Package& package, std::string& error);
    ~CPrivateImageCopy();
    CPrivateImageCopy(const CPrivateImageCopy&) = delete;
    CPrivateImageCopy& operator=(const CPrivateImageCopy&) = delete;
    const std::string& Path() const { return m_path; }

private:
    bool MakeDirectory(std::string& error);
    bool WriteFile(const std::string& name, const std::vector<uint8_t>& bytes, std::string& error);

    std::string m_dir, m_path;  // UTF-8
};
