// Native tests of reading, hashing and writing bundle members.
#include "bundle_io.hpp"

#include "check.hpp"
#include "zip_builder.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>

// Outside the sanitizers (which start threads their own way), the test
// decides how many more threads may start: pthread_create is this file's.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define STARTS_CAN_FAIL
#endif
#else
#define STARTS_CAN_FAIL
#endif
#endif

#ifdef STARTS_CAN_FAIL
#include <dlfcn.h>
#include <pthread.h>

namespace {
/// Threads that may still start; -1 for any number.
std::atomic<int> g_starts_left{-1};
} // namespace

// This definition comes before the C library's when the dynamic linker resolves the name, so
// thread starts made through std::thread pass through the counter.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*start)(void*), void* __restrict arg) noexcept {
    using Start = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT looks for the symbol after this object in the search order, which gives the real
    // function; an ordinary lookup could find this one again and recurse without end.
    static Start real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "pthread_create"));
    int left = g_starts_left.load();
    // A failed exchange reloads left, so two callers cannot both take the last start: with 1 left,
    // one brings it to 0 and the other then sees 0. The value -1 never enters the loop and is not
    // counted down.
    while (left > 0 && !g_starts_left.compare_exchange_weak(left, left - 1)) {
    }
    // std::thread turns this code into a std::system_error, which the test of failed starts
    // catches.
    if (left == 0) return EAGAIN;
    return real(thread, attr, start, arg);
}
#endif

using namespace rostrel;
using ziptest::Member;

namespace {

std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string raw_deflate(const std::string& s) {
    z_stream z{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, the form
    // a ZIP member holds.
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH completes
    // the stream; the string is then cut to the bytes written.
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
    // The CRC and the size describe the content before compression, while the data holds the
    // compressed stream. The size is therefore set on its own and cannot be taken from the data's
    // length.
    Member m{std::move(name), raw_deflate(content), 8, crc_of(content)};
    m.size = static_cast<std::int64_t>(content.size());
    return m;
}

Member stored(std::string name, const std::string& content) {
    return Member{std::move(name), content, 0, crc_of(content)};
}

fs::path scratch(const char* name) {
    return check::scratch_folder("rostrel-io-", name);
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

TEST_CASE("members are read whole and CRC checked, files read whole with their digest") {
    // The content is 5 MiB of varying bytes, so that a block lost, repeated or out of order
    // changes the digest.
    std::string big(5 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    std::string archive =
        ziptest::build({deflated("a.txt", "abc"), stored("b.txt", "abc"), deflated("big", big),
                        deflated("empty", ""), stored("none", "")});
    fs::path dir = scratch("read");
    std::ofstream(dir / "bundle.zip", std::ios::binary) << archive;
    std::ofstream(dir / "big.expected", std::ios::binary) << big;
    Worker w;
    std::error_code ec;
    Digest whole{};
    FileBytes read = w.read_whole(dir / "bundle.zip", archive.size(), whole, ec);
    CHECK(!ec);
    CHECK(read.view() == archive);
    CHECK(whole == w.digest(archive));
    auto index = read_index(read.view());
    CHECK(index.has_value() && index->size() == 5);
    // The deflated and the stored member give the same digest, since it covers the content and not
    // the bytes kept in the archive.
    CHECK_EQ(hex(*w.member_digest(read.view(), (*index)[0])), std::string(kAbc));
    CHECK_EQ(hex(*w.member_digest(read.view(), (*index)[1])), std::string(kAbc));
    CHECK(*w.member_digest(read.view(), (*index)[2]) == w.file_digest(dir / "big.expected", ec));
    CHECK(!ec);
    // A large file is read on a thread of its own while it is hashed.
    FileBytes large = w.read_whole(dir / "big.expected", big.size(), whole, ec);
    CHECK(!ec && large.view() == big && whole == w.digest(big));
    // The two empty members differ in the archive, as the deflated one still carries a short
    // stream, yet both must give the digest of no bytes.
    CHECK(*w.member_digest(read.view(), (*index)[3]) == *w.member_digest(read.view(), (*index)[4]));
    fs::remove_all(dir);
}

TEST_CASE("only a regular file is read, and opening one never waits") {
    fs::path dir = scratch("kinds");
    std::ofstream(dir / "file", std::ios::binary) << "abc";
    fs::create_directory(dir / "folder");
    CHECK_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); // no writer: a plain open would wait
    fs::create_symlink(dir / "file", dir / "link");
    struct Row {
        const char* name;
        std::uint64_t limit;
        std::errc error; // std::errc{} for none
    };
    // The limit is inclusive: the three bytes of "file" pass with limit 3 and are refused with
    // limit 2.
    const Row rows[] = {
        {"file", 3, std::errc{}},
        {"link", 3, std::errc{}}, // a link is followed, as every open does
        {"file", 2, std::errc::file_too_large},
        {"fifo", 3, std::errc::invalid_argument},
        {"folder", 3, std::errc::is_a_directory},
        {"missing", 3, std::errc::no_such_file_or_directory},
    };
    // One worker serves all rows, so each row also shows that the refusals before it left the
    // worker usable.
    Worker w;
    for (const Row& r : rows) {
        std::error_code ec;
        Digest d{};
        FileBytes read = w.read_whole(dir / r.name, r.limit, d, ec);
        // Comparing with an error_condition matches a system error code by its portable meaning,
        // so the rows need not name the platform's own codes.
        if (ec != std::error_condition(r.error))
            check::fail(__FILE__, __LINE__, std::string("read_whole of ") + r.name);
        if (!ec) CHECK(hex(d) == kAbc && read.view() == "abc");
        d = w.file_digest(dir / r.name, ec);
        // file_digest takes no limit, so the row that is too large for read_whole is expected to
        // succeed here.
        std::errc want = r.error == std::errc::file_too_large ? std::errc{} : r.error;
        if (ec != std::error_condition(want))
            check::fail(__FILE__, __LINE__, std::string("file_digest of ") + r.name);
    }
    fs::remove_all(dir);
}

TEST_CASE("a member that is not what the directory says is not plain") {
    Member bad_crc = deflated("a", "abc");
    // One flipped bit in the CRC leaves the stream itself intact, so only the comparison of
    // checksums can refuse this member.
    bad_crc.crc ^= 1;
    Member broken = deflated("b", "abc");
    // The low three bits of the first byte hold the last-block flag and the block type. With all
    // of them set the type is the reserved one, and inflating fails at once.
    broken.data[0] = '\xff';
    Member renamed = deflated("c", "abc");
    // The local header now names "x" while the directory says "c"; the data and the CRC still
    // agree.
    renamed.local_name = "x";
    std::string archive = ziptest::build({bad_crc, broken, renamed, deflated("d", "abc")});
    auto index = read_index(archive);
    CHECK(index.has_value());
    Worker w;
    for (int i = 0; i < 3; ++i)
        CHECK(!w.member_digest(archive, (*index)[i]));
    CHECK(w.member_digest(archive, (*index)[3]).has_value()); // the worker is still sound
}

TEST_CASE("a deflated member is plain only when its stream ends where its sizes say") {
    // zipfile inflates every stream to its end, whatever the sizes say, and
    // judges what it finds: none of these may be read as plain.
    // The directory's size and the CRC of what the stream gives.
    auto sized = [](Member m, std::size_t size, const std::string& content) {
        m.size = static_cast<std::int64_t>(size);
        // The CRC fits the content each row expects, so a reader that checks only the CRC would
        // accept these rows. For "abcdef" with size 3 it is the CRC of "abc", which is what a
        // reader stopping at the size would compute.
        m.crc = crc_of(content);
        return m;
    };
    std::string unended = raw_deflate("abc");
    // The lowest bit of a deflate stream marks its last block. With it cleared the stream still
    // yields "abc", but then calls for another block that is not there.
    unended[0] = static_cast<char>(unended[0] & 0xfe); // its one block is no longer the last
    struct Row {
        const char* what;
        Member member;
    };
    const Row rows[] = {
        {"an empty member with data", sized(Member{"a", "\xff\xff", 8}, 0, "")},
        {"an empty member with a whole stream", sized(deflated("a", "abc"), 0, "")},
        {"data left over after the stream",
         sized(Member{"a", raw_deflate("abc") + "xyz", 8}, 3, "abc")},
        {"more content than its size", sized(deflated("a", "abcdef"), 3, "abc")},
        {"less content than its size", sized(deflated("a", "ab"), 3, "ab")},
        {"a stream without an end", sized(Member{"a", unended, 8}, 3, "abc")},
    };
    Worker w;
    fs::path dir = scratch("unended");
    for (const Row& r : rows) {
        std::string archive = ziptest::build({r.member, deflated("b", "abc")});
        auto index = read_index(archive);
        CHECK(index.has_value());
        if (w.member_digest(archive, (*index)[0]))
            check::fail(__FILE__, __LINE__, std::string("read as plain: ") + r.what);
        std::error_code ec;
        // Writing is tried as well as hashing, because both must refuse the same members.
        if (w.write_member(archive, (*index)[0], dir / "a", ec) != Worker::Written::not_plain)
            check::fail(__FILE__, __LINE__, std::string("written as plain: ") + r.what);
        // The intact second member is read after each refusal, to show that no inflate state is
        // carried over from the refused stream.
        CHECK(w.member_digest(archive, (*index)[1]).has_value());
    }
    fs::remove_all(dir);
}

TEST_CASE("members are written as raw bytes; failures carry the system's error") {
    std::string archive =
        ziptest::build({deflated("a", "line\r\n"), stored("b", std::string(5, '\0'))});
    std::string_view bytes = archive;
    auto index = read_index(bytes);
    fs::path dir = scratch("write");
    // The old content has 24 characters and the new one 6 bytes, so a write that did not truncate
    // would leave a tail behind.
    std::ofstream(dir / "a") << "older and longer content";
    Worker w;
    std::error_code ec;
    CHECK(w.write_member(bytes, (*index)[0], dir / "a", ec) == Worker::Written::ok);
    CHECK_EQ(read_file(dir / "a"), std::string("line\r\n"));
    CHECK(w.write_member(bytes, (*index)[1], dir / "b", ec) == Worker::Written::ok);
    CHECK_EQ(read_file(dir / "b"), std::string(5, '\0'));
    // The parent folder does not exist and is not created by the write, so the system's error has
    // to come through ec.
    CHECK(w.write_member(bytes, (*index)[0], dir / "missing" / "a", ec) == Worker::Written::failed);
    CHECK(ec == std::errc::no_such_file_or_directory);
    w.file_digest(dir / "missing", ec);
    CHECK(ec == std::errc::no_such_file_or_directory);
    fs::remove_all(dir);
}

TEST_CASE("work spread over threads visits every index once") {
    // Each count runs with a size of 0 and of 1 GiB, so both small and large work are tried for
    // every n, including n = 0, where no call may happen.
    for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1} << 30})
        for (std::size_t n : {0u, 1u, 3u, 63u, 5000u}) {
            // The counters are atomic because calls may run on several threads; a plain int could
            // lose an increment and hide an index visited twice.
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
        // With fewer usable cores than calls, a thread for each call is not to be expected, so the
        // case is passed over.
        if (usable_cores() < c.calls) continue;
        std::atomic<std::size_t> started{0}, met{0};
        for_each_parallel(
            c.calls,
            [&](std::size_t, Worker&) {
                started++;
                // The limit keeps the test from hanging when calls run one after another. With two
                // such calls, the first gives up having seen 1 of 2 started and only the second
                // sees both, so met ends at 1 and the check fails.
                auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (started.load() < c.calls && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
                if (started.load() == c.calls) met++;
            },
            c.bytes);
        CHECK_EQ(met.load(), c.calls);
    }
}

TEST_CASE("a call that fails stops the work; the failure reaches the caller") {
    for (std::size_t n : {1u, 5000u}) {
        std::atomic<std::size_t> calls{0};
        bool caught = false;
        try {
            for_each_parallel(
                n,
                [&](std::size_t i, Worker&) {
                    calls++;
                    // The failing index is 0 for one call and 2500 for 5000, so a failure is tried
                    // both in the sole call and in the middle of the work.
                    if (i == n / 2) throw std::bad_alloc();
                },
                std::uint64_t{1} << 30);
        } catch (const std::bad_alloc&) {
            caught = true;
        }
        CHECK(caught);
        // How many calls run before the others notice the failure depends on timing, so only the
        // upper bound is checked.
        CHECK(calls.load() <= n);
    }
}

#ifdef STARTS_CAN_FAIL
TEST_CASE("a thread that cannot be started fails the call; those started are joined") {
    // With 0 the very first start fails; with 2 some threads are already running when a later
    // start fails. Destroying a std::thread that is still joinable ends the program, so reaching
    // the checks shows that none was left so.
    for (int starts : {0, 2}) {
        std::atomic<std::size_t> calls{0};
        std::error_code error;
        g_starts_left = starts;
        try {
            for_each_parallel(
                5000, [&](std::size_t, Worker&) { calls++; }, std::uint64_t{1} << 30);
        } catch (const std::system_error& e) {
            error = e.code();
        }
        // The limit is lifted before the checks, so that later tests can start threads again.
        g_starts_left = -1;
        // With two starts allowed, the failure shows only when a third is asked for, which a
        // machine with few cores may never do.
        if (usable_cores() > 3) CHECK(error == std::errc::resource_unavailable_try_again);
        CHECK(calls.load() <= 5000);
    }
}
#endif

TEST_CASE("libcrypto without SHA-256 fails each use, never gives a digest") {
    // No provider matches these properties, so no SHA-256 can be fetched.
    CHECK_EQ(EVP_set_default_properties(nullptr, "provider=nowhere"), 1);
    // The outcomes are kept in flags and checked only after the properties are put back.
    bool worker_failed = false, parallel_failed = false;
    try {
        // Construction stands inside the try as well, so the error may come from either the
        // constructor or the digest call.
        Worker w;
        w.digest("abc");
    } catch (const CryptoError&) {
        worker_failed = true;
    }
    try {
        for_each_parallel(3, [](std::size_t, Worker& w) { w.digest("abc"); });
    } catch (const CryptoError&) {
        parallel_failed = true;
    }
    // The setting belongs to the default library context, which the whole process shares, so
    // leaving it in place would take SHA-256 from every later test.
    CHECK_EQ(EVP_set_default_properties(nullptr, ""), 1);
    CHECK(worker_failed && parallel_failed);
    // A new worker must succeed again, which shows that the earlier failure was not remembered
    // beyond the setting.
    CHECK_EQ(hex(Worker().digest("abc")), std::string(kAbc));
}
