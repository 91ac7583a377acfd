// rostrel/tests/zip_builder.hpp: small zip archives built byte by byte for
// the native tests, with every field of a member under the test's control.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ziptest {

struct Member {
    Member(std::string name_, std::string data_ = {}, std::uint16_t method_ = 0,
           std::uint32_t crc_ = 0)
        : name(std::move(name_)), data(std::move(data_)), method(method_), crc(crc_) {}

    std::string name;
    /// The member's data as stored (already compressed for method 8).
    std::string data;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    /// The content's size; by default the size of `data`.
    std::int64_t size = -1;
    std::uint16_t flags = 0;
    std::string extra;
    std::uint32_t external_attr = 0;
    /// The name in the local header, when it differs.
    std::string local_name;
};

struct Options {
    std::string prefix;  // bytes before the archive
    std::string comment; // the archive comment
};

inline void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}

inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

/// The archive of `members`, in this order.
inline std::string build(const std::vector<Member>& members, const Options& o = {}) {
    std::string out = o.prefix, directory;
    for (const Member& m : members) {
        std::uint32_t offset = static_cast<std::uint32_t>(out.size() - o.prefix.size());
        std::uint32_t size = m.size < 0 ? static_cast<std::uint32_t>(m.data.size())
                                        : static_cast<std::uint32_t>(m.size);
        const std::string& local_name = m.local_name.empty() ? m.name : m.local_name;
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, m.flags);
        put16(out, m.method);
        put32(out, 0); // time and date
        put32(out, m.crc);
        put32(out, static_cast<std::uint32_t>(m.data.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(local_name.size()));
        put16(out, 0);
        out += local_name;
        out += m.data;

        put32(directory, 0x02014b50);
        put16(directory, 20);
        put16(directory, 20);
        put16(directory, m.flags);
        put16(directory, m.method);
        put32(directory, 0);
        put32(directory, m.crc);
        put32(directory, static_cast<std::uint32_t>(m.data.size()));
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(m.name.size()));
        put16(directory, static_cast<std::uint32_t>(m.extra.size()));
        put16(directory, 0); // comment
        put16(directory, 0); // disk
        put16(directory, 0); // internal attributes
        put32(directory, m.external_attr);
        put32(directory, offset);
        directory += m.name;
        directory += m.extra;
    }
    std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size() - o.prefix.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, static_cast<std::uint32_t>(o.comment.size()));
    out += o.comment;
    return out;
}

} // namespace ziptest
