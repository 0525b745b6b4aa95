// SPDX-License-Identifier: MIT
#include "protocol/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a path is, when it is something no image can be: opening a FIFO waits
// for a writer, and opening a device may do something to it.
const char* SpecialKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "is a FIFO (named pipe), not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device, not a regular file";
    if (S_ISSOCK(mode))
        return "is a socket, not a regular file";
    return nullptr;
}

}  // namespace

CImageFile::CImageFile(const std::string& path) : m_handle(-1)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (const char* kind = SpecialKind(st.st_mode)) {
            m_error = kind;
            return;
        }
    }
    // Non-blocking too: whatever takes its place between the two calls, the open returns at once.
    m_handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_handle < 0)
        m_error = std::strerror(errno);
}

CImageFile::~CImageFile()
{
    if (m_handle >= 0)
        close(static_cast<int>(m_handle));
}

bool CImageFile::IsOpen() const
{
    return m_handle >= 0;
}

bool CImageFile::Status(Type& type, uint64_t& size)
{
    struct stat st {};
    if (fstat(static_cast<int>(m_handle), &st) != 0) {
        m_error = std::strerror(errno);
        return false;
    }
    type = S_ISDIR(st.st_mode) ? Type::Directory : S_ISREG(st.st_mode) ? Type::Regular : Type::Other;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

int64_t CImageFile::Read(uint8_t* buffer, size_t len)
{
    for (;;) {
        const ssize_t n = read(static_cast<int>(m_handle), buffer, len);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            m_error = std::strerror(errno);
            return -1;
        }
    }
}
