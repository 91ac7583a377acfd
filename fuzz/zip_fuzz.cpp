// Zip archives as they arrive: the whole input is the archive.
//  - The index of an archive read as plain is sound: every member's header
//    lies before its end, the members follow each other without overlap and
//    end before the central directory, names are ASCII or valid UTF-8 under
//    the UTF-8 flag with no NUL or backslash, members are stored or deflated,
//    and a stored member holds as many bytes as its content.
//  - A member's data, when its local header agrees, ends by that end.
//  - Where members are read (zlib and libcrypto built in), reading never
//    leaves the archive, and a stored member that reads has the directory's
//    CRC over its bytes.
#include "check.hpp"

#include "rostrel/zip_index.hpp"
#ifdef ZIP_FUZZ_READS_MEMBERS
#include "rostrel/bundle_io.hpp"

#include <zlib.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

void check_entry(const rostrel::ZipEntry& e, const rostrel::ZipDirectory& where,
                 std::string_view archive) {
    FUZZ_CHECK(e.header_offset < e.end_offset && e.end_offset <= where.offset);
    FUZZ_CHECK(e.method == rostrel::ZipMethod::stored || e.method == rostrel::ZipMethod::deflated);
    FUZZ_CHECK(e.method != rostrel::ZipMethod::stored || e.compressed_size == e.size);
    FUZZ_CHECK(e.name.find('\0') == std::string::npos && e.name.find('\\') == std::string::npos);
    bool ascii = std::all_of(e.name.begin(), e.name.end(), [](char c) { return (c & 0x80) == 0; });
    FUZZ_CHECK(ascii || ((e.flags & 0x0800) && rostrel::valid_utf8(e.name)));

    if (archive.size() - e.header_offset < rostrel::kLocalHeaderSize) return;
    auto header =
        rostrel::read_local_header(archive.substr(e.header_offset, rostrel::kLocalHeaderSize));
    if (!header) return;
    std::size_t name_at = e.header_offset + rostrel::kLocalHeaderSize;
    if (archive.size() - name_at < header->name_length) return;
    auto data =
        rostrel::member_data_offset(e, *header, archive.substr(name_at, header->name_length));
    if (data) FUZZ_CHECK(*data >= name_at && *data + e.compressed_size <= e.end_offset);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view archive(reinterpret_cast<const char*>(data), size);
    std::size_t tail = std::min(size, rostrel::kZipTailSize);
    auto where = rostrel::read_end_record(archive.substr(size - tail), size);
    if (!where) return 0;
    FUZZ_CHECK(where->offset + where->size + 22 == size);
    auto index =
        rostrel::read_central_directory(archive.substr(where->offset, where->size), *where);
    if (!index) return 0;
    std::vector<const rostrel::ZipEntry*> by_offset;
    for (const rostrel::ZipEntry& e : *index) {
        check_entry(e, *where, archive);
        by_offset.push_back(&e);
    }
    std::sort(by_offset.begin(), by_offset.end(),
              [](auto* a, auto* b) { return a->header_offset < b->header_offset; });
    for (std::size_t i = 1; i < by_offset.size(); ++i)
        FUZZ_CHECK(by_offset[i - 1]->end_offset <= by_offset[i]->header_offset);

#ifdef ZIP_FUZZ_READS_MEMBERS
    auto again = rostrel::read_index(archive);
    FUZZ_CHECK(again && again->size() == index->size());
    static rostrel::Worker worker;
    for (const rostrel::ZipEntry& e : *index) {
        if (!worker.member_digest(archive, e) || e.method != rostrel::ZipMethod::stored) continue;
        std::size_t at = e.header_offset + rostrel::kLocalHeaderSize;
        auto header = rostrel::read_local_header(archive.substr(e.header_offset));
        FUZZ_CHECK(header);
        at += header->name_length + header->extra_length;
        std::string_view content = archive.substr(at, e.size);
        FUZZ_CHECK(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                         static_cast<uInt>(content.size())) == e.crc);
    }
#endif
    return 0;
}
