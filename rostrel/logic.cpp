// rostrel/logic.cpp: the pure rules of the update engine.
#include "logic.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

namespace rostrel {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One piece of a version: white space around it, digits with single
// underscores between two digits, leading zeros allowed.
std::optional<Component> parse_piece(std::string_view piece) {
    std::size_t b = 0, e = piece.size();
    while (b < e && is_space(piece[b]))
        ++b;
    while (e > b && is_space(piece[e - 1]))
        --e;
    piece = piece.substr(b, e - b);
    // A digit at both ends also keeps the neighbour reads below in range: an underscore can then
    // be neither the first nor the last character. "1_000" passes, "1__0" and "_1" do not.
    if (piece.empty() || !is_digit(piece.front()) || !is_digit(piece.back())) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (is_digit(c)) {
            digits.push_back(c);
        } else if (c == '_') {
            if (!is_digit(piece[i - 1]) || !is_digit(piece[i + 1])) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Leading zeros go because compare_component ranks by length first: "007" becomes "7", and a
    // run of zeros alone becomes "0".
    std::size_t nz = digits.find_first_not_of('0');
    return nz == std::string::npos ? Component("0") : digits.substr(nz);
}

} // namespace

// Drops all leading "v" letters and everything from the first "+" or "-", then splits at the dots:
// "v1.2.3-rc1+b5" gives 1, 2, 3. A pre-release therefore equals its release. One bad piece
// ("1..2", "1.x", an empty text) makes the whole result empty, which callers take as "not a
// version".
Version parse_version(std::string_view text) {
    std::size_t start = text.find_first_not_of('v');
    text = start == std::string_view::npos ? std::string_view() : text.substr(start);
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos)
        text = text.substr(0, plus);
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos)
        text = text.substr(0, dash);
    Version out;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = text.find('.', pos);
        std::string_view piece =
            text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        std::optional<Component> c = parse_piece(piece);
        if (!c) return {};
        out.push_back(std::move(*c));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return out;
}

// Compares numbers of any size without converting them: with no leading zeros the longer text is
// the larger number ("10" over "9"), and texts of equal length sort like their values.
int compare_component(const Component& a, const Component& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The shorter version is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer.
// If either side does not parse, the answer is false in both directions; false does not mean
// "older or equal".
bool newer(std::string_view left, std::string_view right) {
    Version l = parse_version(left), r = parse_version(right);
    if (l.empty() || r.empty()) return false;
    std::size_t n = std::max(l.size(), r.size());
    static const Component zero = "0";
    for (std::size_t i = 0; i < n; ++i) {
        const Component& a = i < l.size() ? l[i] : zero;
        const Component& b = i < r.size() ? r[i] : zero;
        int c = compare_component(a, b);
        if (c != 0) return c > 0;
    }
    return false;
}

// Unlike newer, this does not pad: 1.2 sorts before 1.2.0. Versions tie only when all their
// components are the same.
bool installed_less(const Version& a, const Version& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const Component& x, const Component& y) { return compare_component(x, y) < 0; });
}

bool is_marker(std::string_view name) {
    return std::find(std::begin(kMarkers), std::end(kMarkers), name) != std::end(kMarkers);
}

// Empty pieces and "." are dropped, while ".." is kept so that check_member can refuse it:
// "a//./b/" gives a, b.
std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        std::size_t end = slash == std::string_view::npos ? name.size() : slash;
        std::string_view piece = name.substr(pos, end - pos);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

std::string normal_form(std::string_view name) {
    std::string out;
    for (const std::string& c : components(name)) {
        if (!out.empty()) out.push_back('/');
        out += c;
    }
    return out;
}

// The upper 16 bits of a ZIP entry's external attributes hold the Unix mode when the archive was
// made on such a system; the mask isolates the file type, and 0120000 is a symbolic link.
bool attr_is_symlink(std::uint32_t external_attr) {
    return ((external_attr >> 16) & 0170000u) == 0120000u;
}

namespace {

// A device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, also
// with an extension or trailing spaces before it, in any letter case): Windows
// opens the device instead of a file inside the target.
bool windows_device_name(std::string_view c) {
    std::string_view stem = c.substr(0, c.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string u;
    for (char ch : stem)
        u.push_back(core::ascii_upper(ch));
    if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$")
        return true;
    // The length test comes before the substr below and lets a bare "COM" through as an ordinary
    // name. "COM10" is ordinary too, as its rest is two characters and none of the superscripts.
    if (u.size() < 4 || (u.compare(0, 3, "COM") != 0 && u.compare(0, 3, "LPT") != 0)) return false;
    std::string_view digit = std::string_view(u).substr(3);
    // "1" to "9", or the superscripts one, two and three (UTF-8) that Windows
    // also accepts.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xc2\xb9" ||
           digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// A component that Windows would read as something other than a plain name
// below the target: drive or stream syntax, reserved characters, device
// names, or trailing dots and spaces that the system strips (so "..." or
// ".. " would alias "..").
bool windows_unsafe_component(std::string_view c) {
    for (char ch : c) {
        // Without the cast, UTF-8 bytes above 127 would be negative where char is signed and would
        // count as control characters.
        unsigned char u = static_cast<unsigned char>(ch);
        if (u < 32 || ch == ':' || ch == '<' || ch == '>' || ch == '"' || ch == '|' || ch == '?' ||
            ch == '*')
            return true;
    }
    if (windows_device_name(c)) return true;
    return !c.empty() && (c.back() == '.' || c.back() == ' ');
}

} // namespace

// Each refusal returns the verdict as it was constructed; safe and parts are filled in only after
// all checks have passed. Backslashes are refused on every platform, the Windows name rules apply
// only when `windows` is set.
MemberVerdict check_member(std::string_view name, bool is_dir, std::uint32_t external_attr,
                           bool windows) {
    MemberVerdict v;
    if (!name.empty() && name.front() == '/') return v;
    std::vector<std::string> parts = components(name);
    for (const std::string& c : parts)
        if (c == "..") return v;
    if (name.find('\\') != std::string_view::npos) return v;
    if (name.empty()) return v;
    if (is_dir && parts.empty()) return v;
    // Only the first component is compared: a marker's name is reserved at the top of the folder,
    // and the same name deeper down is an ordinary file.
    if (!parts.empty() && is_marker(parts.front())) return v;
    if (attr_is_symlink(external_attr)) return v;
    // The destination must stay below the target.
    for (const std::string& c : parts) {
        if (c.find('\0') != std::string::npos) return v;
        if (windows && windows_unsafe_component(c)) return v;
    }
    v.safe = true;
    v.parts = std::move(parts);
    return v;
}

namespace {

/// The first `count` components joined, in ASCII lower case.
std::string folded_key(const std::vector<std::string>& parts, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) key.push_back('/');
        for (char c : parts[i])
            key.push_back(core::ascii_lower(c));
    }
    return key;
}

} // namespace

// Tells whether two members could claim one path: the same file twice, or a file where another
// member needs a folder, such as "A" beside "a/x". Repeated folders are fine. Both vectors must
// have the same length and order.
bool members_meet(const std::vector<MemberVerdict>& members, const std::vector<bool>& is_dir) {
    std::unordered_set<std::string> folders, files;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::vector<std::string>& parts = members[i].parts;
        // Outside ASCII, case-blind file systems fold by rules of their own
        // (Unicode case, composed and decomposed forms); a name with a tilde
        // may be the short form Windows gives another ("LONGNA~1.TXT"). Such
        // a name may meet any other.
        for (const std::string& part : parts)
            if (!core::is_ascii(part) || part.find('~') != std::string::npos) return true;
        // A file "a/b/c" adds the folders "a" and "a/b"; a folder entry of that name adds "a/b/c"
        // as well.
        for (std::size_t n = 1; n < parts.size() + (is_dir[i] ? 1 : 0); ++n)
            folders.insert(folded_key(parts, n));
        if (!is_dir[i] && !files.insert(folded_key(parts, parts.size())).second) return true;
    }
    // Runs after all members are collected, because a file may be listed before or after the
    // member that needs its name as a folder.
    for (const std::string& f : files)
        if (folders.count(f)) return true;
    return false;
}

bool plain_component(std::string_view name, bool windows) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char ch : name)
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '\0') return false;
    if (windows && windows_unsafe_component(name)) return false;
    return true;
}

bool size_valid(std::int64_t size) {
    return size >= 0 && size <= kSizeLimit;
}

// An expected size of 0 stands for "not announced" and gets the full limit. The caller passes a
// size already checked by size_valid; near the limit, min keeps the margin from lifting the cap
// above it.
std::int64_t download_cap(std::int64_t expected) {
    if (expected == 0) return kSizeLimit;
    return std::min(kSizeLimit, expected + kSizeMargin);
}

// The booting marker wins: a folder that is both booting and bad still gives MarkBad.
BootStep boot_step(bool booting, bool bad) {
    if (booting) return BootStep::MarkBad;
    if (bad) return BootStep::Skip;
    return BootStep::Candidate;
}

// Returns an index into `candidates`, or no value for an empty list. The strict comparison keeps
// the first of equal versions.
std::optional<std::size_t> choose_highest(const std::vector<Version>& candidates) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (!best || installed_less(candidates[*best], candidates[i])) best = i;
    return best;
}

// Lists the folders to remove: all but the two highest versions and the active one. With 1.0, 1.1,
// 1.2 and 1.3 and 1.0 active, only 1.1 is listed. Names that do not parse as versions are never
// listed.
std::vector<std::string> trim_choice(const std::vector<std::string>& folders,
                                     std::string_view active) {
    std::vector<std::pair<Version, std::string>> ranked;
    for (const std::string& f : folders) {
        Version v = parse_version(f);
        if (!v.empty()) ranked.emplace_back(std::move(v), f);
    }
    // The swapped arguments sort the highest first; folders of equal versions ("1.0" and "v1.0")
    // keep their input order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return installed_less(b.first, a.first); });
    std::vector<std::string> out;
    for (std::size_t i = 2; i < ranked.size(); ++i)
        if (ranked[i].second != active) out.push_back(ranked[i].second);
    return out;
}

std::string check_url(std::string_view api_base, std::string_view slug, std::string_view platform,
                      std::string_view version, std::string_view runtime) {
    std::string url(api_base);
    url += "/api/apps/";
    url += core::percent_encode(slug);
    url += "/update/?platform=";
    url += core::percent_encode(platform, {}, true);
    url += "&version=";
    url += core::percent_encode(version, {}, true);
    url += "&runtime=";
    url += core::percent_encode(runtime, {}, true);
    return url;
}

std::string user_agent(std::string_view slug, std::string_view version,
                       std::string_view engine_version, std::string_view platform) {
    std::string ua(slug);
    ua += "/";
    ua += version;
    ua += " rostrel/";
    ua += engine_version;
    ua += " (";
    ua += platform;
    ua += ")";
    return ua;
}

// Only "android" and "ios" are taken from the first argument; otherwise the system name decides,
// and any name but Darwin or Windows counts as "linux".
std::string platform_word(std::string_view flet_platform, std::string_view system_name) {
    std::string f;
    for (char c : flet_platform)
        f.push_back(core::ascii_lower(c));
    if (f == "android" || f == "ios") return f;
    std::string s;
    for (char c : system_name)
        s.push_back(core::ascii_lower(c));
    if (s == "darwin") return "macos";
    if (s == "windows") return "windows";
    return "linux";
}

// Walks from the path up through its parents and returns the innermost bundle:
// "/Applications/Foo.app/Contents/MacOS/foo" gives "/Applications/Foo.app". It works on the text
// alone and does not look at the disk.
std::optional<std::string> find_app_bundle(std::string_view path) {
    std::string p(path);
    while (!p.empty()) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        std::size_t slash = p.rfind('/');
        std::string_view name = slash == std::string::npos ? std::string_view(p)
                                                           : std::string_view(p).substr(slash + 1);
        // The suffix runs from the last "." of the name, counted only when that
        // "." is neither its first nor its last character.
        std::size_t dot = name.rfind('.');
        if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size() &&
            name.substr(dot) == ".app")
            return p;
        // The root is its own parent here, so without the "/" test the loop would never end.
        if (slash == std::string::npos || p == "/") break;
        p = slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    return std::nullopt;
}

// A prefix test in any letter case: "Python3" and "pythonw.exe" both match. For names shorter than
// six characters substr returns what there is, and the comparison fails.
bool is_interpreter_name(std::string_view file_name) {
    std::string l;
    for (char c : file_name.substr(0, 6))
        l.push_back(core::ascii_lower(c));
    return l == "python";
}

} // namespace rostrel
