// Native tests of reading, hashing and writing bundle members.
#include "bundle_io.hpp"

#include "check.hpp"
#include "zip_builder.hpp"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace rostrel;
using ziptest::Member;

namespace {

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string raw_deflate(const std::string& s) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, s.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Member deflated(std::string name, const std::string& content) {
    Member m{std::move(name), raw_deflate(content), 8, crc_of(content)};
    m.size = static_cast<std::int64_t>(content.size());
    return m;
}

Member stored(std::string name, const std::string& content) {
    return Member{std::move(name), content, 0, crc_of(content)};
}

fs::path scratch(const char* name) {
    auto dir = fs::temp_directory_path() / (std::string("rostrel-io-") + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// SHA-256 of "abc" (FIPS 180-2).
const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

} // namespace

TEST_CASE("members are read whole, CRC checked, from memory and from a file") {
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    std::string archive =
        ziptest::build({deflated("a.txt", "abc"), stored("b.txt", "abc"), deflated("big", big),
                        deflated("empty", ""), stored("none", "")});
    fs::path dir = scratch("read");
    std::ofstream(dir / "bundle.zip", std::ios::binary) << archive;
    std::error_code ec;
    ArchiveBytes from_file = ArchiveBytes::of_file(dir / "bundle.zip", ec);
    CHECK(!ec);
    ArchiveBytes in_memory = ArchiveBytes::of_memory(archive);
    Worker w;
    for (const ArchiveBytes* bytes : {&in_memory, &from_file}) {
        auto index = read_index(*bytes);
        CHECK(index.has_value() && index->size() == 5);
        CHECK_EQ(hex(*w.member_digest(*bytes, (*index)[0])), std::string(kAbc));
        CHECK_EQ(hex(*w.member_digest(*bytes, (*index)[1])), std::string(kAbc));
        std::ofstream(dir / "big.expected", std::ios::binary) << big;
        CHECK(*w.member_digest(*bytes, (*index)[2]) == w.file_digest(dir / "big.expected", ec));
        CHECK(!ec);
        CHECK(*w.member_digest(*bytes, (*index)[3]) == *w.member_digest(*bytes, (*index)[4]));
    }
    fs::remove_all(dir);
}

TEST_CASE("a member that is not what the directory says is not plain") {
    Member bad_crc = deflated("a", "abc");
    bad_crc.crc ^= 1;
    Member broken = deflated("b", "abc");
    broken.data[0] = '\xff';
    Member renamed = deflated("c", "abc");
    renamed.local_name = "x";
    std::string archive = ziptest::build({bad_crc, broken, renamed, deflated("d", "abc")});
    ArchiveBytes bytes = ArchiveBytes::of_memory(archive);
    auto index = read_index(bytes);
    CHECK(index.has_value());
    Worker w;
    for (int i = 0; i < 3; ++i)
        CHECK(!w.member_digest(bytes, (*index)[i]));
    CHECK(w.member_digest(bytes, (*index)[3]).has_value()); // the worker is still sound
}

TEST_CASE("members are written as raw bytes; failures carry the system's error") {
    std::string archive =
        ziptest::build({deflated("a", "line\r\n"), stored("b", std::string(5, '\0'))});
    ArchiveBytes bytes = ArchiveBytes::of_memory(archive);
    auto index = read_index(bytes);
    fs::path dir = scratch("write");
    std::ofstream(dir / "a") << "older and longer content";
    Worker w;
    std::error_code ec;
    CHECK(w.write_member(bytes, (*index)[0], dir / "a", ec) == Worker::Written::ok);
    CHECK_EQ(read_file(dir / "a"), std::string("line\r\n"));
    CHECK(w.write_member(bytes, (*index)[1], dir / "b", ec) == Worker::Written::ok);
    CHECK_EQ(read_file(dir / "b"), std::string(5, '\0'));
    CHECK(w.write_member(bytes, (*index)[0], dir / "missing" / "a", ec) == Worker::Written::failed);
    CHECK(ec == std::errc::no_such_file_or_directory);
    w.file_digest(dir / "missing", ec);
    CHECK(ec == std::errc::no_such_file_or_directory);
    fs::remove_all(dir);
}

TEST_CASE("work spread over threads visits every index once") {
    for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1} << 30})
        for (std::size_t n : {0u, 1u, 3u, 63u, 5000u}) {
            std::vector<std::atomic<int>> seen(n);
            for_each_parallel(
                n, [&](std::size_t i, Worker&) { seen[i]++; }, bytes);
            for (std::size_t i = 0; i < n; ++i)
                CHECK_EQ(seen[i].load(), 1);
        }
}

TEST_CASE("a few calls over large content run at the same time") {
    // Each call waits (up to a limit) until every call has started: only
    // calls on threads of their own all see that.
    struct Case {
        std::size_t calls;
        std::uint64_t bytes;
    };
    for (Case c : {Case{2, 100 << 20}, Case{3, 50 << 20}, Case{6, 100 << 20}}) {
        if (std::thread::hardware_concurrency() < c.calls) continue;
        std::atomic<std::size_t> started{0}, met{0};
        for_each_parallel(
            c.calls,
            [&](std::size_t, Worker&) {
                started++;
                auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (started.load() < c.calls && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
                if (started.load() == c.calls) met++;
            },
            c.bytes);
        CHECK_EQ(met.load(), c.calls);
    }
}
