// Native tests of the zip index reader: what counts as a plain archive, and
// the members it reads.
#include "zip_index.hpp"

#include "check.hpp"
#include "zip_builder.hpp"

#include <functional>
#include <string>
#include <vector>

using namespace rostrel;
using ziptest::Member;

namespace {

// Reads an archive in the order the index reader needs: the end record from the tail, then the
// directory at the place this record names. The full size is passed along with the tail, because
// the tail alone does not tell where it lies in the archive.
std::optional<std::vector<ZipEntry>> index_of(const std::string& archive) {
    std::string_view all(archive);
    // An archive shorter than the tail size is its own tail; without the minimum the subtraction
    // below would wrap around.
    std::size_t tail = std::min(all.size(), kZipTailSize);
    std::optional<ZipDirectory> where = read_end_record(all.substr(all.size() - tail), all.size());
    // The range is checked first because a substring silently stops at the end of the text, and
    // one that starts beyond it throws.
    if (!where || where->offset + where->size > all.size()) return std::nullopt;
    return read_central_directory(all.substr(where->offset, where->size), *where);
}

// A folder and a ten-byte stored file, the base that the cases below alter. The checksum is an
// arbitrary number, so these archives suit reading the index but not a checked read of the
// content.
std::vector<Member> two_members() {
    Member dir{"app/"};
    Member file{"app/main.py", "VALUE = 1\n"};
    file.crc = 0x1234;
    // The upper 16 bits hold the Unix mode.
    file.external_attr = 0644u << 16;
    return {dir, file};
}

} // namespace

TEST_CASE("a plain archive gives its members in directory order") {
    std::string archive = ziptest::build(two_members());
    auto index = index_of(archive);
    CHECK(index.has_value());
    CHECK_EQ(index->size(), std::size_t(2));
    const ZipEntry& dir = (*index)[0];
    const ZipEntry& file = (*index)[1];
    CHECK(dir.is_dir() && !file.is_dir());
    CHECK_EQ(file.name, std::string("app/main.py"));
    CHECK_EQ(file.crc, std::uint32_t(0x1234));
    CHECK_EQ(file.size, std::uint64_t(10));
    CHECK_EQ(file.external_attr, 0644u << 16);
    CHECK(file.method == ZipMethod::stored);
    // Each member's data ends where the next header (or the directory) begins.
    CHECK_EQ(dir.end_offset, file.header_offset);
    CHECK(file.end_offset > file.header_offset);

    std::string_view all(archive);
    auto header = read_local_header(all.substr(file.header_offset, kLocalHeaderSize));
    CHECK(header.has_value());
    // The name "app/main.py" has 11 bytes. The folder's header and name take 30 + 4 = 34 bytes, so
    // the file's header starts at 34 and its data at 34 + 30 + 11 = 75.
    std::string_view local_name = all.substr(file.header_offset + kLocalHeaderSize, 11);
    auto data = member_data_offset(file, *header, local_name);
    CHECK(data.has_value());
    CHECK_EQ(all.substr(*data, 10), std::string_view("VALUE = 1\n"));
    // The name has the right length but another last letter: a local header that disagrees with
    // the directory gives no offset.
    CHECK(!member_data_offset(file, *header, "app/main.pz"));
}

TEST_CASE("archives of any other form are not plain") {
    struct Case {
        const char* what;
        std::function<std::string()> archive;
    };
    // Wraps a change to the second member into a function that builds the archive only when
    // called. The change is captured by copy because the function outlives this call.
    auto with = [](std::function<void(Member&)> change) {
        return [change] {
            std::vector<Member> m = two_members();
            change(m[1]);
            return ziptest::build(m);
        };
    };
    std::vector<Case> cases = {
        {"an archive comment",
         [] {
             return ziptest::build(two_members(), {"", "hi"});
         }},
        {"data before the archive",
         [] {
             return ziptest::build(two_members(), {"MZ", ""});
         }},
        {"an encrypted member", with([](Member& m) { m.flags |= 0x0001; })},
        {"another compression method", with([](Member& m) { m.method = 12; })},
        {"a stored member of another size", with([](Member& m) { m.size = 99; })},
        {"a non-ASCII name without the UTF-8 flag",
         with([](Member& m) { m.name = "caf\xc3\xa9"; })},
        {"a UTF-8 flagged name that is not UTF-8",
         with([](Member& m) { m.name = "caf\xe9", m.flags |= 0x0800; })},
        {"a NUL in a name", with([](Member& m) { m.name = std::string("a\0b", 3); })},
        {"a backslash in a name", with([](Member& m) { m.name = "app\\main.py"; })},
        {"a ZIP64 extra field",
         with([](Member& m) { m.extra = std::string("\x01\x00\x00\x00", 4); })},
        {"a Unicode path extra field",
         with([](Member& m) { m.extra = std::string("\x75\x70\x00\x00", 4); })},
        {"a broken extra field",
         with([](Member& m) { m.extra = std::string("\x55\x54\x09\x00", 4); })},
        {"a truncated directory",
         [] {
             // The end record without a comment is 22 bytes. Cutting at 30 from the end and
             // putting the last 22 back removes the directory's last 8 bytes, while the record
             // still states the full size.
             std::string a = ziptest::build(two_members());
             return a.substr(0, a.size() - 30) + a.substr(a.size() - 22);
         }},
        {"not an archive", [] { return std::string("plain text, not a zip archive at all"); }},
    };
    for (const Case& c : cases) {
        bool plain = index_of(c.archive()).has_value();
        // The failure carries the case's description, since the line number is the same for all of
        // them.
        if (plain) check::fail(__FILE__, __LINE__, std::string("read as plain: ") + c.what);
    }
    // A UTF-8 name under the UTF-8 flag is plain.
    CHECK(index_of(with([](Member& m) { m.name = "caf\xc3\xa9", m.flags |= 0x0800; })()));
}

TEST_CASE("members whose data overlap are not plain") {
    std::vector<Member> m = two_members();
    // The search runs from the back, so it finds the directory entry of the last member.
    std::string archive = ziptest::build(m);
    // The second directory entry points at the first member's header.
    std::size_t second = archive.rfind(std::string("\x50\x4b\x01\x02", 4));
    // The local header's offset is the four bytes at 42 in a directory entry. Zero is where the
    // first member starts, so both entries now claim the same bytes.
    archive[second + 42] = archive[second + 43] = archive[second + 44] = archive[second + 45] = 0;
    CHECK(!index_of(archive));
}

TEST_CASE("UTF-8 is read as CPython's strict decoder reads it") {
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused texts cover a sequence cut short, overlong forms of a slash in two, three and
    // four bytes, a surrogate, a value above U+10FFFF and a continuation byte with no start.
    const Case cases[] = {
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
        {"\xf0\x80\x80\xaf", false},
    };
    for (const Case& c : cases)
        CHECK_EQ(valid_utf8(c.text), c.valid);
}
