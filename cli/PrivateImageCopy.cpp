// SPDX-License-Identifier: MIT
#include "cli/PrivateImageCopy.h"

#include <filesystem>
#include <system_error>

#include "os/PrivateFiles.h"

namespace {

std::filesystem::path Utf8Path(const std::string& text)
{
    // Building through std::u8string makes the path read the bytes as UTF-8, not in the system's
    // narrow encoding.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8Of(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

bool CPrivateImageCopy::MakeDirectory(std::string& error)
{
    // Copies left by stations that were killed (SIGKILL, a power cut) go first.
    SweepDeadTempDirs(PRIVATE_COPY_PREFIX);
    // Fails only when MakePrivateTempDir returns an empty path; its `error` is passed on.
    m_dir = MakePrivateTempDir(PRIVATE_COPY_PREFIX, error);
    return !m_dir.empty();
}

bool CPrivateImageCopy::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes, std::string& error)
{
    return WriteNewFile(Utf8Of(Utf8Path(m_dir) / name), bytes, error);
}

CPrivateImageCopy::CPrivateImageCopy(const std::vector<uint8_t>& bytes, std::string& error)
{
    // m_path is set only when both the directory and the file were made; otherwise Path() stays
    // empty.
    if (MakeDirectory(error) && WriteFile("image.bin", bytes, error))
        m_path = Utf8Of(Utf8Path(m_dir) / "image.bin");
}

CPrivateImageCopy::CPrivateImageCopy(const firmware::Package& package, std::string& error)
{
    // Named by its kind only: the user's file name goes no further than the history.
    const std::string name = package.format == firmware::PackageFormat::Cabinet ? "firmware.cab" : "firmware.bin";
    if (!MakeDirectory(error) || !WriteFile(name, package.fileBytes, error))
        return;
    // The catalog is written only when the package has one. If that write fails, m_path stays
    // empty, and the destructor still removes the directory with the file already in it.
    if (!package.catalogBytes.empty() && !WriteFile(name + ".jcat", package.catalogBytes, error))
        return;
    m_path = Utf8Of(Utf8Path(m_dir) / name);
}

CPrivateImageCopy::~CPrivateImageCopy()
{
    if (m_dir.empty())
        return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(Utf8Path(m_dir), ec);
}
