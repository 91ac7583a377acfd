// Archive member names. A name, then a line with flags: the first byte's low
// bit asks for a directory entry, the next four bytes are external_attr.
//  - An accepted name, joined onto a target folder and normalised, stays
//    strictly inside the target (or is the target for a file-less entry it
//    cannot be), and the parts are the plain components of the name.
//  - Under the Windows rules an accepted name has no component that Windows
//    reads as a drive, a stream, a device or an alias of another name, and
//    what Windows accepts POSIX accepts too.
#include "check.hpp"

#include "rostrel/logic.hpp"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Windows' device names, whatever follows the first dot or trailing blanks:
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (and the superscript digits ¹²³), CONIN$,
// CONOUT$.
bool windows_device(const std::string& part) {
    std::string stem = part.substr(0, part.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.'))
        stem.pop_back();
    stem = upper(stem);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
        stem == "CONOUT$")
        return true;
    if (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) {
        const std::string rest = stem.substr(3);
        if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
        if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
    }
    return false;
}

bool windows_plain(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || c == '\\' || c == '/' || c == ':' || c == '<' || c == '>' || c == '"' ||
            c == '|' || c == '?' || c == '*')
            return false;
    }
    if (part.back() == '.' || part.back() == ' ') return false; // stripped: an alias
    return !windows_device(part);
}

void check(const std::string& name, bool is_dir, std::uint32_t attr) {
    const auto posix = rostrel::check_member(name, is_dir, attr, false);
    const auto windows = rostrel::check_member(name, is_dir, attr, true);
    if (windows.safe) FUZZ_CHECK(posix.safe && posix.parts == windows.parts);
    if (!posix.safe) return;

    FUZZ_CHECK(!rostrel::attr_is_symlink(attr));
    FUZZ_CHECK(!is_dir || !posix.parts.empty());
    const fs::path target = "/data/app/versions/1.2.3";
    fs::path joined = target;
    for (const auto& part : posix.parts) {
        FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        FUZZ_CHECK(part.find('/') == std::string::npos && part.find('\0') == std::string::npos);
        joined /= part;
    }
    const fs::path normal = joined.lexically_normal();
    const fs::path inside = normal.lexically_relative(target);
    FUZZ_CHECK(!inside.empty());
    if (!posix.parts.empty()) {
        FUZZ_CHECK(*inside.begin() != ".." && *inside.begin() != ".");
        FUZZ_CHECK(!rostrel::is_marker(posix.parts.front()));
    }
    if (windows.safe)
        for (const auto& part : windows.parts)
            FUZZ_CHECK(windows_plain(part));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string name = fuzz::next_line(in);
    const bool is_dir = in.ConsumeBool();
    const auto attr = in.ConsumeIntegral<std::uint32_t>();
    check(name, is_dir, attr);
    return 0;
}
