// SPDX-License-Identifier: MIT
// A firmware package as a vendor ships it, and what this build makes of it:
// a cabinet (.cab) with the image, its AppStream metainfo and a JCat
// catalog of signatures; an image with a detached catalog beside it; or a
// plain image. Read whole into memory within small limits; nothing is
// unpacked to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/Metainfo.h"
#include "firmware/TrustedKeys.h"
#include "protocol/Firmware.h"

namespace firmware {

inline constexpr size_t PACKAGE_MAX_SIZE = 1024 * 1024;

enum class PackageFormat { Image, ImageWithJcat, Cabinet };

enum class SignatureState {
    Unsigned,   // no Ed25519 signature on the image, or none on the metainfo beside it
    Unchecked,  // signed, but this build trusts no key to check it with
    Verified,   // every file signed by a trusted key
    Bad,        // a signature that no trusted key verifies: tampered, or another vendor's key
};

enum class Verdict {
    Good,        // a real dongle gets it
    Unverified,  // usable, but nobody this build trusts vouches for it
    Refused,     // never written to any dongle
};

struct Package {
    std::string path;
    PackageFormat format = PackageFormat::Image;
    FirmwareImage image;  // empty bytes when it could not be had
    std::optional<Metainfo> metainfo;
    std::vector<std::string> devices;  // the instance ids of this dongle that the metainfo names
    std::string version;               // in the dongle's form; empty without a metainfo
    bool checksumChecked = false;      // a SHA-256 in the metainfo or catalog matched the image
    SignatureState signature = SignatureState::Unsigned;
    std::string keyFingerprint;  // the key that verified the image
    std::string signatureNote;   // what is unsigned or bad, for people
    Verdict verdict = Verdict::Refused;
    std::string reason;  // why it is refused, or why it is unverified
    // The file as it was read, and its detached catalog (ReadPackage only),
    // for a copy that is judged the same again.
    std::vector<uint8_t> fileBytes;
    std::vector<uint8_t> catalogBytes;
};

// The dongle's instance ids as fwupd names them, both forms.
const std::vector<std::string>& DongleInstanceIds();

// Reads and judges the package at `path` (UTF-8), with the detached catalog
// beside a plain image (FILE.jcat, or the same base name with .jcat).
Package ReadPackage(const std::string& path, const std::vector<TrustedKey>& keys);
// The same for bytes already in memory; `jcat` is a detached catalog, if any.
Package JudgePackage(std::span<const uint8_t> bytes, const std::string& name,
                     std::optional<std::span<const uint8_t>> jcat, const std::vector<TrustedKey>& keys);

// Words for reports and the history.
const char* FormatName(PackageFormat format);
const char* SignatureName(SignatureState state);  // "verified", "unsigned", "unchecked", "bad"
const char* VerdictName(Verdict verdict);

// The image of an accepted package, ready to stream, carrying what the
// history and reports tell of it. nullopt for a refused package.
std::optional<FirmwareImage> ImageOf(const Package& package);

// --image FILE for every front end: the package at `path` judged with this
// system's trusted keys. nullopt, with `error` (one line naming the file and
// what is wrong), for a refused package. An unverified image in a build that
// trusts keys carries a refusal for dongles that are not simulated, unless
// `allowUnsigned`. `package` gets the whole judgement when given.
std::optional<FirmwareImage> LoadPackageImage(const std::string& path, bool allowUnsigned, std::string& error,
                                              Package* package = nullptr);

}  // namespace firmware
