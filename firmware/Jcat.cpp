// SPDX-License-Identifier: MIT
#include "firmware/Jcat.h"

#include <sodium.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace firmware {

namespace {

// libjcat's blob kinds that this tool reads.
constexpr int KIND_SHA256 = 1;
// Kind numbers as they appear in a blob's Kind field. Blobs of any other kind are passed over.
constexpr int KIND_ED25519 = 9;

// Unpacks one gzip member, never past `limit` bytes.
bool Gunzip(std::span<const uint8_t> in, size_t limit, std::string& out, std::string& error)
{
    // Window bits of 16 + MAX_WBITS make zlib expect a gzip header and trailer.
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        error = "zlib could not start";
        return false;
    }
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    out.clear();
    // Starts at Z_OK so the loop runs at least once.
    int rc = Z_OK;
    // In pieces, so that a small catalog costs little and a bomb stops at the limit.
    while (rc == Z_OK) {
        uint8_t piece[16384];
        z.next_out = piece;
        z.avail_out = sizeof piece;
        rc = inflate(&z, Z_NO_FLUSH);
        // Each round appends what inflate wrote into the 16384-byte piece and checks the size at
        // once. out therefore exceeds limit by at most one piece before the error.
        out.append(reinterpret_cast<const char*>(piece), sizeof piece - z.avail_out);
        if (out.size() > limit) {
            error = "the catalog unpacks to more than " + std::to_string(limit) + " bytes";
            return false;
        }
        // Z_BUF_ERROR with a full piece only means output room ran out. Any other Z_BUF_ERROR,
        // such as input ending mid-stream, leaves the loop and is reported as incomplete.
        if (rc == Z_BUF_ERROR && z.avail_out == 0)
            rc = Z_OK;  // the piece was full: there may be more
    }
    if (rc != Z_STREAM_END) {
        error = "the catalog is not complete gzip data";
        return false;
    }
    return true;
}

// How deeply arrays and objects nest, outside strings; the parser is not
// given a document deeper than the format's own.
int NestingDepth(const std::string& json)
{
    int depth = 0, deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            // A backslash inside a string skips the next character, so an escaped quote does not
            // end the string. Brackets inside strings are never counted, and {"a":[[1]]} gives 3.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Exactly 64 characters, each a hex digit of either case.
bool IsSha256Hex(const std::string& s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<std::vector<JcatItem>> ParseJcat(std::span<const uint8_t> bytes, std::string& error)
{
    auto fail = [&](std::string why) {
        error = std::move(why);
        return std::nullopt;
    };
    // The raw size is limited before anything is unpacked. Gunzip then limits the JSON text
    // separately.
    if (bytes.size() > JCAT_MAX_SIZE)
        return fail("the catalog is " + std::to_string(bytes.size()) + " bytes; at most " +
                    std::to_string(JCAT_MAX_SIZE) + " are taken");
    // 0x1F 0x8B are the first two bytes of gzip data.
    if (bytes.size() < 2 || bytes[0] != 0x1F || bytes[1] != 0x8B)
        return fail("the catalog is not gzip data");
    std::string text;
    std::string why;
    if (!Gunzip(bytes, JCAT_MAX_UNPACKED_SIZE, text, why))
        return fail(why);
    if (NestingDepth(text) > JCAT_MAX_DEPTH)
        return fail("the catalog's JSON nests deeper than a catalog does");
    // With no callback and exceptions off, malformed JSON comes back as a discarded value instead
    // of throwing.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return fail("the catalog is not a JSON object");
    const auto major = doc.find("JcatVersionMajor");
    // JcatVersionMajor must be the integer 0. The minor version is not looked at.
    if (major == doc.end() || !major->is_number_integer() || major->get<int64_t>() != 0)
        return fail("the catalog is not of JCat version 0.x");
    const auto items = doc.find("Items");
    if (items == doc.end() || !items->is_array())
        return fail("the catalog has no list of items");

    std::vector<JcatItem> out;
    for (const auto& item : *items) {
        if (!item.is_object())
            return fail("a catalog item is not an object");
        const auto id = item.find("Id");
        // Id must be a non-empty string. Blobs is optional, and an item without it is kept with
        // empty lists.
        if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            return fail("a catalog item has no id");
        JcatItem parsed;
        parsed.id = id->get<std::string>();
        const auto blobs = item.find("Blobs");
        if (blobs != item.end()) {
            if (!blobs->is_array())
                return fail("the blobs of \"" + parsed.id + "\" are not a list");
            for (const auto& blob : *blobs) {
                if (!blob.is_object())
                    return fail("a blob of \"" + parsed.id + "\" is not an object");
                const auto kind = blob.find("Kind");
                const auto data = blob.find("Data");
                if (kind == blob.end() || !kind->is_number_integer() || data == blob.end() || !data->is_string())
                    return fail("a blob of \"" + parsed.id + "\" has no kind or no data");
                const std::string& value = data->get_ref<const std::string&>();
                if (kind->get<int64_t>() == KIND_ED25519) {
                    // Room for one byte more than a signature. Base64 that decodes to anything but
                    // exactly 64 bytes fails, either inside sodium or at the length test. No
                    // characters are ignored, so whitespace in the data fails as well.
                    std::vector<uint8_t> signature(crypto_sign_BYTES + 1);
                    size_t len = 0;
                    if (sodium_base642bin(signature.data(), signature.size(), value.data(), value.size(), nullptr, &len,
                                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
                        len != crypto_sign_BYTES)
                        return fail("an Ed25519 signature of \"" + parsed.id + "\" is not 64 bytes of base64");
                    signature.resize(len);
                    parsed.ed25519.push_back(std::move(signature));
                } else if (kind->get<int64_t>() == KIND_SHA256) {
                    // Lower-cased before the check, so upper-case digits are accepted and stored
                    // in lower case.
                    std::string hex = value;
                    std::transform(hex.begin(), hex.end(), hex.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (!IsSha256Hex(hex))
                        return fail("a SHA-256 of \"" + parsed.id + "\" is not 64 hex digits");
                    parsed.sha256.push_back(std::move(hex));
                }
            }
        }
        out.push_back(std::move(parsed));
    }
    return out;
}

const JcatItem* FindJcatItem(const std::vector<JcatItem>& items, const std::string& fileName)
{
    // The first item wins whose id, after its last slash or backslash, equals fileName. An id of
    // "dir/firmware.bin" matches "firmware.bin". The returned pointer is into items and lives only
    // as long as items does.
    for (const JcatItem& item : items) {
        const auto slash = item.id.find_last_of("/\\");
        const std::string base = slash == std::string::npos ? item.id : item.id.substr(slash + 1);
        if (base == fileName)
            return &item;
    }
    return nullptr;
}

}  // namespace firmware
