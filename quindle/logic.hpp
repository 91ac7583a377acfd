// quindle/logic.hpp: notification preferences, quiet hours, the send decision
// and the duplicate history, in plain C++.
//
// Texts are UTF-8 byte strings. The Python edge encodes with "surrogatepass",
// so every Python string (lone surrogates included) has a form here in which
// one code point is one UTF-8 sequence.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quindle {

/// Longest title and body, in code points, that are compared, stored and shown.
inline constexpr std::size_t title_limit = 120;
inline constexpr std::size_t body_limit = 240;
/// A repeat of an accepted notification is suppressed for this many seconds.
inline constexpr double duplicate_window = 30.0;

/// The outcome of a send decision, in order of precedence.
enum class Decision { disabled, quiet, duplicate, send };

/// "disabled", "quiet", "duplicate" or "send".
std::string_view decision_text(Decision d) noexcept;

/// One category of the table: its key and whether it is on while nothing is stored.
struct CategoryDefault {
    std::string key;
    bool on = true;
};
using CategoryTable = std::vector<CategoryDefault>;

/// Quiet hours. `start` and `end` are time texts in a normalized record; a
/// record read for a decision may hold anything there (empty when missing).
struct QuietHours {
    bool enabled = false;
    std::string start = "22:00";
    std::string end = "07:00";
};

/// The preferences record; `categories` follows the order of the table.
struct Preferences {
    bool enabled = true;
    bool sound = true;
    std::vector<std::pair<std::string, bool>> categories;
    QuietHours quiet;
};

/// What a stored record offers, member by member: only values of the right
/// type are present (booleans as booleans, texts as texts).
struct StoredQuiet {
    std::optional<bool> enabled;
    std::optional<std::string> start;
    std::optional<std::string> end;
};
struct StoredPreferences {
    std::optional<bool> enabled;
    std::optional<bool> sound;
    /// The boolean members of a stored `categories` object (absent when the
    /// member is missing or not an object).
    std::optional<std::vector<std::pair<std::string, bool>>> categories;
    std::optional<StoredQuiet> quiet;
};

/// True when `text` is exactly HH:MM with an hour 00-23 and a minute 00-59,
/// in ASCII digits.
bool valid_time(std::string_view text) noexcept;

/// The first `limit` code points of a UTF-8 text (the whole text when shorter).
std::string cut_code_points(std::string_view text, std::size_t limit);

/// A new record with every default of `table`.
Preferences defaults(const CategoryTable& table);

/// The defaults of `table`, overridden member by member by what `stored`
/// offers of the right type; unknown categories and invalid times are dropped.
Preferences normalize(const StoredPreferences& stored, const CategoryTable& table);

/// Whether `key` is switched on in `prefs` (an unknown key is off).
bool category_on(const Preferences& prefs, std::string_view key) noexcept;

/// The current local time of day as HH:MM; asked only when quiet hours apply.
using TimeOfDay = std::function<std::string()>;

/// Whether quiet hours are in force at `now`: they must be enabled with two
/// valid times; equal times mean all day; the start minute belongs to the
/// window and the end minute does not; a window may span midnight.
bool in_quiet_hours(const QuietHours& quiet, const TimeOfDay& now);

/// What one decision reads.
struct DecisionInput {
    bool enabled = true;
    bool category_on = false;
    QuietHours quiet;
    /// The monotonic reading at which the same notification was last
    /// accepted, when the history holds it.
    std::optional<double> last_accepted;
};

/// The first of "disabled", "quiet", "duplicate" (a repeat less than 30
/// seconds after the accepted one), "send" that holds.
Decision decide(const DecisionInput& in, const TimeOfDay& now, double monotonic);

/// The identity of a notification for duplicate suppression.
struct Notice {
    std::string category;
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

/// The notifications accepted within the duplicate window, oldest first.
class History {
  public:
    struct Entry {
        Notice notice;
        double reading;
    };

    /// The reading at which `n` was last accepted, when it is held.
    std::optional<double> reading(const Notice& n) const;
    /// Drops the entries that are `duplicate_window` seconds or more older
    /// than `clock`, then records `n` at `clock` (an entry of the same notice
    /// keeps its place and takes the new reading).
    void record(const Notice& n, double clock);
    const std::vector<Entry>& entries() const noexcept { return m_entries; }

  private:
    std::vector<Entry> m_entries;
};

/// The outcome of offering a notification to a history.
struct Offer {
    Decision decision;
    /// The category and the cut title and body.
    Notice notice;
};

/// Cuts title and body to their limits, decides with `base` (its
/// `last_accepted` is taken from `history`) and records the notice in
/// `history` only when the answer is "send".
Offer offer(History& history, DecisionInput base, std::string category, std::string_view title,
            std::string_view body, const TimeOfDay& now, double monotonic);

/// The environment that locates the notifications data directory.
struct DataDirEnvironment {
    /// FLET_APP_STORAGE_DATA and XDG_DATA_HOME (no value when unset).
    std::optional<std::filesystem::path> app_storage;
    std::optional<std::filesystem::path> xdg_data_home;
    /// The user's home folder; asked only when it is needed.
    std::function<std::filesystem::path()> home;
};

/// A non-empty app storage folder as it is; otherwise the slug inside
/// XDG_DATA_HOME when that is an absolute path, else inside ~/.local/share.
/// An empty or relative XDG_DATA_HOME is ignored: it would move the data
/// with the process's current folder.
std::filesystem::path data_directory(const DataDirEnvironment& env,
                                     const std::filesystem::path& app_slug);

/// The operating system's notification command for `platform` ("darwin", or a
/// name beginning with "linux"), with title and body cut to their limits and
/// passed as separate arguments after an end-of-options marker; no value on
/// any other platform. notify-send's body has every backslash doubled after
/// the cut, since notify-send reads C escapes there.
std::optional<std::vector<std::string>> notification_command(std::string_view platform,
                                                             std::string_view title,
                                                             std::string_view body, bool sound);

} // namespace quindle
