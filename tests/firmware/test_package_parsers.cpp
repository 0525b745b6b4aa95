// SPDX-License-Identifier: MIT
// The three parsers against hostile input: every refusal says what is
// wrong, and nothing is read past a limit or outside the buffer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware/Cabinet.h"
#include "firmware/Jcat.h"
#include "firmware/Metainfo.h"

using namespace firmware;

namespace {

// Reads the whole file from the directory named by Q7_TEST_PACKAGES. If the variable is unset the
// path becomes "/" plus the name, and a file that cannot be opened yields an empty vector; SetUp
// treats that empty result as a reason to skip.
std::vector<uint8_t> ReadPackageFile(const std::string& name)
{
    const char* dir = std::getenv("Q7_TEST_PACKAGES");
    std::ifstream in(std::string(dir ? dir : "") + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes v little-endian at offset at, with no bounds check, so at + 3 must lie inside b. For
// example, 0x01020304 becomes the bytes 04 03 02 01.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The little-endian counterpart of Put32, used to read header and file-entry fields before
// adjusting them.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The offset of the n-th entry's name in the list of files.
size_t NameOffset(const std::vector<uint8_t>& cab, int n)
{
    // The cabinet header holds the file list's offset at byte 16, and each entry has 16 fixed
    // bytes before its name. The walk skips a name, its terminator and the next entry's 16 bytes.
    // For example, with the list at 80 and a first name "firmware.bin", entry 0's name is at 96
    // and entry 1's is at 96 + 13 + 16 = 125.
    size_t at = Get32(cab, 16) + 16;
    for (int i = 0; i < n; ++i)
        at += std::strlen(reinterpret_cast<const char*>(cab.data() + at)) + 1 + 16;
    return at;
}

std::vector<uint8_t> Gzip(const std::string& text)
{
    z_stream z{};
    // A window-bits value of 16 + MAX_WBITS makes zlib write a gzip wrapper rather than a raw zlib
    // stream, which is what ParseJcat is given here.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound plus some slack lets a single Z_FINISH call finish the stream; the buffer is
    // then cut to total_out.
    std::vector<uint8_t> out(deflateBound(&z, text.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Loads cabinets built by external tools, one compressed and one stored. Each test is skipped
// rather than failed when either file is missing.
class CabinetFromTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        good = ReadPackageFile("good.cab");
        stored = ReadPackageFile("good-stored.cab");
        if (good.empty() || stored.empty())
            GTEST_SKIP() << "no packages from make-packages.sh (gcab and jcat-tool missing?)";
    }
    std::vector<uint8_t> good, stored;
};

}  // namespace

// Both cabinets hold the same three files. Each entry is compared by name and bytes, and the first
// entry is also checked against the raw image.bin.
TEST_F(CabinetFromTools, StoredAndMszipFoldersUnpackToTheSameFiles)
{
    std::string error;
    const auto a = ReadCabinet(good, error);
    ASSERT_TRUE(a) << error;
    const auto b = ReadCabinet(stored, error);
    ASSERT_TRUE(b) << error;
    ASSERT_EQ(a->size(), 3u);
    ASSERT_EQ(b->size(), 3u);
    const auto image = ReadPackageFile("image.bin");
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*a)[i].name, (*b)[i].name);
        EXPECT_EQ((*a)[i].bytes, (*b)[i].bytes) << (*a)[i].name;
    }
    EXPECT_EQ((*a)[0].name, "firmware.bin");
    EXPECT_EQ((*a)[0].bytes, image);
}

TEST_F(CabinetFromTools, EveryTruncationIsRefused)
{
    for (const auto* cab : {&good, &stored})
        for (size_t len = 0; len < cab->size(); len += (cab->size() > 4096 && len > 512 ? 97 : 1)) {
            std::string error;
            std::vector<uint8_t> cut(cab->begin(), cab->begin() + static_cast<ptrdiff_t>(len));
            EXPECT_FALSE(ReadCabinet(cut, error)) << len;
            EXPECT_FALSE(error.empty()) << len;
            // Even with the header's size mended to match, the rest is missing.
            if (len >= 12) {
                // The total-size field is at offset 8, and len >= 12 keeps all four of its bytes
                // inside the cut.
                Put32(cut, 8, static_cast<uint32_t>(len));
                EXPECT_FALSE(ReadCabinet(cut, error)) << "mended " << len;
            }
        }
}

TEST_F(CabinetFromTools, HostileHeadersAreRefusedWithTheirReason)
{
    struct Mutation {
        const char* what;
        void (*apply)(std::vector<uint8_t>&);
        const char* reason;
    };
    // Replacement names are exactly 12 bytes, the length of "firmware.bin", so later entries keep
    // their offsets. NameOffset(c, n) - 16 is an entry's size field and - 12 its offset in the
    // folder. Bytes 26 and 28 are the folder and file counts, 30 the flags, and 36 the first
    // folder's data start. Byte 42, at 36 + 6, is its compression type.
    const Mutation mutations[] = {
        {"a parent folder", [](auto& c) { std::memcpy(&c[NameOffset(c, 0)], "../mware.bin", 12); }, "plain names"},
        {"a folder", [](auto& c) { std::memcpy(&c[NameOffset(c, 0)], "fw/mware.bin", 12); }, "plain names"},
        {"a Windows folder", [](auto& c) { std::memcpy(&c[NameOffset(c, 0)], "fw\\mware.bin", 12); }, "plain names"},
        {"an absolute path", [](auto& c) { std::memcpy(&c[NameOffset(c, 0)], "/irmware.bin", 12); }, "plain names"},
        {"a drive", [](auto& c) { std::memcpy(&c[NameOffset(c, 0)], "C:rmware.bin", 12); }, "plain names"},
        {"a huge declared size", [](auto& c) { Put32(c, NameOffset(c, 0) - 16, 0xFFFFFFF0u); }, "declares"},
        {"a folder that unpacks to more than its files declare",
         [](auto& c) { Put32(c, NameOffset(c, 2) - 16, Get32(c, NameOffset(c, 2) - 16) - 1); }, "more than"},
        {"a file past its folder's data",
         [](auto& c) { Put32(c, NameOffset(c, 2) - 12, Get32(c, NameOffset(c, 2) - 12) + 1000); }, "unpacks to"},
        {"a set of cabinets", [](auto& c) { c[30] |= 0x02; }, "several files"},
        {"LZX compression", [](auto& c) { c[36 + 6] = 3; }, "method 3"},
        {"too many folders", [](auto& c) { c[26] = 0xFF; }, "folders"},
        {"too many files", [](auto& c) { c[28] = 0xFF; }, "files"},
        {"a wrong total size", [](auto& c) { Put32(c, 8, static_cast<uint32_t>(c.size() + 1)); }, "declares"},
        {"data past the end", [](auto& c) { Put32(c, 36, static_cast<uint32_t>(c.size() - 4)); }, "ends inside"},
    };
    // Each mutation is applied to a fresh copy of each cabinet. The refusal must give a message
    // containing the expected phrase, not merely fail.
    for (const auto* cab : {&good, &stored})
        for (const Mutation& m : mutations) {
            std::vector<uint8_t> bad = *cab;
            m.apply(bad);
            std::string error;
            EXPECT_FALSE(ReadCabinet(bad, error)) << m.what;
            EXPECT_NE(error.find(m.reason), std::string::npos) << m.what << ": " << error;
        }
}

TEST(Jcat, RefusesBombsDepthAndMalformedBlobs)
{
    // Each case pairs input bytes with a phrase the error must contain. The bomb is 64 MiB of
    // spaces that compresses to a small gzip, so only an unpacked-size limit can refuse it.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"not gzip", {'{', '}'}, "not gzip"},
        {"a gzip bomb", Gzip(std::string(64 * 1024 * 1024, ' ')), "unpacks to more"},
        {"truncated gzip",
         [] {
             auto g = Gzip(R"({"JcatVersionMajor":0,"Items":[]})");
             // Dropping six bytes cuts into gzip's eight-byte trailer, the CRC and length, so the
             // stream is incomplete even though the JSON text is whole.
             g.resize(g.size() - 6);
             return g;
         }(),
         "not complete"},
        {"deep nesting", Gzip(std::string(10000, '[') + std::string(10000, ']')), "deeper"},
        {"not JSON", Gzip("JcatVersionMajor"), "not a JSON object"},
        {"version 1", Gzip(R"({"JcatVersionMajor":1,"Items":[]})"), "version 0"},
        {"no items", Gzip(R"({"JcatVersionMajor":0})"), "no list of items"},
        {"a short signature",
         Gzip(R"({"JcatVersionMajor":0,"Items":[{"Id":"firmware.bin","Blobs":[{"Kind":9,"Data":"AAAA"}]}]})"),
         "64 bytes"},
        {"a bad checksum",
         Gzip(R"({"JcatVersionMajor":0,"Items":[{"Id":"firmware.bin","Blobs":[{"Kind":1,"Data":"xyz"}]}]})"),
         "64 hex digits"},
        {"an item without id", Gzip(R"({"JcatVersionMajor":0,"Items":[{"Blobs":[]}]})"), "no id"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseJcat(c.bytes, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}

TEST(Jcat, ReadsEd25519AndSha256BlobsAndMatchesItemsByBaseName)
{
    const std::string sig(64, 'S');
    // Kind 9 carries the signature, expected to come out as sig; Kind 1 a SHA-256, given in upper
    // case; Kind 2 is present but not read.
    const std::string json =
        R"({"JcatVersionMajor":0,"JcatVersionMinor":1,"Items":[)"
        R"({"Id":"/build/out/firmware.bin","Blobs":[)"
        R"({"Kind":9,"Flags":0,"Timestamp":1,"Data":"U1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTU1NTUw=="},)"
        R"({"Kind":1,"Flags":1,"Data":"8AA3261F1CBD5822A45F58C6DC5186C440D5EC6F6C71B6939EBF76E5EEE6CD85"},)"
        R"({"Kind":2,"Data":"a GPG signature, not read"}]}]})";
    std::string error;
    const auto items = ParseJcat(Gzip(json), error);
    ASSERT_TRUE(items) << error;
    const JcatItem* item = FindJcatItem(*items, "firmware.bin");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->ed25519.size(), 1u);
    EXPECT_EQ(std::string(item->ed25519[0].begin(), item->ed25519[0].end()), sig);
    // The checksum comes back lowercased.
    EXPECT_EQ(item->sha256,
              std::vector<std::string>{"8aa3261f1cbd5822a45f58c6dc5186c440d5ec6f6c71b6939ebf76e5eee6cd85"});
    // An item is matched only by the base name of its Id. A partial path such as
    // "out/firmware.bin" does not match "/build/out/firmware.bin".
    EXPECT_EQ(FindJcatItem(*items, "out/firmware.bin"), nullptr);
    EXPECT_EQ(FindJcatItem(*items, "firmware.metainfo.xml"), nullptr);
}

TEST(Metainfo, GuidsAreFwupdsVersion5UuidsOfTheInstanceId)
{
    // As Python's uuid.uuid5(uuid.NAMESPACE_DNS, id) gives them.
    EXPECT_EQ(InstanceIdGuid("USB\\VID_1D79&PID_05C1"), "71c43b9e-7d6f-5a5e-9042-74f9b040aa89");
    // The same device named in HIDRAW form gives a different GUID, so both instance ids must be
    // listed to match either.
    EXPECT_EQ(InstanceIdGuid("HIDRAW\\VEN_1D79&DEV_05C1"), "a38289ec-02e8-5589-81c3-a2b753b08133");
}

TEST(Metainfo, VersionsInTheDonglesForm)
{
    // Each version must have two dot-separated hex parts of one to four digits. Parts are
    // zero-padded to four digits and lowercased, so "1.210" becomes "0001.0210". "12345.1", extra
    // parts, empty parts, a "0x" prefix and non-hex digits give nullopt.
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"0001.0210", "0001.0210"}, {"1.210", "0001.0210"},  {"1.0A0F", "0001.0a0f"}, {"1.2.3", std::nullopt},
        {"12345.1", std::nullopt},  {"1", std::nullopt},     {"", std::nullopt},      {"1.", std::nullopt},
        {".1", std::nullopt},       {"0x1.2", std::nullopt}, {"1.g", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DongleVersion(c.in), c.out) << c.in;
    EXPECT_LT(*VersionNumber("0001.0209"), *VersionNumber("0001.0210"));
    // The major part outweighs any minor part: the largest minor, ffff, still sorts below the next
    // major.
    EXPECT_LT(*VersionNumber("0001.ffff"), *VersionNumber("0002.0000"));
}

TEST(Metainfo, ReadsAFirmwareComponent)
{
    // The id carries surrounding spaces and the GUID is in upper case. A runtime firmware entry, a
    // sha1 checksum and a second release are also present.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<component type="firmware"><id> io.example.fw </id><name>Q7</name>
<provides><firmware type="flashed">71C43B9E-7D6F-5A5E-9042-74F9B040AA89</firmware><firmware type="runtime">x</firmware></provides>
<releases><release version="0001.0210"><checksum type="sha1" target="content">0</checksum>
<checksum type="sha256" target="content" filename="q7.bin">8aa3261f1cbd5822a45f58c6dc5186c440d5ec6f6c71b6939ebf76e5eee6cd85</checksum></release>
<release version="0001.0100"/></releases></component>)";
    std::string error;
    const auto info = ParseMetainfo(xml, error);
    ASSERT_TRUE(info) << error;
    // Whitespace around the id is trimmed.
    EXPECT_EQ(info->componentId, "io.example.fw");
    // Only the flashed firmware GUID is kept, lowercased; the runtime entry "x" is dropped.
    EXPECT_EQ(info->guids, std::vector<std::string>{"71c43b9e-7d6f-5a5e-9042-74f9b040aa89"});
    // The first release is the one read, not the older 0001.0100.
    EXPECT_EQ(info->releaseVersion, "0001.0210");
    // The image name comes from the sha256 checksum's filename attribute.
    EXPECT_EQ(info->imageName, "q7.bin");
    EXPECT_EQ(info->contentSha256, "8aa3261f1cbd5822a45f58c6dc5186c440d5ec6f6c71b6939ebf76e5eee6cd85");
}

TEST(Metainfo, RefusesEntitiesExternalReferencesAndWhatIsNotFirmware)
{
    // Shared fragments, so each case differs from a valid component in one respect.
    const std::string provides = R"(<provides><firmware type="flashed">g</firmware></provides>)";
    const std::string release = R"(<releases><release version="1.2"/></releases>)";
    const struct {
        const char* what;
        std::string xml;
        const char* reason;
    } cases[] = {
        {"entity expansion",
         R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
         R"(<component type="firmware"><id>&b;</id></component>)",
         "DTD"},
        {"an external reference",
         R"(<?xml version="1.0"?><!DOCTYPE c SYSTEM "file:///etc/passwd"><component type="firmware"/>)", "DTD"},
        {"not XML", "<component type=\"firmware\"><id>x</id>", "not well-formed"},
        {"a desktop application", "<component type=\"desktop-application\"><id>x</id></component>",
         "type=\"firmware\""},
        {"no id", "<component type=\"firmware\">" + provides + release + "</component>", "no <id>"},
        {"no device", "<component type=\"firmware\"><id>x</id>" + release + "</component>", "names no device"},
        {"no release", "<component type=\"firmware\"><id>x</id>" + provides + "</component>", "no <release>"},
        {"no version",
         "<component type=\"firmware\"><id>x</id>" + provides + "<releases><release/></releases></component>",
         "no version"},
        {"a short checksum",
         "<component type=\"firmware\"><id>x</id>" + provides +
             "<releases><release version=\"1.2\"><checksum type=\"sha256\" target=\"content\">abc</checksum>"
             "</release></releases></component>",
         "64 hex digits"},
        {"too large", std::string(METAINFO_MAX_SIZE + 1, ' '), "at most"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseMetainfo(c.xml, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
}
