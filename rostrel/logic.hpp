// rostrel/logic.hpp: the pure rules of the update engine (no Python).
//
// Version texts, the two version orders, the rules for archive member names
// and version folder names, download size limits, the boot-health decision,
// the trimming choice, the update-check URL and User-Agent, platform words,
// the macOS bundle lookup and the interpreter name test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rostrel {

// ---- versions --------------------------------------------------------------

/// One parsed component: decimal digits without leading zeros ("0" for zero),
/// so components of any size compare by value.
using Component = std::string;
/// A parsed version; empty when the text is unparsable.
using Version = std::vector<Component>;

/// Reads a version text: leading "v"s dropped, cut at the first "+", then at
/// the first "-", split at ".", each piece a base-10 integer with optional
/// ASCII white space around it and single underscores between digits.
Version parse_version(std::string_view text);

/// -1, 0 or 1 comparing two components by value.
int compare_component(const Component& a, const Component& b);

/// `left` strictly newer than `right`, shorter side padded with zeros; false
/// when either side is unparsable.
bool newer(std::string_view left, std::string_view right);

/// The order of installed versions: element by element without padding, a
/// prefix ranks below the longer form (1.2 < 1.2.0). True when a < b.
bool installed_less(const Version& a, const Version& b);

// ---- archive member names and folder names ---------------------------------

/// The top-level marker files of a version folder.
inline constexpr std::string_view kMarkers[] = {".verified", ".booting", ".bad", ".bundle.zip"};
bool is_marker(std::string_view name);

/// The components of a "/"-separated name: empty pieces and "." left out.
std::vector<std::string> components(std::string_view name);
/// The normal form: components joined by "/".
std::string normal_form(std::string_view name);

/// How one archive member may be extracted.
struct MemberVerdict {
    bool safe = false;
    /// The destination below the target, one entry per component (empty for
    /// the target itself).
    std::vector<std::string> parts;
};

/// The extraction rules for one member: not absolute, no "..", no
/// backslash, not empty, a directory entry names something, the first
/// component is no marker, not a symbolic link (`external_attr`), and every
/// component stays below the target. `windows` adds the rules of Windows
/// paths (drive and stream syntax, components whose trailing dots or spaces
/// the system strips, reserved characters, device names such as NUL).
MemberVerdict check_member(std::string_view name, bool is_dir, std::uint32_t external_attr,
                           bool windows);

/// True when two of the `members` (verdicts of safe members, in archive
/// order; `is_dir[i]` tells a directory entry) may stand for one entry on a
/// file system that ignores case: one file written twice, or a file where
/// a folder must stand. ASCII letters match without case; a name outside
/// ASCII, or with a tilde (a short name of Windows), may meet any other.
/// Such members cannot be written side by side.
bool members_meet(const std::vector<MemberVerdict>& members, const std::vector<bool>& is_dir);

/// True when the Unix mode in the high 16 bits of `external_attr` marks a
/// symbolic link.
bool attr_is_symlink(std::uint32_t external_attr);

/// True when `name` is a single plain path component usable as a folder name:
/// not empty, not "." or "..", no separator of either kind, no drive or
/// stream syntax (":"), no NUL; with `windows`, also no trailing dot or space
/// and none of the characters Windows refuses.
bool plain_component(std::string_view name, bool windows);

/// True when building for Windows.
constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// ---- download sizes ---------------------------------------------------------

inline constexpr std::int64_t kSizeLimit = 314572800; // 300 MiB
inline constexpr std::int64_t kSizeMargin = 1048576;  // 1 MiB
inline constexpr std::int64_t kChunk = 65536;

/// True when an announced size (already an integer) is acceptable.
bool size_valid(std::int64_t size);
/// The most bytes a download may deliver for an accepted `expected` size
/// (0 = none announced).
std::int64_t download_cap(std::int64_t expected);

// ---- boot health and trimming -----------------------------------------------

/// What activation does with a newer, verified version folder.
enum class BootStep { MarkBad, Skip, Candidate };
BootStep boot_step(bool booting, bool bad);

/// Index of the highest candidate in the installed order; among equal ones
/// the earliest. No value when the list is empty.
std::optional<std::size_t> choose_highest(const std::vector<Version>& candidates);

/// The entries to remove when trimming: of the folders (listing order) whose
/// names parse, all but the two highest, except the folder `active` that
/// the running process uses.
std::vector<std::string> trim_choice(const std::vector<std::string>& folders,
                                     std::string_view active);

// ---- update check -----------------------------------------------------------

/// The address of the update check: the slug percent-encoded, the query
/// form-encoded (core::percent_encode).
std::string check_url(std::string_view api_base, std::string_view slug, std::string_view platform,
                      std::string_view version, std::string_view runtime);

/// "slug/version rostrel/engine (platform)".
std::string user_agent(std::string_view slug, std::string_view version,
                       std::string_view engine_version, std::string_view platform);

// ---- platform ---------------------------------------------------------------

/// The platform word from FLET_PLATFORM and the system name.
std::string platform_word(std::string_view flet_platform, std::string_view system_name);

// ---- relaunch ---------------------------------------------------------------

/// The macOS application bundle that holds `path` (the path itself or its
/// nearest ancestor whose name has the suffix ".app"), as a "/"-path; no value
/// when none. `path` is absolute and "/"-separated.
std::optional<std::string> find_app_bundle(std::string_view path);

/// True when the executable's file name, lower-cased, begins with "python".
bool is_interpreter_name(std::string_view file_name);

} // namespace rostrel
