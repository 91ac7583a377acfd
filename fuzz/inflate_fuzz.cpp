// The member reader against a model of what CPython's zipfile reads. The
// input is one member: a flags byte, the declared size (2 bytes, little
// endian), a CRC (4 bytes) and then the member's data as stored.
//   flags bit 0: deflated (else stored)
//   flags bit 1: the size is the length of what the data inflates to, plus
//                the size field read as a signed delta (else the field itself)
//   flags bit 2: the CRC is that of what zipfile would check (else the field)
//   flags bit 3: another member follows (so the data ends at its header)
// The model is built on zlib as zipfile's `read()` uses it: the whole data
// inflated in one go to the stream's end or the data's (an error of the
// inflater raises), what follows the stream ignored, the content cut to the
// declared size and its CRC compared.
//  - Whatever the reader reads as plain, zipfile reads without an error and
//    to the same content.
//  - A member the reader must take itself: stored with its CRC, or a deflate
//    stream that ends exactly at the data's end with the declared size and
//    CRC.
#include "check.hpp"

#include "rostrel/bundle_io.hpp"
#include "rostrel/tests/zip_builder.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

struct ZipfileRead {
    bool raises = false;
    /// The whole output of the inflater, before the cut to the size.
    std::string inflated;
    /// The stream ended exactly where the data ends.
    bool ends_at_end = false;
};

constexpr std::size_t kMostOutput = 16 << 20;

ZipfileRead zipfile_read(std::string_view data, bool deflated) {
    ZipfileRead r;
    if (!deflated) {
        r.inflated = std::string(data);
        return r;
    }
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc;
    char out[1 << 16];
    do {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_SYNC_FLUSH);
        r.inflated.append(out, sizeof out - z.avail_out);
    } while ((rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out == 0 &&
             r.inflated.size() < kMostOutput);
    r.raises = rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END;
    r.ends_at_end = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return r;
}

std::uint32_t crc_of(std::string_view s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

rostrel::Digest sha256(std::string_view s) {
    rostrel::Digest d{};
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

std::uint32_t le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* in, std::size_t size) {
    if (size < 7) return 0;
    const std::uint8_t flags = in[0];
    const bool deflated = flags & 1;
    std::string_view data(reinterpret_cast<const char*>(in) + 7, size - 7);
    ZipfileRead model = zipfile_read(data, deflated);
    if (model.inflated.size() >= kMostOutput) return 0;

    std::int64_t declared = le(in + 1, 2);
    if (flags & 2)
        declared = static_cast<std::int64_t>(model.inflated.size()) +
                   static_cast<std::int16_t>(static_cast<std::uint16_t>(declared));
    if (declared < 0) return 0;
    const std::size_t cut = std::min<std::size_t>(model.inflated.size(), declared);
    const std::string_view content = std::string_view(model.inflated).substr(0, cut);
    const std::uint32_t crc = (flags & 4) ? crc_of(content) : le(in + 3, 4);

    ziptest::Member m{"m", std::string(data), static_cast<std::uint16_t>(deflated ? 8 : 0), crc};
    m.size = declared;
    std::vector<ziptest::Member> members{m};
    if (flags & 8) members.emplace_back("z", "abc", 0, crc_of("abc"));
    const std::string archive = ziptest::build(members);
    auto index = rostrel::read_index(archive);
    if (!index) return 0; // a stored member whose size differs from its data's
    static rostrel::Worker worker;
    const std::optional<rostrel::Digest> read = worker.member_digest(archive, (*index)[0]);

    const bool zipfile_ok = !model.raises && crc_of(content) == crc;
    if (read) {
        FUZZ_CHECK(zipfile_ok);
        FUZZ_CHECK(*read == sha256(content));
    }
    const bool whole = !deflated || (model.ends_at_end && model.inflated.size() == cut &&
                                     static_cast<std::int64_t>(cut) == declared);
    if (zipfile_ok && whole) FUZZ_CHECK(read.has_value());
    return 0;
}
