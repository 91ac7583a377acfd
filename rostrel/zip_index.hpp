// rostrel/zip_index.hpp: the index of a plain zip archive (its end record,
// central directory and local headers) read in plain C++, so that members can
// be read without Python.
//
// "Plain" is the form every bundle has: one disk, no archive comment, no data
// before the archive, no ZIP64 records, members stored or deflated, neither
// encrypted nor patched, names that every decoding reads the same way (ASCII,
// or valid UTF-8 under the UTF-8 flag) without NUL or backslash, no extra
// field that changes a name or a size, and no two members' data overlapping.
// For such an archive the index and every member's content are what CPython's
// zipfile reads. Anything else gives no value, and the caller leaves the whole
// archive to zipfile, which reads it or reports exactly what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rostrel {

/// How compressed member data is stored.
enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

/// One member of the central directory.
struct ZipEntry {
    /// The name as stored: ASCII, or UTF-8 when the UTF-8 flag is set.
    std::string name;
    ZipMethod method = ZipMethod::stored;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint32_t external_attr = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
    /// Where the next member (or the central directory) begins: the member's
    /// data must end there or before.
    std::uint64_t end_offset = 0;

    bool is_dir() const { return !name.empty() && name.back() == '/'; }
};

/// The bytes of the archive's end that `read_end_record` needs.
inline constexpr std::size_t kZipTailSize = 22 + 20;

/// Where the central directory lies.
struct ZipDirectory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

/// The end record of an archive of `archive_size` bytes whose last
/// min(archive_size, kZipTailSize) bytes are `tail`; no value when the
/// archive is not plain.
std::optional<ZipDirectory> read_end_record(std::string_view tail, std::uint64_t archive_size);

/// The members of the central directory `directory` (the bytes `where`
/// names), in its order; no value when the archive is not plain.
std::optional<std::vector<ZipEntry>> read_central_directory(std::string_view directory,
                                                            const ZipDirectory& where);

/// The fixed part of a local file header.
inline constexpr std::size_t kLocalHeaderSize = 30;

/// The fixed part of a member's local header, read from the
/// `kLocalHeaderSize` bytes at its header offset; the name (`name_length`
/// bytes) and the extra field follow it.
struct LocalHeader {
    std::uint16_t name_length = 0;
    std::uint16_t extra_length = 0;
    std::uint16_t flags = 0;
};
/// No value when `fixed` is no local header.
std::optional<LocalHeader> read_local_header(std::string_view fixed);
/// The data offset of `entry` when its local header `header` names it the
/// same way (`local_name`) and its data ends before the next member.
std::optional<std::uint64_t> member_data_offset(const ZipEntry& entry, const LocalHeader& header,
                                                std::string_view local_name);

/// True when `text` is valid UTF-8 as CPython's strict decoder reads it (no
/// overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

} // namespace rostrel
