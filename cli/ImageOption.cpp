// SPDX-License-Identifier: MIT
#include "cli/ImageOption.h"

#include <iostream>
#include <nlohmann/json.hpp>

using namespace firmware;

void SayIfUnverified(const std::string& path, const Package& package)
{
    // Only Unverified packages are reported; Good and Refused packages print nothing here.
    if (package.verdict == Verdict::Unverified)
        std::cerr << "q7-upgrade-cli: " << path << " is unverified: " << package.reason << '\n';
}

namespace {

struct CheckVerdict {
    int exitCode;
    std::string text;
};

// The checks run in order. Refused comes first, then the placeholder test comes before Good, so a
// placeholder image is refused even when its verdict is Good. keysTrusted only changes the wording
// of an unverified verdict.
CheckVerdict VerdictOf(const Package& p, bool keysTrusted)
{
    if (p.verdict == Verdict::Refused)
        return {CHECK_IMAGE_REFUSED, "refused: " + p.reason};
    if (p.image.placeholder)
        return {CHECK_IMAGE_REFUSED,
                "refused for real dongles: the placeholder, not the dongle's firmware; "
                "simulated dongles only"};
    if (p.verdict == Verdict::Good)
        return {CHECK_IMAGE_GOOD, "good: a real dongle gets it in this build"};
    if (keysTrusted)
        return {CHECK_IMAGE_UNVERIFIED, "unverified: " + p.reason};
    return {CHECK_IMAGE_UNVERIFIED,
            "usable but unverified: " + p.reason + "; a real dongle gets it in this build, marked unverified"};
}

std::string SignatureText(const Package& p)
{
    switch (p.signature) {
    case SignatureState::Verified: return "verified with key " + p.keyFingerprint;
    case SignatureState::Bad: return "bad: " + p.signatureNote;
    case SignatureState::Unchecked: return "not checked: " + p.signatureNote;
    // Unsigned leaves the switch and gets the final return, which adds the note in parentheses
    // when there is one.
    case SignatureState::Unsigned: break;
    }
    return "unsigned" + (p.signatureNote.empty() ? std::string() : " (" + p.signatureNote + ")");
}

}  // namespace

int CheckImageCommand(const std::string& path, bool json)
{
    // An unset variable in a script: a usage mistake, not a file that is missing.
    if (path.empty()) {
        std::cerr << "q7-upgrade-cli: check-image needs a file, not an empty file name\n";
        return CHECK_IMAGE_REFUSED;
    }
    // The keys are read once and used both for judging the package and for the trusted_keys count.
    const std::vector<TrustedKey> keys = TrustedKeysOfThisSystem();
    const Package p = ReadPackage(path, keys);
    const CheckVerdict verdict = VerdictOf(p, !keys.empty());
    // Without image bytes, the checksum text is empty, "placeholder" is false in JSON, and the
    // plain form skips the sha256, checksum, signature and placeholder lines.
    const bool haveImage = !p.image.bytes.empty();
    const std::string checksum = !haveImage          ? ""
                                 : p.checksumChecked ? "matches the package's SHA-256"
                                                     : "none given in the package";
    if (json) {
        // The verdict word is taken from the exit code, so the JSON "verdict" and "exit_code"
        // always agree.
        nlohmann::json out = {
            {"file", path},
            {"format", FormatName(p.format)},
            {"devices", p.devices},
            {"component_id", p.metainfo ? p.metainfo->componentId : ""},
            {"version", p.version},
            {"sha256", p.image.sha256},
            {"checksum_checked", p.checksumChecked},
            {"signature", SignatureName(p.signature)},
            {"key_fingerprint", p.keyFingerprint},
            {"trusted_keys", keys.size()},
            {"placeholder", haveImage && p.image.placeholder},
            {"verdict", verdict.exitCode == CHECK_IMAGE_GOOD         ? "good"
                        : verdict.exitCode == CHECK_IMAGE_UNVERIFIED ? "unverified"
                                                                     : "refused"},
            {"reason", verdict.text},
            {"exit_code", verdict.exitCode},
        };
        std::cout << out.dump() << '\n';
        return verdict.exitCode;
    }
    std::cout << path << ": " << FormatName(p.format) << '\n';
    if (p.metainfo) {
        std::cout << "component: " << p.metainfo->componentId;
        if (!p.metainfo->name.empty())
            std::cout << " (" << p.metainfo->name << ")";
        std::cout << '\n';
    }
    for (const std::string& device : p.devices)
        std::cout << "for: " << device << " (GUID " << InstanceIdGuid(device) << ")\n";
    if (!p.version.empty())
        std::cout << "version: " << p.version << '\n';
    if (haveImage) {
        std::cout << "sha256: " << p.image.sha256 << '\n';
        std::cout << "checksum: " << checksum << '\n';
        std::cout << "signature: " << SignatureText(p) << '\n';
        std::cout << "placeholder: "
                  << (p.image.placeholder ? "yes: not the dongle's firmware, for simulated dongles only" : "no")
                  << '\n';
    }
    // With no keys, "(this build checks no signatures)" explains why no signature can be verified.
    std::cout << "trusted keys: " << keys.size() << (keys.empty() ? " (this build checks no signatures)" : "") << '\n';
    std::cout << verdict.text << '\n';
    return verdict.exitCode;
}
