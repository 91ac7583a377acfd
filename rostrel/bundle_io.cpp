// rostrel/bundle_io.cpp: members inflated and hashed, files read and written,
// on several threads.
#include "bundle_io.hpp"

#include "core/last_error.hpp"
#include "core/regular_file.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "core/windows.hpp"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace rostrel {

using core::detail::last_error;

namespace {

/// Pieces in which large content is read, inflated and written.
constexpr std::size_t kPiece = 1 << 18;

/// Throws CryptoError for the step `what`, with libcrypto's reason when it
/// gave one (its error queue is emptied).
[[noreturn]] void crypto_failure(const char* what) {
    std::string message = what;
    if (unsigned long code = ERR_peek_last_error()) {
        if (const char* reason = ERR_reason_error_string(code)) {
            message += ": ";
            message += reason;
        }
    }
    ERR_clear_error();
    throw CryptoError(message);
}

/// A file opened for reading as `Worker::read_whole` describes: without
/// waiting, and regular files only.
class InFile {
  public:
    InFile(const fs::path& path, std::error_code& ec) {
        // Opened without waiting: a named pipe has no writer to wait for, and
        // only a regular file is read.
#ifdef _WIN32
        m_handle = core::open_regular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      OPEN_EXISTING, ec);
        if (m_handle == INVALID_HANDLE_VALUE) return;
        LARGE_INTEGER size;
        if (!GetFileSizeEx(m_handle, &size))
            ec = last_error();
        else
            m_size = static_cast<std::uint64_t>(size.QuadPart);
#else
        m_fd = core::open_regular(path, O_RDONLY | O_NOCTTY, 0, ec);
        if (m_fd < 0) return;
        struct stat st;
        if (::fstat(m_fd, &st) != 0)
            ec = last_error();
        else
            m_size = static_cast<std::uint64_t>(st.st_size);
#endif
    }
    ~InFile() {
#ifdef _WIN32
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
#else
        if (m_fd >= 0) ::close(m_fd);
#endif
    }
    InFile(const InFile&) = delete;
    InFile& operator=(const InFile&) = delete;

    /// The size when it was opened.
    std::uint64_t size() const { return m_size; }

    /// Reads up to `n` bytes; 0 at the end, -1 with `ec` set on an error.
    std::int64_t read(char* buffer, std::size_t n, std::error_code& ec) {
#ifdef _WIN32
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        if (!ReadFile(m_handle, buffer, want, &got, nullptr)) {
            ec = last_error();
            return -1;
        }
        return got;
#else
        while (true) {
            ssize_t got = ::read(m_fd, buffer, n);
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            ec = last_error();
            return -1;
        }
#endif
    }

  private:
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
    std::uint64_t m_size = 0;
};

} // namespace

std::size_t usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string hex(const Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : d) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<std::vector<ZipEntry>> read_index(std::string_view archive) {
    std::size_t tail = std::min(archive.size(), kZipTailSize);
    std::optional<ZipDirectory> where =
        read_end_record(archive.substr(archive.size() - tail), archive.size());
    if (!where || where->offset > archive.size() || archive.size() - where->offset < where->size)
        return std::nullopt;
    return read_central_directory(archive.substr(where->offset, where->size), *where);
}

// ---- one worker -----------------------------------------------------------------

struct Worker::State {
    z_stream inflater{};
    bool inflater_ready = false;
    EVP_MD* md = nullptr;
    EVP_MD_CTX* hasher = nullptr;
    std::vector<char> output, file;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (inflater_ready) inflateEnd(&inflater);
        EVP_MD_CTX_free(hasher);
        EVP_MD_free(md);
    }
};

Worker::Worker() : m(std::make_unique<State>()) {
    m->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m->md) crypto_failure("SHA-256 is not available");
    m->hasher = EVP_MD_CTX_new();
    if (!m->hasher) throw std::bad_alloc();
    int rc = inflateInit2(&m->inflater, -MAX_WBITS);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Without an inflater every deflated member is left to zipfile.
    m->inflater_ready = rc == Z_OK;
}

Worker::~Worker() = default;

void Worker::hash_begin() {
    if (EVP_DigestInit_ex2(m->hasher, m->md, nullptr) != 1) crypto_failure("SHA-256 cannot start");
}

void Worker::hash_add(const void* data, std::size_t n) {
    if (EVP_DigestUpdate(m->hasher, data, n) != 1) crypto_failure("SHA-256 cannot go on");
}

Digest Worker::hash_end() {
    Digest d{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m->hasher, d.data(), &length) != 1 || length != d.size())
        crypto_failure("SHA-256 cannot end");
    return d;
}

namespace {

/// Files from this size on are read on a thread of their own while they are
/// hashed, where the process has more than one core: filling fresh memory
/// costs about as much as hashing it.
constexpr std::size_t kReadAside = 4 << 20;

/// Reads `in` into `buffer` (`capacity` bytes) on a thread of its own, for a
/// hasher that takes each piece as it arrives (`take`). Stops at the end of
/// the file, when the buffer is full, at an error (kept in `error`), or when
/// `take` throws (which is thrown here once the reading thread has ended).
/// Without a thread the file is read first and then taken whole. Gives the
/// bytes read and whether the end of the file was reached.
template <typename Take>
std::pair<std::size_t, bool> read_aside(InFile& in, char* buffer, std::size_t capacity,
                                        std::error_code& error, Take&& take) {
    std::mutex lock;
    std::condition_variable arrived;
    std::size_t filled = 0;
    bool ended = false, at_end = false;
    std::atomic<bool> stop{false};
    auto fill = [&]() noexcept {
        std::size_t at = 0;
        bool end = false;
        std::error_code e;
        while (!stop.load(std::memory_order_relaxed) && at < capacity) {
            std::int64_t got = in.read(buffer + at, std::min(kPiece, capacity - at), e);
            if (got <= 0) {
                end = got == 0;
                break;
            }
            at += static_cast<std::size_t>(got);
            {
                std::lock_guard<std::mutex> g(lock);
                filled = at;
            }
            arrived.notify_one();
        }
        {
            std::lock_guard<std::mutex> g(lock);
            filled = at;
            ended = true;
            at_end = end;
            error = e;
        }
        arrived.notify_one();
    };
    std::thread filler;
    try {
        filler = std::thread(fill);
    } catch (const std::system_error&) {
        fill();
    }
    struct Join {
        std::thread& t;
        std::atomic<bool>& stop;
        ~Join() {
            if (!t.joinable()) return;
            stop = true;
            t.join();
        }
    } join{filler, stop};
    std::size_t taken = 0;
    while (true) {
        std::size_t upto;
        bool done;
        {
            std::unique_lock<std::mutex> g(lock);
            arrived.wait(g, [&] { return filled > taken || ended; });
            upto = filled;
            done = ended;
        }
        if (upto > taken) take(buffer + taken, upto - taken);
        taken = upto;
        if (done) break;
    }
    return {taken, at_end};
}

} // namespace

FileBytes Worker::read_whole(const fs::path& path, std::uint64_t limit, Digest& digest,
                             std::error_code& ec) {
    ec.clear();
    InFile in(path, ec);
    if (ec) return {};
    if (in.size() > limit) {
        ec = std::make_error_code(std::errc::file_too_large);
        return {};
    }
    // Room for one byte more than the size: a read that fills it tells that
    // the file grew since it was opened.
    FileBytes out;
    std::size_t capacity = static_cast<std::size_t>(in.size()) + 1;
    out.m_data = std::make_unique_for_overwrite<char[]>(capacity);
    hash_begin();
    if (capacity > kReadAside && usable_cores() > 1) {
        auto [read, at_end] =
            read_aside(in, out.m_data.get(), capacity, ec,
                       [&](const char* piece, std::size_t n) { hash_add(piece, n); });
        if (ec) return {};
        out.m_size = read;
        if (at_end) {
            digest = hash_end();
            return out;
        }
    }
    // A small file, or what a file that grew holds beyond its first size.
    while (true) {
        if (out.m_size == capacity) {
            if (capacity > limit) {
                ec = std::make_error_code(std::errc::file_too_large);
                return {};
            }
            std::size_t larger = static_cast<std::size_t>(
                std::min<std::uint64_t>(limit + 1, std::uint64_t{capacity} * 2));
            std::unique_ptr<char[]> moved = std::make_unique_for_overwrite<char[]>(larger);
            std::memcpy(moved.get(), out.m_data.get(), out.m_size);
            out.m_data = std::move(moved);
            capacity = larger;
        }
        char* at = out.m_data.get() + out.m_size;
        std::int64_t got = in.read(at, std::min(kPiece, capacity - out.m_size), ec);
        if (got < 0) return {};
        if (got == 0) break;
        hash_add(at, static_cast<std::size_t>(got));
        out.m_size += static_cast<std::size_t>(got);
    }
    digest = hash_end();
    return out;
}

Digest Worker::digest(std::string_view bytes) {
    hash_begin();
    hash_add(bytes.data(), bytes.size());
    return hash_end();
}

bool Worker::read_member(std::string_view archive, const ZipEntry& entry,
                         const std::function<bool(std::string_view)>& sink) {
    if (entry.header_offset > archive.size() ||
        archive.size() - entry.header_offset < kLocalHeaderSize)
        return false;
    std::optional<LocalHeader> header =
        read_local_header(archive.substr(entry.header_offset, kLocalHeaderSize));
    if (!header) return false;
    std::uint64_t name_at = entry.header_offset + kLocalHeaderSize;
    if (archive.size() - name_at < header->name_length) return false;
    std::optional<std::uint64_t> data =
        member_data_offset(entry, *header, archive.substr(name_at, header->name_length));
    if (!data || *data > archive.size() || archive.size() - *data < entry.compressed_size)
        return false;
    std::string_view input = archive.substr(*data, entry.compressed_size);

    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t produced = 0;
    auto give = [&](const char* p, std::size_t n) {
        crc = static_cast<std::uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
        produced += n;
        return sink(std::string_view(p, n));
    };
    if (entry.method == ZipMethod::stored) {
        // The index holds stored members to as many bytes as their content.
        for (std::size_t at = 0; at < input.size(); at += kPiece) {
            std::string_view piece = input.substr(at, kPiece);
            if (!give(piece.data(), piece.size())) return false;
        }
        return crc == entry.crc;
    }

    // Deflated: plain only when the stream gives exactly the directory's
    // size and ends exactly where the member's data ends. zipfile inflates a
    // stream to its end whatever the sizes say, so anything else (data left
    // over, no end, more content than the size, an empty member with data)
    // is left to it.
    z_stream& z = m->inflater;
    if (!m->inflater_ready || inflateReset(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kPiece)) + 1;
    if (m->output.size() < most) m->output.resize(most);
    while (true) {
        // One byte more than the content still due shows a stream that goes on.
        std::uint64_t due = entry.size - produced;
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(due, kPiece)) + 1;
        z.next_out = reinterpret_cast<Bytef*>(m->output.data());
        z.avail_out = static_cast<uInt>(room);
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        // Z_BUF_ERROR: the data ran out before the stream's end.
        if (rc != Z_OK && rc != Z_STREAM_END) return false;
        std::size_t n = room - z.avail_out;
        if (n > due) return false;
        if (n && !give(m->output.data(), n)) return false;
        if (rc == Z_STREAM_END) break;
    }
    return z.avail_in == 0 && produced == entry.size && crc == entry.crc;
}

std::optional<Digest> Worker::member_digest(std::string_view archive, const ZipEntry& entry) {
    hash_begin();
    bool plain = read_member(archive, entry, [&](std::string_view piece) {
        hash_add(piece.data(), piece.size());
        return true;
    });
    if (!plain) return std::nullopt;
    return hash_end();
}

Digest Worker::file_digest(const fs::path& path, std::error_code& ec) {
    ec.clear();
    InFile in(path, ec);
    if (ec) return {};
    if (m->file.size() < kPiece) m->file.resize(kPiece);
    hash_begin();
    while (true) {
        std::int64_t got = in.read(m->file.data(), m->file.size(), ec);
        if (got < 0) return {};
        if (got == 0) break;
        hash_add(m->file.data(), static_cast<std::size_t>(got));
    }
    return hash_end();
}

namespace {

/// A file opened for writing raw bytes, created or emptied.
class OutFile {
  public:
    explicit OutFile(const fs::path& path) {
#ifdef _WIN32
        m_handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) m_error = last_error();
#else
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0) m_error = last_error();
#endif
    }
    ~OutFile() { close(); }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool write(std::string_view data) {
        while (!m_error && !data.empty()) {
#ifdef _WIN32
            DWORD done = 0;
            DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
            if (!WriteFile(m_handle, data.data(), want, &done, nullptr)) {
                m_error = last_error();
                break;
            }
#else
            ssize_t done = ::write(m_fd, data.data(), data.size());
            if (done < 0 && errno == EINTR) continue;
            if (done < 0) {
                m_error = last_error();
                break;
            }
#endif
            data.remove_prefix(static_cast<std::size_t>(done));
        }
        return !m_error;
    }

    /// Closes the file; the first error met, if any.
    std::error_code close() {
#ifdef _WIN32
        if (m_handle != INVALID_HANDLE_VALUE && !CloseHandle(m_handle) && !m_error)
            m_error = last_error();
        m_handle = INVALID_HANDLE_VALUE;
#else
        if (m_fd >= 0 && ::close(m_fd) != 0 && !m_error) m_error = last_error();
        m_fd = -1;
#endif
        return m_error;
    }

    const std::error_code& error() const { return m_error; }

  private:
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
    std::error_code m_error;
};

} // namespace

Worker::Written Worker::write_member(std::string_view archive, const ZipEntry& entry,
                                     const fs::path& dest, std::error_code& ec) {
    ec.clear();
    OutFile out(dest);
    if (out.error()) {
        ec = out.error();
        return Written::failed;
    }
    // Content up to a piece is gathered and written at once; larger content
    // goes out piece by piece as it is inflated.
    std::vector<char>& gathered = m->file;
    gathered.clear();
    bool plain = read_member(archive, entry, [&](std::string_view piece) {
        if (gathered.size() + piece.size() <= kPiece) {
            gathered.insert(gathered.end(), piece.begin(), piece.end());
            return true;
        }
        bool ok = out.write(std::string_view(gathered.data(), gathered.size())) && out.write(piece);
        gathered.clear();
        return ok;
    });
    if (!out.error() && !gathered.empty())
        out.write(std::string_view(gathered.data(), gathered.size()));
    if (std::error_code closed = out.close()) {
        ec = closed;
        return Written::failed;
    }
    return plain ? Written::ok : Written::not_plain;
}

void write_whole(const fs::path& path, std::string_view bytes, std::error_code& ec) {
    OutFile out(path);
    out.write(bytes);
    ec = out.close();
}

// ---- threads ------------------------------------------------------------------------

void for_each_parallel(std::size_t n, const std::function<void(std::size_t, Worker&)>& body,
                       std::uint64_t bytes) {
    if (n == 0) return;
    // Small jobs are not worth a thread; large ones use a few cores (the
    // machine runs the application meanwhile).
    constexpr std::size_t kPerThread = 64, kMaxThreads = 8;
    constexpr std::uint64_t kBytesPerThread = 8 << 20;
    std::size_t wanted = std::max<std::size_t>(
        (n + kPerThread - 1) / kPerThread,
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes / kBytesPerThread, kMaxThreads)));
    std::size_t threads = std::min<std::size_t>({usable_cores(), kMaxThreads, wanted, n});
    // Calls are taken in batches, smaller when there are few calls per thread
    // so that large ones spread.
    std::size_t batch = std::clamp<std::size_t>(n / (threads * 4), 1, 16);
    std::atomic<std::size_t> next{0};
    // The first failure is kept (the flag tells who keeps it) and stops every
    // thread at its next call; the threads are joined before it is read.
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr e) noexcept {
        if (!failed.exchange(true)) failure = std::move(e);
    };
    auto run = [&]() noexcept {
        try {
            Worker worker;
            while (!failed.load(std::memory_order_relaxed)) {
                std::size_t from = next.fetch_add(batch);
                if (from >= n) break;
                for (std::size_t i = from;
                     i < std::min(n, from + batch) && !failed.load(std::memory_order_relaxed); ++i)
                    body(i, worker);
            }
        } catch (...) {
            fail(std::current_exception());
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(run);
    } catch (...) {
        fail(std::current_exception());
    }
    run(); // at once done after a failed start
    for (std::thread& t : pool)
        t.join();
    if (failure) std::rethrow_exception(failure);
}

} // namespace rostrel
