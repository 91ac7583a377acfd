// rostrel/bundle_io.cpp: members inflated and hashed, files read and written,
// on several threads.
#include "bundle_io.hpp"

#include "core/last_error.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/windows.hpp"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace rostrel {

using core::detail::last_error;

namespace {

/// Pieces in which large content is read, inflated and written.
constexpr std::size_t kPiece = 1 << 18;

const EVP_MD* sha256() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

} // namespace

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

// ---- archive bytes ------------------------------------------------------------

ArchiveBytes ArchiveBytes::of_memory(std::string_view bytes) {
    ArchiveBytes a;
    a.m_memory = bytes;
    a.m_size = bytes.size();
    return a;
}

ArchiveBytes ArchiveBytes::of_file(const fs::path& path, std::error_code& ec) {
    ArchiveBytes a;
    ec.clear();
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return a;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        ec = last_error();
        CloseHandle(h);
        return a;
    }
    a.m_handle = h;
    a.m_size = static_cast<std::uint64_t>(size.QuadPart);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        ec = last_error();
        if (fd >= 0) ::close(fd);
        return a;
    }
    a.m_fd = fd;
    a.m_size = static_cast<std::uint64_t>(st.st_size);
#endif
    return a;
}

ArchiveBytes::ArchiveBytes(ArchiveBytes&& o) noexcept {
    *this = std::move(o);
}

ArchiveBytes& ArchiveBytes::operator=(ArchiveBytes&& o) noexcept {
    std::swap(m_memory, o.m_memory);
    std::swap(m_size, o.m_size);
#ifdef _WIN32
    std::swap(m_handle, o.m_handle);
#else
    std::swap(m_fd, o.m_fd);
#endif
    return *this;
}

ArchiveBytes::~ArchiveBytes() {
#ifdef _WIN32
    if (m_handle) CloseHandle(m_handle);
#else
    if (m_fd >= 0) ::close(m_fd);
#endif
}

std::optional<std::string_view> ArchiveBytes::bytes(std::uint64_t offset, std::size_t n,
                                                    std::vector<char>& buffer) const {
    if (offset > m_size || n > m_size - offset) return std::nullopt;
#ifdef _WIN32
    if (!m_handle) return m_memory.substr(offset, n);
#else
    if (m_fd < 0) return m_memory.substr(offset, n);
#endif
    if (buffer.size() < n) buffer.resize(n);
    std::size_t done = 0;
    while (done < n) {
#ifdef _WIN32
        OVERLAPPED at{};
        std::uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
        if (!ReadFile(static_cast<HANDLE>(m_handle), buffer.data() + done, want, &got, &at) ||
            got == 0)
            return std::nullopt;
#else
        ssize_t got =
            ::pread(m_fd, buffer.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
#endif
        done += static_cast<std::size_t>(got);
    }
    return std::string_view(buffer.data(), n);
}

std::optional<std::vector<ZipEntry>> read_index(const ArchiveBytes& archive) {
    std::vector<char> buffer;
    std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(archive.size(), kZipTailSize));
    std::optional<std::string_view> tail =
        archive.bytes(archive.size() - tail_size, tail_size, buffer);
    if (!tail) return std::nullopt;
    std::optional<ZipDirectory> where = read_end_record(*tail, archive.size());
    if (!where) return std::nullopt;
    std::optional<std::string_view> directory =
        archive.bytes(where->offset, static_cast<std::size_t>(where->size), buffer);
    if (!directory) return std::nullopt;
    return read_central_directory(*directory, *where);
}

// ---- one worker -----------------------------------------------------------------

struct Worker::State {
    z_stream inflater{};
    bool inflater_ready = false;
    EVP_MD_CTX* hasher = EVP_MD_CTX_new();
    std::vector<char> input, output, file;
};

Worker::Worker() : m(std::make_unique<State>()) {
    m->inflater_ready = inflateInit2(&m->inflater, -MAX_WBITS) == Z_OK;
}

Worker::~Worker() {
    if (m->inflater_ready) inflateEnd(&m->inflater);
    EVP_MD_CTX_free(m->hasher);
}

bool Worker::read_member(const ArchiveBytes& archive, const ZipEntry& entry,
                         const std::function<bool(std::string_view)>& sink) {
    std::optional<std::string_view> fixed =
        archive.bytes(entry.header_offset, kLocalHeaderSize, m->input);
    if (!fixed) return false;
    std::optional<LocalHeader> header = read_local_header(*fixed);
    if (!header) return false;
    std::optional<std::string_view> name =
        archive.bytes(entry.header_offset + kLocalHeaderSize, header->name_length, m->input);
    if (!name) return false;
    std::optional<std::uint64_t> data = member_data_offset(entry, *header, *name);
    if (!data) return false;

    // As zipfile reads it: at most `size` bytes of content, then the CRC.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t produced = 0;
    auto give = [&](const char* p, std::size_t n) {
        crc = static_cast<std::uint32_t>(
            crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
        produced += n;
        return sink(std::string_view(p, n));
    };
    std::uint64_t left = entry.compressed_size, at = *data;
    if (entry.method == ZipMethod::stored) {
        while (left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
            std::optional<std::string_view> piece = archive.bytes(at, n, m->input);
            if (!piece || !give(piece->data(), n)) return false;
            at += n, left -= n;
        }
        return crc == entry.crc;
    }
    if (!m->inflater_ready || inflateReset(&m->inflater) != Z_OK) return false;
    z_stream& z = m->inflater;
    z.next_in = nullptr;
    z.avail_in = 0;
    std::size_t out_size = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kPiece));
    if (m->output.size() < std::max<std::size_t>(out_size, 1)) m->output.resize(out_size + 1);
    bool ended = false;
    while (!ended && produced < entry.size) {
        if (z.avail_in == 0) {
            if (left == 0) break; // the data ends: what came out is the content
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
            std::optional<std::string_view> piece = archive.bytes(at, n, m->input);
            if (!piece) return false;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
            z.avail_in = static_cast<uInt>(n);
            at += n, left -= n;
        }
        std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - produced, out_size));
        z.next_out = reinterpret_cast<Bytef*>(m->output.data());
        z.avail_out = static_cast<uInt>(room);
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ended = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return false;
        }
        std::size_t n = room - z.avail_out;
        if (n && !give(m->output.data(), n)) return false;
        if (rc == Z_BUF_ERROR && n == 0 && z.avail_in != 0) return false;
    }
    return crc == entry.crc;
}

std::optional<Digest> Worker::member_digest(const ArchiveBytes& archive, const ZipEntry& entry) {
    EVP_DigestInit_ex2(m->hasher, sha256(), nullptr);
    bool plain = read_member(archive, entry, [&](std::string_view piece) {
        return EVP_DigestUpdate(m->hasher, piece.data(), piece.size()) == 1;
    });
    if (!plain) return std::nullopt;
    Digest d;
    EVP_DigestFinal_ex(m->hasher, d.data(), nullptr);
    return d;
}

std::optional<Digest> Worker::archive_digest(const ArchiveBytes& archive) {
    EVP_DigestInit_ex2(m->hasher, sha256(), nullptr);
    for (std::uint64_t at = 0; at < archive.size();) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(archive.size() - at, kPiece));
        std::optional<std::string_view> piece = archive.bytes(at, n, m->input);
        if (!piece) return std::nullopt;
        EVP_DigestUpdate(m->hasher, piece->data(), piece->size());
        at += n;
    }
    Digest d;
    EVP_DigestFinal_ex(m->hasher, d.data(), nullptr);
    return d;
}

Digest Worker::file_digest(const fs::path& path, std::error_code& ec) {
    ec.clear();
    Digest d{};
    EVP_DigestInit_ex2(m->hasher, sha256(), nullptr);
    if (m->file.size() < kPiece) m->file.resize(kPiece);
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return d;
    }
    while (true) {
        DWORD got = 0;
        if (!ReadFile(h, m->file.data(), static_cast<DWORD>(m->file.size()), &got, nullptr)) {
            ec = last_error();
            break;
        }
        if (got == 0) break;
        EVP_DigestUpdate(m->hasher, m->file.data(), got);
    }
    CloseHandle(h);
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return d;
    }
    while (true) {
        ssize_t got = ::read(fd, m->file.data(), m->file.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ec = last_error();
            break;
        }
        if (got == 0) break;
        EVP_DigestUpdate(m->hasher, m->file.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
#endif
    EVP_DigestFinal_ex(m->hasher, d.data(), nullptr);
    return d;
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

Worker::Written Worker::write_member(const ArchiveBytes& archive, const ZipEntry& entry,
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

// ---- threads ------------------------------------------------------------------------

void for_each_parallel(std::size_t n, const std::function<void(std::size_t, Worker&)>& body,
                       std::uint64_t bytes) {
    // Small jobs are not worth a thread; large ones use a few cores (the
    // machine runs the application meanwhile).
    constexpr std::size_t kPerThread = 64, kMaxThreads = 8;
    constexpr std::uint64_t kBytesPerThread = 8 << 20;
    std::size_t wanted = std::max<std::size_t>(
        (n + kPerThread - 1) / kPerThread,
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes / kBytesPerThread, kMaxThreads)));
    std::size_t threads = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), kMaxThreads, wanted, n});
    // Calls are taken in batches, smaller when there are few calls per thread
    // so that large ones spread.
    std::size_t batch = std::clamp<std::size_t>(n / (std::max<std::size_t>(threads, 1) * 4), 1, 16);
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        Worker worker;
        while (true) {
            std::size_t from = next.fetch_add(batch);
            if (from >= n) break;
            for (std::size_t i = from; i < std::min(n, from + batch); ++i)
                body(i, worker);
        }
    };
    if (threads <= 1) {
        run();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread& t : pool)
        t.join();
}

} // namespace rostrel
