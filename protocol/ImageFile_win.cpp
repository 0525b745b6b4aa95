// SPDX-License-Identifier: MIT
// The path goes to CreateFileW in UTF-16, so any name opens whatever the
// system's code page. Backup semantics let a folder open too, so that it is
// named as one rather than refused as "access denied".
#include "protocol/ImageFile.h"

#include "device/WinText.h"

// After our headers: see HidPlatform.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

namespace {

HANDLE AsHandle(intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

CImageFile::CImageFile(const std::string& path) : m_handle(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE))
{
    const auto wide = WideFromUtf8(path);
    if (!wide) {
        m_error = WinErrorText(ERROR_NO_UNICODE_TRANSLATION);
        return;
    }
    // Shared for every use, as open() is: another program may hold the file.
    // The security attributes' default is a handle that is not inherited.
    const HANDLE h =
        CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        m_error = WinErrorText(GetLastError());
    m_handle = reinterpret_cast<intptr_t>(h);
}

CImageFile::~CImageFile()
{
    if (IsOpen())
        CloseHandle(AsHandle(m_handle));
}

bool CImageFile::IsOpen() const
{
    return AsHandle(m_handle) != INVALID_HANDLE_VALUE;
}

bool CImageFile::Status(Type& type, uint64_t& size)
{
    size = 0;
    // A console, a pipe, NUL: nothing with a size to check.
    if (GetFileType(AsHandle(m_handle)) != FILE_TYPE_DISK) {
        type = Type::Other;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(AsHandle(m_handle), &info)) {
        m_error = WinErrorText(GetLastError());
        return false;
    }
    type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Type::Directory : Type::Regular;
    size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return true;
}

int64_t CImageFile::Read(uint8_t* buffer, size_t len)
{
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(len, MAXDWORD));
    if (!ReadFile(AsHandle(m_handle), buffer, want, &got, nullptr)) {
        m_error = WinErrorText(GetLastError());
        return -1;
    }
    return got;
}
