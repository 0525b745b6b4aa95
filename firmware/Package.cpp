// SPDX-License-Identifier: MIT
#include "firmware/Package.h"

#include <algorithm>

#include "firmware/Cabinet.h"
#include "firmware/Jcat.h"
#include "protocol/ImageFile.h"

namespace firmware {

namespace {

// Reads the file only if it is a regular file no larger than limit, taking exactly the size Status
// reported. The read fails if the data ends early or a byte lies beyond that size, so the bytes
// come from one consistent length of the file.
bool ReadWhole(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, std::string& error)
{
    CImageFile file(path);
    CImageFile::Type type;
    uint64_t size = 0;
    if (!file.IsOpen() || !file.Status(type, size)) {
        error = file.Error();
        return false;
    }
    if (type == CImageFile::Type::Directory) {
        error = "is a directory, not a firmware package";
        return false;
    }
    if (type != CImageFile::Type::Regular) {
        error = "is not a regular file";
        return false;
    }
    if (size > limit) {
        error = "is " + std::to_string(size) + " bytes; a firmware package is at most " + std::to_string(limit);
        return false;
    }
    bytes.assign(static_cast<size_t>(size), 0);
    size_t got = 0;
    while (got < bytes.size()) {
        const int64_t n = file.Read(bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            error = file.Error();
            return false;
        }
        // A read of 0 before the buffer is full means the file ended early.
        if (n == 0) {
            error = "shrank while it was read";
            return false;
        }
        got += static_cast<size_t>(n);
    }
    uint8_t extra;
    // Any byte past the reported size means the file grew after Status.
    if (file.Read(&extra, 1) > 0) {
        error = "grew while it was read";
        return false;
    }
    return true;
}

// Everything after the last slash or backslash. A path with neither is returned whole.
std::string BaseName(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What one file's entry in the catalog says of `bytes`: false (and `reason`)
// when a checksum in it differs.
struct FileSignature {
    SignatureState state = SignatureState::Unsigned;
    std::string fingerprint;
};

// A null item means no catalog entry: true, with out left Unsigned. Every listed SHA-256 must
// match the file's, and the first mismatch gives false and sets reason. checksumMatched is only
// ever set, never cleared, so it gathers across calls.
bool CheckCatalogEntry(const JcatItem* item, const std::string& name, std::span<const uint8_t> bytes,
                       const std::vector<TrustedKey>& keys, FileSignature& out, bool& checksumMatched,
                       std::string& reason)
{
    if (!item)
        return true;
    const std::string sha256 = Sha256Hex(bytes);
    for (const std::string& sum : item->sha256) {
        if (sum != sha256) {
            reason = "the catalog's SHA-256 of " + name + " is " + sum + ", but the file's is " + sha256;
            return false;
        }
        checksumMatched = true;
    }
    // An entry with checksums but no Ed25519 signature leaves the state Unsigned.
    if (item->ed25519.empty())
        return true;
    // With no trusted keys the signatures cannot be judged, so the state is Unchecked rather than
    // Bad.
    if (keys.empty()) {
        out.state = SignatureState::Unchecked;
        return true;
    }
    // Any signature that verifies with any key is enough, and the fingerprint is that of the first
    // key that works. If none verifies the state is Bad, yet the function still returns true:
    // Decide turns Bad into a refusal.
    for (const auto& signature : item->ed25519)
        for (const TrustedKey& key : keys)
            if (Ed25519Verify(key.key, signature, bytes)) {
                out.state = SignatureState::Verified;
                out.fingerprint = KeyFingerprint(key.key);
                return true;
            }
    out.state = SignatureState::Bad;
    return true;
}

// Signatures of the files a package vouches for, into one state.
void CombineSignatures(Package& p, const std::vector<std::pair<std::string, FileSignature>>& files)
{
    // The passes rank Bad, then Unsigned, then Unchecked. A Verified image and an Unsigned
    // metainfo give Unsigned, naming the metainfo. Verified needs every file Verified, and its
    // fingerprint is taken from the first file.
    for (const auto& [name, sig] : files)
        if (sig.state == SignatureState::Bad) {
            p.signature = SignatureState::Bad;
            p.signatureNote = "the signature of " + name +
                              " does not verify with any key this build trusts: the file was changed after "
                              "it was signed, or another key signed it";
            return;
        }
    for (const auto& [name, sig] : files)
        if (sig.state == SignatureState::Unsigned) {
            p.signature = SignatureState::Unsigned;
            p.signatureNote = name + " is not signed";
            return;
        }
    for (const auto& [name, sig] : files)
        if (sig.state == SignatureState::Unchecked) {
            p.signature = SignatureState::Unchecked;
            p.signatureNote = "signed, but this build trusts no key to check it with";
            return;
        }
    p.signature = SignatureState::Verified;
    p.keyFingerprint = files.front().second.fingerprint;
}

// Takes the package by value, so fields already filled stay in the refused result.
Package Refuse(Package p, std::string reason)
{
    p.verdict = Verdict::Refused;
    p.reason = std::move(reason);
    return p;
}

// The verdict once the package has been read: refusals of its content came
// earlier. The placeholder is judged like any image here; where it may go is
// the placeholder rule's, as for the built-in image.
Package Decide(Package p, const std::vector<TrustedKey>& keys)
{
    // Bad is the only signature state that refuses. Unsigned and Unchecked become Unverified.
    if (p.signature == SignatureState::Bad)
        return Refuse(std::move(p), p.signatureNote);
    if (p.signature == SignatureState::Verified) {
        p.verdict = Verdict::Good;
        return p;
    }
    p.verdict = Verdict::Unverified;
    p.reason = p.signatureNote.empty() ? "not signed" : p.signatureNote;
    // The hint about trusting only signed firmware is added only when this build has keys.
    if (!keys.empty())
        p.reason += "; this build trusts signed firmware only (--allow-unsigned writes it anyway)";
    return p;
}

}  // namespace

const std::vector<std::string>& DongleInstanceIds()
{
    // The first id is the one quoted when a package names another device.
    static const std::vector<std::string> ids = {"USB\\VID_1D79&PID_05C1", "HIDRAW\\VEN_1D79&DEV_05C1"};
    return ids;
}

Package JudgePackage(std::span<const uint8_t> bytes, const std::string& name,
                     std::optional<std::span<const uint8_t>> jcat, const std::vector<TrustedKey>& keys)
{
    Package p;
    p.path = name;
    std::string error;
    // The size is checked before any parsing, for images and cabinets alike.
    if (bytes.size() > PACKAGE_MAX_SIZE)
        return Refuse(std::move(p), "is more than " + std::to_string(PACKAGE_MAX_SIZE) + " bytes");

    // Anything without the cabinet signature is taken as a raw image, which must be exactly
    // FIRMWARE_SIZE bytes.
    if (!LooksLikeCabinet(bytes)) {
        p.format = jcat ? PackageFormat::ImageWithJcat : PackageFormat::Image;
        if (bytes.size() != FIRMWARE_SIZE)
            return Refuse(std::move(p), "is " + std::to_string(bytes.size()) +
                                            " bytes; the dongle's firmware is exactly " +
                                            std::to_string(FIRMWARE_SIZE) + " bytes");
        p.image = MakeFirmwareImage({bytes.begin(), bytes.end()}, "file " + name);
        if (p.image.placeholder)
            p.image.source += ", a copy of the placeholder";
        if (!jcat) {
            p.signatureNote = "a plain image: not signed";
            return Decide(std::move(p), keys);
        }
        const auto items = ParseJcat(*jcat, error);
        if (!items)
            return Refuse(std::move(p), "its catalog: " + error);
        // The entry is looked up by the file's base name. Unlike in a cabinet, a detached catalog
        // with no entry for the file is a refusal, not an unsigned file.
        const JcatItem* item = FindJcatItem(*items, BaseName(name));
        if (!item)
            return Refuse(std::move(p), "its catalog has no entry for " + BaseName(name));
        FileSignature sig;
        // A checksum mismatch refuses. Signature results go on through CombineSignatures and
        // Decide.
        if (!CheckCatalogEntry(item, BaseName(name), p.image.bytes, keys, sig, p.checksumChecked, error))
            return Refuse(std::move(p), error);
        CombineSignatures(p, {{BaseName(name), sig}});
        return Decide(std::move(p), keys);
    }

    p.format = PackageFormat::Cabinet;
    const auto files = ReadCabinet(bytes, error);
    if (!files)
        return Refuse(std::move(p), "is not a package this tool can read: " + error);
    const CabinetFile* metainfoFile = nullptr;
    const CabinetFile* catalogFile = nullptr;
    // Files are found by suffix. A second file with either suffix is refused instead of choosing
    // between them.
    for (const CabinetFile& f : *files) {
        if (f.name.ends_with(".metainfo.xml")) {
            if (metainfoFile)
                return Refuse(std::move(p), "the package holds more than one metainfo file");
            metainfoFile = &f;
        } else if (f.name.ends_with(".jcat")) {
            if (catalogFile)
                return Refuse(std::move(p), "the package holds more than one catalog (.jcat)");
            catalogFile = &f;
        }
    }
    if (!metainfoFile)
        return Refuse(std::move(p), "the package holds no metainfo (*.metainfo.xml)");
    p.metainfo = ParseMetainfo(std::string_view(reinterpret_cast<const char*>(metainfoFile->bytes.data()),
                                                metainfoFile->bytes.size()),
                               error);
    if (!p.metainfo)
        return Refuse(std::move(p), metainfoFile->name + ": " + error);
    const Metainfo& info = *p.metainfo;

    // Records each known instance id whose GUID the metainfo lists. At least one must match.
    for (const std::string& id : DongleInstanceIds())
        if (std::find(info.guids.begin(), info.guids.end(), InstanceIdGuid(id)) != info.guids.end())
            p.devices.push_back(id);
    if (p.devices.empty()) {
        std::string guids;
        for (const std::string& g : info.guids)
            guids += (guids.empty() ? "" : ", ") + g;
        return Refuse(std::move(p), "the package is for another device (" + guids + "), not this dongle (" +
                                        InstanceIdGuid(DongleInstanceIds()[0]) + " for " + DongleInstanceIds()[0] +
                                        ")");
    }
    const auto version = DongleVersion(info.releaseVersion);
    if (!version)
        return Refuse(std::move(p), "the release version \"" + info.releaseVersion +
                                        "\" is not in the dongle's form (e.g. 0001.0210)");
    p.version = *version;

    // Looked up by the exact name the metainfo gives, firmware.bin unless a checksum's filename
    // says otherwise.
    const auto image =
        std::find_if(files->begin(), files->end(), [&](const CabinetFile& f) { return f.name == info.imageName; });
    if (image == files->end())
        return Refuse(std::move(p), "the package holds no " + info.imageName);
    if (image->bytes.size() != FIRMWARE_SIZE)
        return Refuse(std::move(p), info.imageName + " is " + std::to_string(image->bytes.size()) +
                                        " bytes; the dongle's firmware is exactly " + std::to_string(FIRMWARE_SIZE) +
                                        " bytes");
    p.image = MakeFirmwareImage(image->bytes, "package " + name);
    if (p.image.placeholder)
        p.image.source += ", holding the placeholder";
    // A metainfo checksum, when given, must match the image and marks the checksum as checked.
    if (!info.contentSha256.empty()) {
        if (info.contentSha256 != p.image.sha256)
            return Refuse(std::move(p), "the metainfo gives " + info.imageName + " the SHA-256 " + info.contentSha256 +
                                            ", but its SHA-256 is " + p.image.sha256);
        p.checksumChecked = true;
    }

    // Two files are vouched for: the image and the metainfo. Without a catalog both stay Unsigned,
    // so the package is Unsigned with a note naming the image.
    std::vector<std::pair<std::string, FileSignature>> signatures(2);
    signatures[0].first = info.imageName;
    signatures[1].first = metainfoFile->name;
    if (catalogFile) {
        const auto items = ParseJcat(catalogFile->bytes, error);
        if (!items)
            return Refuse(std::move(p), catalogFile->name + ": " + error);
        // The || stops at the first checksum mismatch, so the metainfo is not checked once the
        // image fails. A file with no catalog entry stays Unsigned.
        if (!CheckCatalogEntry(FindJcatItem(*items, info.imageName), info.imageName, image->bytes, keys,
                               signatures[0].second, p.checksumChecked, error) ||
            !CheckCatalogEntry(FindJcatItem(*items, metainfoFile->name), metainfoFile->name, metainfoFile->bytes, keys,
                               signatures[1].second, p.checksumChecked, error))
            return Refuse(std::move(p), error);
    }
    CombineSignatures(p, signatures);
    return Decide(std::move(p), keys);
}

Package ReadPackage(const std::string& path, const std::vector<TrustedKey>& keys)
{
    std::vector<uint8_t> bytes;
    std::string error;
    // An unreadable file still gives a Package, refused and carrying the path.
    if (!ReadWhole(path, PACKAGE_MAX_SIZE, bytes, error)) {
        Package p;
        p.path = path;
        return Refuse(std::move(p), error);
    }
    std::optional<std::vector<uint8_t>> catalog;
    if (!LooksLikeCabinet(bytes)) {
        // A detached catalog: FILE.jcat, or the same base name with .jcat.
        std::vector<std::string> candidates{path + ".jcat"};
        // A dot counts only when it lies after the last separator. "/tmp/a.bin" gives
        // "/tmp/a.bin.jcat" then "/tmp/a.jcat", but "/tmp/v1.2/fw" gives only "/tmp/v1.2/fw.jcat".
        const auto dot = path.find_last_of('.');
        const auto slash = path.find_last_of("/\\");
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            candidates.push_back(path.substr(0, dot) + ".jcat");
        // The first candidate that opens is used and the rest are ignored. One that opens but
        // cannot be read refuses the package instead of falling back to unsigned.
        for (const std::string& candidate : candidates) {
            CImageFile probe(candidate);
            if (!probe.IsOpen())
                continue;
            std::vector<uint8_t> jcat;
            if (!ReadWhole(candidate, JCAT_MAX_SIZE, jcat, error)) {
                Package p;
                p.path = path;
                return Refuse(std::move(p), "its catalog " + candidate + " " + error);
            }
            catalog = std::move(jcat);
            break;
        }
    }
    Package p = catalog ? JudgePackage(bytes, path, std::span<const uint8_t>(*catalog), keys)
                        : JudgePackage(bytes, path, std::nullopt, keys);
    // The raw bytes are kept after judging, whatever the verdict, refusals included.
    p.fileBytes = std::move(bytes);
    if (catalog)
        p.catalogBytes = std::move(*catalog);
    return p;
}

const char* FormatName(PackageFormat format)
{
    switch (format) {
    case PackageFormat::Image: return "plain image";
    case PackageFormat::ImageWithJcat: return "image with a detached JCat catalog";
    case PackageFormat::Cabinet: return "cabinet package (.cab)";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

const char* SignatureName(SignatureState state)
{
    switch (state) {
    case SignatureState::Unsigned: return "unsigned";
    case SignatureState::Unchecked: return "unchecked";
    case SignatureState::Verified: return "verified";
    case SignatureState::Bad: return "bad";
    }
    return "";
}

const char* VerdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Good: return "good";
    case Verdict::Unverified: return "unverified";
    case Verdict::Refused: return "refused";
    }
    return "";
}

std::optional<FirmwareImage> LoadPackageImage(const std::string& path, bool allowUnsigned, std::string& error,
                                              Package* package)
{
    // Keys are read from the system on each call, and the package is judged against them.
    const std::vector<TrustedKey> keys = TrustedKeysOfThisSystem();
    Package p = ReadPackage(path, keys);
    auto image = ImageOf(p);
    // A refused package gives no image and an error. An unverified one, with keys present and
    // allowUnsigned false, still gives the image but with realDongleRefusal filled.
    if (!image)
        error = path + ": " + p.reason;
    else if (p.verdict == Verdict::Unverified && !keys.empty() && !allowUnsigned)
        image->realDongleRefusal = path + " is unverified (" + p.reason + ")";
    // package is optional. When given, it receives the judged Package, whether refused or not.
    if (package)
        *package = std::move(p);
    return image;
}

std::optional<FirmwareImage> ImageOf(const Package& package)
{
    // There is also no image when the package was refused before its image was read. Otherwise the
    // image takes the package's file name, version, signature state and fingerprint, plus the
    // component id when a metainfo was read.
    if (package.verdict == Verdict::Refused || package.image.bytes.empty())
        return std::nullopt;
    FirmwareImage image = package.image;
    image.fileName = BaseName(package.path);
    image.version = package.version;
    image.signature = SignatureName(package.signature);
    image.keyFingerprint = package.keyFingerprint;
    if (package.metainfo)
        image.componentId = package.metainfo->componentId;
    return image;
}

}  // namespace firmware
