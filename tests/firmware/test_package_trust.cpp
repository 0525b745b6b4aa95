// SPDX-License-Identifier: MIT
// What this build makes of packages that gcab and jcat-tool made
// (make-packages.sh): the trust rule, case by case, with and without keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/Package.h"

using namespace firmware;

namespace {

// Yields the package folder named by Q7_TEST_PACKAGES, or an empty string when the variable is
// unset, which SetUp treats as a reason to skip.
std::string PackagesDir()
{
    const char* dir = std::getenv("Q7_TEST_PACKAGES");
    return dir ? dir : "";
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file. A missing file gives an empty vector rather than an error, so the
    // image comparison fails instead of throwing.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<TrustedKey> TestKeys()
{
    // Q7_TEST_KEYS_DIR is a string literal, which is why a subfolder can be appended by plain
    // concatenation. The keys are read again on every call.
    return ReadKeyFolder(Q7_TEST_KEYS_DIR);
}

class PackageTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips unless the folder is set and holds the .complete marker, so a run without built
        // packages is skipped rather than failing.
        if (PackagesDir().empty() || !std::filesystem::exists(PackagesDir() + "/.complete"))
            GTEST_SKIP() << "no packages from make-packages.sh (gcab and jcat-tool missing?)";
    }
};

// None stands for an empty trusted-key list, not for an absent argument.
enum class Keys { Trusted, None };

struct TrustCase {
    const char* file;
    Keys keys;
    Verdict verdict;
    SignatureState signature;
    // An empty fragment matches any reason, since find("") returns 0.
    const char* reason;  // a part of the reason given; "" when none is
};

// Lets gtest print each parameter as a file plus its key setting in test names and failure
// messages.
std::ostream& operator<<(std::ostream& os, const TrustCase& c)
{
    return os << c.file << (c.keys == Keys::Trusted ? " with the test key" : " without keys");
}

// Inherits the skip in SetUp, so every table row is skipped too when the packages are absent.
class PackageTrustTable : public PackageTrust, public ::testing::WithParamInterface<TrustCase> {};

}  // namespace

TEST(TrustedKeys, ReadsThePublicKeysOfAFolderAndNotTheSecretOne)
{
    // keys/ holds public.ed25519 and secret.ed25519, both 32 bytes.
    const auto keys = TestKeys();
    // Exactly one key is expected: the folder's secret key must not be read as a trusted one.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_NE(keys[0].origin.find("public.ed25519"), std::string::npos);
    // A missing folder gives an empty list, not a failure.
    EXPECT_TRUE(ReadKeyFolder(Q7_TEST_KEYS_DIR "/no-such-folder").empty());
}

TEST_P(PackageTrustTable, JudgesAsAFirmwareVendorWould)
{
    const TrustCase& c = GetParam();
    const Package p =
        ReadPackage(PackagesDir() + "/" + c.file, c.keys == Keys::Trusted ? TestKeys() : std::vector<TrustedKey>{});
    EXPECT_EQ(p.verdict, c.verdict) << p.reason;
    // The signature state is compared for every accepted package, but for a refusal only when the
    // expected state is Bad. A package refused for its device, checksum or duplicates leaves its
    // signature state unchecked.
    if (c.verdict != Verdict::Refused || c.signature == SignatureState::Bad) {
        EXPECT_EQ(p.signature, c.signature) << p.signatureNote;
    }
    EXPECT_NE(p.reason.find(c.reason), std::string::npos) << p.reason;
    if (c.verdict == Verdict::Refused) {
        EXPECT_FALSE(p.reason.empty());
        // Refusal must hold back the image entirely, whatever the signature said.
        EXPECT_FALSE(ImageOf(p)) << "a refused package yields no image to write";
        return;
    }
    // Whatever is accepted is exactly the image that was packed.
    const auto image = ImageOf(p);
    ASSERT_TRUE(image);
    // Every accepted row, whether cab, plain.bin or detached, must give back the bytes of
    // image.bin unchanged.
    EXPECT_EQ(image->bytes, ReadBytes(PackagesDir() + "/image.bin"));
    EXPECT_FALSE(image->placeholder);
    EXPECT_EQ(image->signature, SignatureName(c.signature));
    // A fingerprint appears only with a verified signature, and it is that of the single test key.
    if (c.signature == SignatureState::Verified)
        EXPECT_EQ(image->keyFingerprint, KeyFingerprint(TestKeys().at(0).key));
    else
        EXPECT_TRUE(image->keyFingerprint.empty());
}

// For example, unsigned.cab is Unverified either way, but with a trusted key the reason points to
// --allow-unsigned. Without keys the reason says "not signed".
INSTANTIATE_TEST_SUITE_P(
    Packages, PackageTrustTable,
    ::testing::Values(
        TrustCase{"good.cab", Keys::Trusted, Verdict::Good, SignatureState::Verified, ""},
        TrustCase{"good-stored.cab", Keys::Trusted, Verdict::Good, SignatureState::Verified, ""},
        TrustCase{"make-package.cab", Keys::Trusted, Verdict::Good, SignatureState::Verified, ""},
        TrustCase{"hidraw-id.cab", Keys::Trusted, Verdict::Good, SignatureState::Verified, ""},
        TrustCase{"good.cab", Keys::None, Verdict::Unverified, SignatureState::Unchecked, "trusts no key"},
        TrustCase{"unsigned.cab", Keys::Trusted, Verdict::Unverified, SignatureState::Unsigned, "--allow-unsigned"},
        TrustCase{"unsigned.cab", Keys::None, Verdict::Unverified, SignatureState::Unsigned, "not signed"},
        TrustCase{"other-key.cab", Keys::Trusted, Verdict::Refused, SignatureState::Bad, "does not verify"},
        TrustCase{"other-device.cab", Keys::Trusted, Verdict::Refused, SignatureState::Unsigned, "another device"},
        TrustCase{"other-device.cab", Keys::None, Verdict::Refused, SignatureState::Unsigned, "another device"},
        TrustCase{"wrong-checksum.cab", Keys::Trusted, Verdict::Refused, SignatureState::Unsigned,
                  "the metainfo gives firmware.bin the SHA-256"},
        TrustCase{"tampered-image.cab", Keys::Trusted, Verdict::Refused, SignatureState::Unsigned, "SHA-256"},
        TrustCase{"tampered-image.cab", Keys::None, Verdict::Refused, SignatureState::Unsigned, "SHA-256"},
        TrustCase{"tampered-metainfo.cab", Keys::Trusted, Verdict::Refused, SignatureState::Bad,
                  "signature of firmware.metainfo.xml"},
        TrustCase{"tampered-signature.cab", Keys::Trusted, Verdict::Refused, SignatureState::Bad,
                  "signature of firmware.bin"},
        TrustCase{"duplicate.cab", Keys::Trusted, Verdict::Refused, SignatureState::Unsigned, "more than once"},
        TrustCase{"plain.bin", Keys::Trusted, Verdict::Unverified, SignatureState::Unsigned, "--allow-unsigned"},
        TrustCase{"plain.bin", Keys::None, Verdict::Unverified, SignatureState::Unsigned, "not signed"},
        TrustCase{"detached/firmware.bin", Keys::Trusted, Verdict::Good, SignatureState::Verified, ""},
        TrustCase{"detached-base/firmware.bin", Keys::Trusted, Verdict::Good, SignatureState::Verified, ""},
        TrustCase{"detached-other-key/firmware.bin", Keys::Trusted, Verdict::Refused, SignatureState::Bad,
                  "does not verify"}));

// older.cab and equal.cab are still Good here, because the verdict does not compare versions.
TEST_F(PackageTrust, AReleaseVersionAndItsDevicesComeFromTheMetainfo)
{
    const struct {
        const char* file;
        const char* version;
        const char* device;
    } cases[] = {
        {"good.cab", "0001.0210", "USB\\VID_1D79&PID_05C1"},
        {"older.cab", "0001.0208", "USB\\VID_1D79&PID_05C1"},
        {"equal.cab", "0001.0209", "USB\\VID_1D79&PID_05C1"},
        {"hidraw-id.cab", "0001.0210", "HIDRAW\\VEN_1D79&DEV_05C1"},
    };
    for (const auto& c : cases) {
        const Package p = ReadPackage(PackagesDir() + "/" + c.file, TestKeys());
        ASSERT_EQ(p.verdict, Verdict::Good) << c.file << ": " << p.reason;
        EXPECT_EQ(p.version, c.version) << c.file;
        EXPECT_EQ(p.devices, std::vector<std::string>{c.device}) << c.file;
        EXPECT_TRUE(p.checksumChecked) << c.file;
        // Safe to dereference only because the ASSERT above stops the test on any verdict other
        // than Good. The fileName is the package's own name.
        EXPECT_EQ(ImageOf(p)->componentId, "io.github.q7upgrade.dongle.firmware");
        EXPECT_EQ(ImageOf(p)->fileName, c.file);
    }
}
