// SPDX-License-Identifier: MIT
#include "firmware/Cabinet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace firmware {

namespace {

// Flag bits of the header's flags field. A cabinet with either of the first two set is one part of
// a multi-file set and is refused. The third bit says that reserve sizes follow the fixed header.
constexpr uint16_t FLAG_PREV_CABINET = 0x0001;
constexpr uint16_t FLAG_NEXT_CABINET = 0x0002;
constexpr uint16_t FLAG_RESERVE_PRESENT = 0x0004;
// Only the low four bits of a folder's compression field name the method. ReadCabinet keeps just
// those bits, so later code compares only against the two values below.
constexpr uint16_t COMPRESS_MASK = 0x000F;
constexpr uint16_t COMPRESS_NONE = 0;
constexpr uint16_t COMPRESS_MSZIP = 1;
constexpr size_t MSZIP_BLOCK = 32768;  // uncompressed bytes of one MSZIP block, at most
// The fixed header read in ReadCabinet takes 36 bytes: the 4-byte signature (4), five 32-bit
// fields (20), two version bytes (2) and five 16-bit fields (10). None of those reads can run out
// once the size check has passed.
constexpr size_t HEADER_LEN = 36;

// Little-endian reads that say when the archive ends too early.
class CReader {
public:
    // The reader only views the bytes, so the span must outlive it. It starts at offset 0 and
    // keeps m_pos within 0..size, which every bounds check below relies on.
    explicit CReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    // Moving to exactly the end is allowed and leaves an empty remainder. An offset past the end
    // fails and leaves the position unchanged.
    bool Seek(size_t offset)
    {
        if (offset > m_bytes.size())
            return false;
        m_pos = offset;
        return true;
    }
    size_t Pos() const { return m_pos; }
    // Written as n > size - pos, so a huge n cannot wrap around. pos never exceeds size, so the
    // subtraction cannot underflow.
    bool Skip(size_t n)
    {
        if (n > m_bytes.size() - m_pos)
            return false;
        m_pos += n;
        return true;
    }
    bool U8(uint8_t& v)
    {
        if (m_pos >= m_bytes.size())
            return false;
        v = m_bytes[m_pos++];
        return true;
    }
    bool U16(uint16_t& v)
    {
        uint8_t b[2];
        if (!Take(b, 2))
            return false;
        // Low byte first: the bytes 0x34 0x12 give 0x1234.
        v = static_cast<uint16_t>(b[0] | b[1] << 8);
        return true;
    }
    bool U32(uint32_t& v)
    {
        uint8_t b[4];
        if (!Take(b, 4))
            return false;
        v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
        return true;
    }
    // A NUL-terminated string of at most `max` bytes.
    bool String(std::string& s, size_t max)
    {
        s.clear();
        while (m_pos < m_bytes.size()) {
            const uint8_t c = m_bytes[m_pos++];
            if (c == 0)
                return true;
            // The length test comes before the append. With max 255, a name of 255 bytes plus its
            // NUL is read, and a 256th non-NUL byte fails. Running out of bytes before a NUL also
            // fails.
            if (s.size() == max)
                return false;
            s += static_cast<char>(c);
        }
        return false;
    }
    // When fewer than n bytes remain, this returns an empty span without moving. A caller that can
    // ask for zero bytes must tell that case apart itself.
    std::span<const uint8_t> Bytes(size_t n)
    {
        if (n > m_bytes.size() - m_pos)
            return {};
        auto out = m_bytes.subspan(m_pos, n);
        m_pos += n;
        return out;
    }

private:
    // The bounded copy behind U16 and U32. On failure the position stays put.
    bool Take(uint8_t* out, size_t n)
    {
        if (n > m_bytes.size() - m_pos)
            return false;
        std::memcpy(out, m_bytes.data() + m_pos, n);
        m_pos += n;
        return true;
    }

    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
};

// One folder entry: where its first data block starts in the file, how many blocks follow, and its
// method once masked.
struct Folder {
    uint32_t firstData = 0;
    uint16_t dataCount = 0;
    uint16_t compression = 0;
};

// One file entry. folder indexes the folder list and is checked against folderCount before any
// use.
struct Entry {
    std::string name;
    uint32_t size = 0;
    uint32_t offset = 0;  // in its folder's unpacked bytes
    uint16_t folder = 0;
};

// A name that can only ever mean a file of the package itself.
bool PlainName(const std::string& name)
{
    // Rejects the empty name and the two directory names. The loop then refuses spaces, control
    // bytes, bytes above 0x7E and the three separators, so "firmware.bin" passes while "a b",
    // "x/y" and "C:z" fail.
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && c != '/' && c != '\\' && c != ':';
    });
}

// One MSZIP block: "CK", then a deflate stream whose window goes on from the
// block before it (`history`, the folder's bytes so far).
bool InflateMszip(std::span<const uint8_t> in, const std::vector<uint8_t>& history, size_t expected,
                  std::vector<uint8_t>& out, std::string& error)
{
    if (in.size() < 2 || in[0] != 'C' || in[1] != 'K') {
        error = "an MSZIP block does not start with \"CK\"";
        return false;
    }
    // Zero-initialised, so zlib uses its default allocator. Negative window bits select raw
    // deflate, since "CK" stands where a zlib header would be.
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        error = "zlib could not start";
        return false;
    }
    // Ends the stream on every return after a successful init.
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    // At most the last 32768 bytes the folder has produced so far become the dictionary. For the
    // first block the history is empty and no dictionary is set.
    const size_t window = std::min<size_t>(history.size(), MSZIP_BLOCK);
    if (window > 0 &&
        inflateSetDictionary(&z, history.data() + history.size() - window, static_cast<uInt>(window)) != Z_OK) {
        error = "an MSZIP block's history was refused";
        return false;
    }
    // The block is appended after what is already there, so out grows block by block into the
    // whole folder.
    const size_t start = out.size();
    // One byte more than declared, so that a block that unpacks to more is seen.
    out.resize(start + expected + 1);
    // zlib's next_in is not const-qualified, but inflate only reads through it.
    z.next_in = const_cast<Bytef*>(in.data() + 2);
    z.avail_in = static_cast<uInt>(in.size() - 2);
    z.next_out = out.data() + start;
    z.avail_out = static_cast<uInt>(expected + 1);
    // Z_FINISH gets all the input and room for expected + 1 bytes. For expected 32768 the room is
    // 32769, so a block that fills it is caught as too long. A block that stops early or wants
    // more input does not end with Z_STREAM_END.
    const int rc = inflate(&z, Z_FINISH);
    // produced counts the bytes actually written. out is cut back to them before any error, so a
    // failure leaves the partial block at the end of out.
    const size_t produced = expected + 1 - z.avail_out;
    out.resize(start + produced);
    if (rc != Z_STREAM_END || produced != expected) {
        error = produced > expected ? "an MSZIP block unpacks to more than it declares"
                                    : "an MSZIP block is damaged or shorter than it declares";
        return false;
    }
    return true;
}

// The unpacked bytes of one folder, never more than `limit`.
bool UnpackFolder(std::span<const uint8_t> cab, const Folder& folder, size_t reserveData, size_t limit,
                  std::vector<uint8_t>& out, std::string& error)
{
    // Each data block is a 4-byte checksum, the packed and unpacked sizes, reserveData bytes, then
    // the packed bytes. Blocks follow one another directly from firstData.
    CReader r(cab);
    if (!r.Seek(folder.firstData)) {
        error = "a folder's data starts past the end of the file";
        return false;
    }
    for (uint16_t i = 0; i < folder.dataCount; ++i) {
        uint32_t checksum;
        uint16_t packed, unpacked;
        if (!r.U32(checksum) || !r.U16(packed) || !r.U16(unpacked) || !r.Skip(reserveData)) {
            error = "the file ends inside a data block's header";
            return false;
        }
        const auto data = r.Bytes(packed);
        // A zero-length block is refused too, since an empty span from Bytes looks the same as a
        // short read.
        if (data.size() != packed || packed == 0) {
            error = "the file ends inside a data block";
            return false;
        }
        // Checked before unpacking: a block may not claim more than 32768 bytes, nor push the
        // folder past limit, the end of its furthest file. The caller then requires the folder's
        // total to equal that limit exactly.
        if (unpacked > MSZIP_BLOCK || out.size() + unpacked > limit) {
            error = "a folder unpacks to more than its files declare";
            return false;
        }
        // Any method other than stored is MSZIP here, because ReadCabinet refused all others. A
        // stored block's two sizes must match.
        if (folder.compression == COMPRESS_NONE) {
            if (packed != unpacked) {
                error = "a stored data block's sizes differ";
                return false;
            }
            out.insert(out.end(), data.begin(), data.end());
        } else if (!InflateMszip(data, out, unpacked, out, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool LooksLikeCabinet(std::span<const uint8_t> bytes)
{
    // Only the four-byte signature is compared, so a match does not mean ReadCabinet will accept
    // the bytes.
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "MSCF", 4) == 0;
}

std::optional<std::vector<CabinetFile>> ReadCabinet(std::span<const uint8_t> bytes, std::string& error,
                                                    const CabinetLimits& limits)
{
    auto fail = [&](std::string why) {
        error = std::move(why);
        return std::nullopt;
    };
    CReader r(bytes);
    // With at least 36 bytes present, the header reads below cannot fail, so their results go
    // unchecked.
    if (!LooksLikeCabinet(bytes) || bytes.size() < HEADER_LEN)
        return fail("not a cabinet archive (no \"MSCF\" header)");
    uint32_t reserved, cabSize, filesOffset;
    uint8_t minor, major;
    uint16_t folderCount, fileCount, flags, setId, index;
    // Skips the signature. Every reserved field is read into the same throwaway variable.
    r.Skip(4);
    r.U32(reserved);
    r.U32(cabSize);
    r.U32(reserved);
    r.U32(filesOffset);
    r.U32(reserved);
    r.U8(minor);
    r.U8(major);
    r.U16(folderCount);
    r.U16(fileCount);
    r.U16(flags);
    r.U16(setId);
    r.U16(index);
    // The declared size must equal the buffer's, so neither trailing data nor a truncated file
    // passes.
    if (cabSize != bytes.size())
        return fail("the cabinet declares " + std::to_string(cabSize) + " bytes but the file has " +
                    std::to_string(bytes.size()));
    if (major != 1 || minor != 3)
        return fail("cabinet format version " + std::to_string(major) + "." + std::to_string(minor) + " is not 1.3");
    // setId and index are read only to move past them.
    if (flags & (FLAG_PREV_CABINET | FLAG_NEXT_CABINET))
        return fail("the cabinet is one part of a set spanning several files");
    if (folderCount == 0 || fileCount == 0)
        return fail("the cabinet is empty");
    if (folderCount > limits.maxFolders)
        return fail("the cabinet has " + std::to_string(folderCount) + " folders; at most " +
                    std::to_string(limits.maxFolders) + " are taken");
    if (fileCount > limits.maxFiles)
        return fail("the cabinet has " + std::to_string(fileCount) + " files; at most " +
                    std::to_string(limits.maxFiles) + " are taken");
    uint16_t reserveHeader = 0;
    uint8_t reserveFolder = 0, reserveData = 0;
    // With the reserve flag, three sizes follow. The header reserve is skipped at once, the
    // per-folder reserve after each folder entry, and the per-block reserve inside UnpackFolder.
    if (flags & FLAG_RESERVE_PRESENT) {
        if (!r.U16(reserveHeader) || !r.U8(reserveFolder) || !r.U8(reserveData) || !r.Skip(reserveHeader))
            return fail("the file ends inside the cabinet's header");
    }

    std::vector<Folder> folders(folderCount);
    for (Folder& f : folders) {
        if (!r.U32(f.firstData) || !r.U16(f.dataCount) || !r.U16(f.compression) || !r.Skip(reserveFolder))
            return fail("the file ends inside the list of folders");
        const uint16_t type = f.compression & COMPRESS_MASK;
        if (type != COMPRESS_NONE && type != COMPRESS_MSZIP)
            return fail("a folder is compressed with method " + std::to_string(type) +
                        "; only stored and MSZIP folders are read");
        f.compression = type;
    }

    // File entries are read from the header's offset, not from wherever the folder list ended.
    if (!r.Seek(filesOffset))
        return fail("the list of files starts past the end of the file");
    std::vector<Entry> entries(fileCount);
    std::set<std::string> names;
    size_t total = 0;
    // For each folder, the furthest byte any of its files reaches. Files at offset 0 with size 100
    // and at offset 100 with size 50 give 150.
    std::vector<size_t> folderEnd(folderCount, 0);
    for (Entry& e : entries) {
        uint16_t date, time, attributes;
        if (!r.U32(e.size) || !r.U32(e.offset) || !r.U16(e.folder) || !r.U16(date) || !r.U16(time) ||
            !r.U16(attributes))
            return fail("the file ends inside the list of files");
        if (!r.String(e.name, 255))
            return fail("a file name in the cabinet is unterminated or too long");
        if (!PlainName(e.name))
            return fail("the cabinet holds a file named \"" + e.name +
                        "\"; a package's files have plain names (no folders, no \"..\", no drive)");
        if (!names.insert(e.name).second)
            return fail("the cabinet holds \"" + e.name + "\" more than once");
        if (e.folder >= folderCount)
            return fail("\"" + e.name + "\" is in a folder the cabinet does not have (it continues another cabinet)");
        if (e.size > limits.maxFileSize)
            return fail("\"" + e.name + "\" declares " + std::to_string(e.size) + " bytes; at most " +
                        std::to_string(limits.maxFileSize) + " are taken");
        // Declared sizes are summed over all files and compared after each addition, so the file
        // that first crosses maxTotalSize is named.
        total += e.size;
        if (total > limits.maxTotalSize)
            return fail("the cabinet's files declare more than " + std::to_string(limits.maxTotalSize) +
                        " bytes together");
        folderEnd[e.folder] = std::max<size_t>(folderEnd[e.folder], size_t{e.offset} + e.size);
    }

    std::vector<std::vector<uint8_t>> unpacked(folderCount);
    for (size_t i = 0; i < folderCount; ++i) {
        // Declared sizes alone do not bound a folder. A file at offset 2000000 with size 10 gives
        // 2000010 here, which is refused before anything is unpacked.
        if (folderEnd[i] > limits.maxTotalSize)
            return fail("a file lies past what the cabinet may unpack");
        // UnpackFolder writes its own error, so its failure is passed on as is.
        if (!UnpackFolder(bytes, folders[i], reserveData, folderEnd[i], unpacked[i], error))
            return std::nullopt;
        // This equality puts every file's offset + size inside its folder's bytes, which the
        // slicing below depends on.
        if (unpacked[i].size() != folderEnd[i])
            return fail("a folder unpacks to " + std::to_string(unpacked[i].size()) + " bytes, not the " +
                        std::to_string(folderEnd[i]) + " its files declare");
    }

    std::vector<CabinetFile> files;
    files.reserve(entries.size());
    // Files come out in file-list order, each a copy of its slice. A folder shared by several
    // files is unpacked only once.
    for (const Entry& e : entries) {
        const auto& folder = unpacked[e.folder];
        files.push_back({e.name, {folder.begin() + e.offset, folder.begin() + e.offset + e.size}});
    }
    return files;
}

}  // namespace firmware
