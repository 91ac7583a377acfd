// rostrel/zip_index.cpp: reading the index of a plain zip archive.
#include "zip_index.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace rostrel {

namespace {

std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2))
                                                        << 16;
}

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;

// Flag bits: encrypted, compressed patch data, strong encryption, UTF-8 name.
constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kPatched = 0x0020;
constexpr std::uint16_t kStrongEncryption = 0x0040;
constexpr std::uint16_t kUtf8Name = 0x0800;
// The highest "version needed to extract" that zipfile reads (6.3).
constexpr std::uint16_t kMaxExtractVersion = 63;
// Extra fields that change what zipfile reads: ZIP64 sizes, Unicode path.
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kUnicodePathExtra = 0x7075;

// The extra field is a run of well-formed records, none of which changes the
// member's name or sizes.
bool plain_extra(std::string_view extra) {
    while (extra.size() >= 4) {
        std::uint16_t type = u16(extra, 0), length = u16(extra, 2);
        if (std::size_t(length) + 4 > extra.size()) return false;
        if (type == kZip64Extra || type == kUnicodePathExtra) return false;
        extra.remove_prefix(std::size_t(length) + 4);
    }
    return true;
}

bool plain_name(std::string_view name, std::uint16_t flags) {
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    return core::is_ascii(name) || ((flags & kUtf8Name) && valid_utf8(name));
}

} // namespace

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xc0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<ZipDirectory> read_end_record(std::string_view tail, std::uint64_t archive_size) {
    if (tail.size() < kEndSize || archive_size < kEndSize) return std::nullopt;
    std::string_view end = tail.substr(tail.size() - kEndSize);
    // Signature, disk numbers 0, entry counts alike, no comment.
    if (u32(end, 0) != kEndSignature || u16(end, 4) != 0 || u16(end, 6) != 0 ||
        u16(end, 8) != u16(end, 10) || u16(end, 20) != 0)
        return std::nullopt;
    // A ZIP64 locator right before the end record makes it a ZIP64 archive.
    if (tail.size() >= kEndSize + 20 &&
        u32(tail, tail.size() - kEndSize - 20) == kZip64LocatorSignature)
        return std::nullopt;
    ZipDirectory d{u32(end, 16), u32(end, 12)};
    if (u16(end, 10) == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff)
        return std::nullopt;
    // Nothing before the archive and nothing between the directory and the end
    // record: the directory ends where the end record begins.
    if (d.offset + d.size != archive_size - kEndSize) return std::nullopt;
    return d;
}

std::optional<std::vector<ZipEntry>> read_central_directory(std::string_view directory,
                                                            const ZipDirectory& where) {
    if (directory.size() != where.size) return std::nullopt;
    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    while (at < directory.size()) {
        if (directory.size() - at < kCentralSize) return std::nullopt;
        std::string_view h = directory.substr(at, kCentralSize);
        if (u32(h, 0) != kCentralSignature) return std::nullopt;
        std::size_t name_len = u16(h, 28), extra_len = u16(h, 30), comment_len = u16(h, 32);
        if (directory.size() - at - kCentralSize < name_len + extra_len + comment_len)
            return std::nullopt;
        ZipEntry e;
        std::uint16_t extract_version = u16(h, 6);
        e.flags = u16(h, 8);
        std::uint16_t method = u16(h, 10);
        e.crc = u32(h, 16);
        e.compressed_size = u32(h, 20);
        e.size = u32(h, 24);
        std::uint16_t disk = u16(h, 34);
        e.external_attr = u32(h, 38);
        e.header_offset = u32(h, 42);
        std::string_view name = directory.substr(at + kCentralSize, name_len);
        std::string_view extra = directory.substr(at + kCentralSize + name_len, extra_len);
        if (extract_version > kMaxExtractVersion || disk != 0) return std::nullopt;
        if (e.flags & (kEncrypted | kPatched | kStrongEncryption)) return std::nullopt;
        if (method != 0 && method != 8) return std::nullopt;
        e.method = static_cast<ZipMethod>(method);
        if (e.compressed_size == 0xffffffff || e.size == 0xffffffff ||
            e.header_offset == 0xffffffff)
            return std::nullopt;
        // A stored member is read for as many bytes as it holds.
        if (e.method == ZipMethod::stored && e.compressed_size != e.size) return std::nullopt;
        if (!plain_name(name, e.flags) || !plain_extra(extra)) return std::nullopt;
        e.name = std::string(name);
        entries.push_back(std::move(e));
        at += kCentralSize + name_len + extra_len + comment_len;
    }
    // Each member's data ends before the next member's header (or the
    // directory); two members at one offset overlap.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].header_offset < entries[b].header_offset;
    });
    std::uint64_t end = where.offset;
    for (std::size_t k = order.size(); k-- > 0;) {
        ZipEntry& e = entries[order[k]];
        if (e.header_offset >= end) return std::nullopt;
        e.end_offset = end;
        end = e.header_offset;
    }
    return entries;
}

std::optional<LocalHeader> read_local_header(std::string_view fixed) {
    if (fixed.size() < kLocalHeaderSize || u32(fixed, 0) != kLocalSignature) return std::nullopt;
    return LocalHeader{u16(fixed, 26), u16(fixed, 28), u16(fixed, 6)};
}

std::optional<std::uint64_t> member_data_offset(const ZipEntry& entry, const LocalHeader& header,
                                                std::string_view local_name) {
    if (local_name != entry.name) return std::nullopt;
    // A non-ASCII name reads the same only under the same decoding.
    if (!core::is_ascii(local_name) && (header.flags & kUtf8Name) != (entry.flags & kUtf8Name))
        return std::nullopt;
    std::uint64_t data =
        entry.header_offset + kLocalHeaderSize + header.name_length + header.extra_length;
    if (data + entry.compressed_size > entry.end_offset) return std::nullopt;
    return data;
}

} // namespace rostrel
