// SPDX-License-Identifier: MIT
#include "protocol/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CImageFile::CImageFile(const std::string& path) : m_handle(open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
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
