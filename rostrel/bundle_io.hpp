// rostrel/bundle_io.hpp: reading, hashing and writing a bundle's files in
// plain C++, spread over threads: archive members inflated and checked with
// zlib, content hashed with SHA-256 from OpenSSL's libcrypto (the libraries
// CPython's own zlib and hashlib modules are built on).
//
// Only plain archives are read here (see zip_index.hpp). Whenever a member is
// not what that form promises (a local header that differs from the central
// directory, data that does not inflate, a CRC that does not match), the
// functions say so instead of reporting an error, and the caller leaves the
// archive to CPython's zipfile, whose errors are the ones reported.
#pragma once

#include "zip_index.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace rostrel {

namespace fs = std::filesystem;

using Digest = std::array<unsigned char, 32>;
/// The digest as 64 lower-case hexadecimal digits.
std::string hex(const Digest& d);

/// The bytes of an archive: held in memory, or read from a file at offsets
/// (several threads at once).
class ArchiveBytes {
  public:
    static ArchiveBytes of_memory(std::string_view bytes);
    /// Opens the file `path`; sets `ec` when it cannot be opened.
    static ArchiveBytes of_file(const fs::path& path, std::error_code& ec);
    ArchiveBytes(ArchiveBytes&&) noexcept;
    ArchiveBytes& operator=(ArchiveBytes&&) noexcept;
    ~ArchiveBytes();

    std::uint64_t size() const noexcept { return m_size; }
    /// `n` bytes at `offset`: a view of the memory, or read into `buffer`. No
    /// value when the archive has fewer bytes there or the read fails.
    std::optional<std::string_view> bytes(std::uint64_t offset, std::size_t n,
                                          std::vector<char>& buffer) const;

  private:
    ArchiveBytes() = default;
    std::string_view m_memory;
    std::uint64_t m_size = 0;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

/// The index of a plain archive; no value when it is not plain.
std::optional<std::vector<ZipEntry>> read_index(const ArchiveBytes& archive);

/// One thread's reusable state: the inflater, the hasher and buffers.
class Worker {
  public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// The SHA-256 of a member's content; no value when the member is not
    /// plain.
    std::optional<Digest> member_digest(const ArchiveBytes& archive, const ZipEntry& entry);

    /// The SHA-256 of all the archive's bytes; no value when they cannot be
    /// read.
    std::optional<Digest> archive_digest(const ArchiveBytes& archive);

    /// The SHA-256 of the file `path`; sets `ec` when it cannot be read.
    Digest file_digest(const fs::path& path, std::error_code& ec);

    enum class Written { ok, not_plain, failed };
    /// Writes a member's content to `dest` as raw bytes (created, or emptied
    /// when it exists; permissions as the process creates files), in one
    /// write unless it is large. `failed` sets `ec` to the system's error.
    Written write_member(const ArchiveBytes& archive, const ZipEntry& entry, const fs::path& dest,
                         std::error_code& ec);

  private:
    struct State;
    /// Inflates (or copies) the member's content, handing each piece to
    /// `sink`; false when the member is not plain.
    bool read_member(const ArchiveBytes& archive, const ZipEntry& entry,
                     const std::function<bool(std::string_view)>& sink);
    std::unique_ptr<State> m;
};

/// Runs `body(i, worker)` for every i below `n` on a few threads (each with
/// its own worker), or on this one when the work is small; returns when all
/// are done. `bytes` is about how much the calls read in all: a few calls
/// over large content get threads of their own too. `body` must not throw.
void for_each_parallel(std::size_t n, const std::function<void(std::size_t, Worker&)>& body,
                       std::uint64_t bytes = 0);

} // namespace rostrel
