// rostrel/bundle_io.hpp: reading, hashing and writing a bundle's files in
// plain C++, spread over threads: archive members inflated and checked with
// zlib, content hashed with SHA-256 from OpenSSL's libcrypto (the libraries
// CPython's own zlib and hashlib modules are built on).
//
// An archive is read here only from memory: the caller reads the file whole
// (`Worker::read_whole`), compares the digest of exactly those bytes with the
// signed one, and only then hands them to `read_index` and the member reads.
// Only plain archives are read (see zip_index.hpp). Whenever a member is not
// what that form promises (a local header that differs from the central
// directory, a stream that does not end where the directory's sizes say, a
// CRC that does not match), the functions say so instead of reporting an
// error, and the caller leaves the archive to CPython's zipfile, whose errors
// are the ones reported.
//
// Files that cannot be read or written are reported as error codes; failures
// of the machine itself are C++ exceptions: `std::bad_alloc`,
// `std::system_error` (a thread that cannot be started) and `CryptoError`
// (libcrypto refuses a step).
#pragma once

#include "zip_index.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rostrel {

namespace fs = std::filesystem;

using Digest = std::array<unsigned char, 32>;
/// The digest as 64 lower-case hexadecimal digits.
std::string hex(const Digest& d);

/// libcrypto could not fetch, set up or run SHA-256.
struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The whole content of a file, read once.
class FileBytes {
  public:
    FileBytes() = default;
    std::string_view view() const noexcept { return {m_data.get(), m_size}; }

  private:
    friend class Worker;
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
};

/// The index of the plain archive `archive`; no value when it is not plain.
std::optional<std::vector<ZipEntry>> read_index(std::string_view archive);

/// One thread's reusable state: the inflater, the hasher and buffers.
class Worker {
  public:
    /// Throws CryptoError when libcrypto has no SHA-256, `std::bad_alloc`
    /// when it has no memory for a context.
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// Reads the regular file `path` whole, at most `limit` bytes, and gives
    /// the SHA-256 of exactly the bytes read in `digest`. Opening never
    /// waits (a FIFO has no writer to wait for) and anything but a regular
    /// file is refused: `ec` is set then (EINVAL, EISDIR for a folder), when
    /// the file is longer than `limit` (EFBIG) and when it cannot be read.
    FileBytes read_whole(const fs::path& path, std::uint64_t limit, Digest& digest,
                         std::error_code& ec);

    /// The SHA-256 of `bytes`.
    Digest digest(std::string_view bytes);

    /// The SHA-256 of a member's content; no value when the member is not
    /// plain.
    std::optional<Digest> member_digest(std::string_view archive, const ZipEntry& entry);

    /// The SHA-256 of the regular file `path` (opened as `read_whole` opens
    /// it); sets `ec` when it cannot be read.
    Digest file_digest(const fs::path& path, std::error_code& ec);

    enum class Written { ok, not_plain, failed };
    /// Writes a member's content to `dest` as raw bytes (created, or emptied
    /// when it exists; permissions as the process creates files), in one
    /// write unless it is large. `failed` sets `ec` to the system's error.
    Written write_member(std::string_view archive, const ZipEntry& entry, const fs::path& dest,
                         std::error_code& ec);

  private:
    struct State;
    /// Inflates (or copies) the member's content, handing each piece to
    /// `sink`; false when the member is not plain.
    bool read_member(std::string_view archive, const ZipEntry& entry,
                     const std::function<bool(std::string_view)>& sink);
    void hash_begin();
    void hash_add(const void* data, std::size_t n);
    Digest hash_end();
    std::unique_ptr<State> m;
};

/// Writes `bytes` to the file `path` as raw bytes (created, or emptied when
/// it exists; permissions as the process creates files); sets `ec` to the
/// system's error.
void write_whole(const fs::path& path, std::string_view bytes, std::error_code& ec);

/// The cores this process may run on (its affinity where the system has one).
std::size_t usable_cores();

/// Runs `body(i, worker)` for every i below `n` on a few threads (each with
/// its own worker), or on this one when the work is small or the process may
/// use one core only; returns when all are done. `bytes` is about how much
/// the calls read in all: a few calls over large content get threads of
/// their own too. The first exception of a call, of a worker's set-up or of
/// starting a thread stops the remaining calls; every thread started is
/// joined, then that exception is thrown here.
void for_each_parallel(std::size_t n, const std::function<void(std::size_t, Worker&)>& body,
                       std::uint64_t bytes = 0);

} // namespace rostrel
