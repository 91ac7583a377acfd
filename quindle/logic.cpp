// quindle/logic.cpp: the pure rules of the notification gate.
#include "logic.hpp"

#include <algorithm>

namespace quindle {
namespace {

bool ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/// Whether quiet hours are switched on with two usable times.
bool quiet_configured(const QuietHours& q) noexcept {
    // One unusable time switches quiet hours off as a whole, so notices are not held back by a
    // half-filled range.
    return q.enabled && valid_time(q.start) && valid_time(q.end);
}

} // namespace

std::string_view decision_text(Decision d) noexcept {
    switch (d) {
    case Decision::disabled:
        return "disabled";
    case Decision::quiet:
        return "quiet";
    case Decision::duplicate:
        return "duplicate";
    case Decision::send:
        return "send";
    }
    // Reached only for a value outside the enumerators; such a value is reported as not sent.
    return "disabled";
}

// Checks the exact HH:MM shape, which in_quiet_hours relies on to compare times as text. "23:59"
// passes; "9:05" fails on its length and "24:00" on its hour. For the minutes the tens digit is
// enough, since any units digit is valid after 0 to 5.
bool valid_time(std::string_view t) noexcept {
    if (t.size() != 5 || t[2] != ':') return false;
    if (!ascii_digit(t[0]) || !ascii_digit(t[1]) || !ascii_digit(t[3]) || !ascii_digit(t[4]))
        return false;
    const int hour = (t[0] - '0') * 10 + (t[1] - '0');
    return hour <= 23 && t[3] <= '5';
}

// Cuts before the first code point beyond the limit, so a multi-byte character is never split.
// With limit 2, "aéb" has starts at bytes 0, 1 and 3; the third start finds the count full and the
// first three bytes are returned.
std::string cut_code_points(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A code point starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

// Takes keys and switches in table order; the other members keep the initial values of
// Preferences.
Preferences defaults(const CategoryTable& table) {
    Preferences p;
    p.categories.reserve(table.size());
    for (const auto& c : table)
        p.categories.emplace_back(c.key, c.on);
    return p;
}

Preferences normalize(const StoredPreferences& stored, const CategoryTable& table) {
    Preferences p = defaults(table);
    if (stored.enabled) p.enabled = *stored.enabled;
    if (stored.sound) p.sound = *stored.sound;
    if (stored.categories) {
        // Walks the table's categories, not the stored ones, so stored keys the table lacks are
        // dropped and new ones keep their default. If a key is stored twice, the first entry
        // counts.
        for (auto& [key, on] : p.categories) {
            auto hit = std::find_if(stored.categories->begin(), stored.categories->end(),
                                    [&](const auto& s) { return s.first == key; });
            if (hit != stored.categories->end()) on = hit->second;
        }
    }
    if (stored.quiet) {
        const StoredQuiet& q = *stored.quiet;
        if (q.enabled) p.quiet.enabled = *q.enabled;
        // Each time is checked by itself: a bad start leaves the default start in place while a
        // good end is still taken.
        if (q.start && valid_time(*q.start)) p.quiet.start = *q.start;
        if (q.end && valid_time(*q.end)) p.quiet.end = *q.end;
    }
    return p;
}

bool category_on(const Preferences& prefs, std::string_view key) noexcept {
    for (const auto& [k, on] : prefs.categories)
        if (k == key) return on;
    // An unknown category counts as switched off.
    return false;
}

bool in_quiet_hours(const QuietHours& q, const TimeOfDay& now) {
    if (!quiet_configured(q)) return false;
    // Equal times mean the whole day, which is settled before the clock is read.
    if (q.start == q.end) return true;
    // Time texts have fixed width and zero padding, so text order is time order.
    const std::string current = now();
    if (q.start < q.end) return q.start <= current && current < q.end;
    // Here the range crosses midnight. From 22:00 to 06:00, 23:30 passes the first test and 05:59
    // the second, while 06:00 is already outside, because the end is exclusive.
    return current >= q.start || current < q.end;
}

Decision decide(const DecisionInput& in, const TimeOfDay& now, double monotonic) {
    if (!in.enabled || !in.category_on) return Decision::disabled;
    if (in_quiet_hours(in.quiet, now)) return Decision::quiet;
    // An age equal to the window no longer counts as a duplicate; History::record drops entries at
    // the same boundary.
    if (in.last_accepted && monotonic - *in.last_accepted < duplicate_window)
        return Decision::duplicate;
    return Decision::send;
}

std::optional<double> History::reading(const Notice& n) const {
    for (const auto& e : m_entries)
        if (e.notice == n) return e.reading;
    return std::nullopt;
}

void History::record(const Notice& n, double clock) {
    // Removes expired entries first, so the list does not grow with old notices. The negated
    // comparison also removes an entry whose age is NaN, which a plain >= would keep.
    std::erase_if(m_entries,
                  [clock](const Entry& e) { return !(clock - e.reading < duplicate_window); });
    for (auto& e : m_entries) {
        if (e.notice == n) {
            e.reading = clock;
            return;
        }
    }
    m_entries.push_back({n, clock});
}

Offer offer(History& history, DecisionInput base, std::string category, std::string_view title,
            std::string_view body, const TimeOfDay& now, double monotonic) {
    // The texts are cut before the lookup, so two notices that differ only beyond the limits count
    // as the same one.
    Offer o{Decision::disabled, Notice{std::move(category), cut_code_points(title, title_limit),
                                       cut_code_points(body, body_limit)}};
    base.last_accepted = history.reading(o.notice);
    o.decision = decide(base, now, monotonic);
    // Just an accepted notice is recorded. A refused duplicate does not renew the reading, so
    // repeated attempts cannot prolong the window.
    if (o.decision == Decision::send) history.record(o.notice, monotonic);
    return o;
}

std::filesystem::path data_directory(const DataDirEnvironment& env,
                                     const std::filesystem::path& app_slug) {
    // This directory is returned as it stands, without app_slug; the other two choices get it
    // appended.
    if (env.app_storage && !env.app_storage->empty()) return *env.app_storage;
    std::filesystem::path base;
    // A relative or empty value is ignored, and home() is called only when this fallback is
    // needed.
    if (env.xdg_data_home && env.xdg_data_home->is_absolute())
        base = *env.xdg_data_home;
    else
        base = env.home() / ".local" / "share";
    return base / app_slug;
}

std::optional<std::vector<std::string>> notification_command(std::string_view platform,
                                                             std::string_view title,
                                                             std::string_view body, bool sound) {
    std::string t = cut_code_points(title, title_limit);
    std::string b = cut_code_points(body, body_limit);
    if (platform == "darwin") {
        // The texts reach the script only through argv, never as script text,
        // and "--" keeps a leading dash from being read as an option.
        std::string line = "display notification (item 2 of argv) with title (item 1 of argv)";
        if (sound) line += " sound name \"Glass\"";
        return std::vector<std::string>{"osascript",     "-e",        "on run argv", "-e",
                                        std::move(line), "-e",        "end run",     "--",
                                        std::move(t),    std::move(b)};
    }
    if (platform.starts_with("linux")) {
        // notify-send reads C escapes in the body (not in the title): "\n" would
        // become a line break and "\0" would end the text. Each backslash
        // doubled reaches the daemon as the one backslash that was sent.
        std::string escaped;
        escaped.reserve(b.size());
        // Doubling follows the cut to body_limit, so added backslashes neither use up the limit
        // nor get separated from their partner. A body of C:\new is passed on as C:\\new.
        for (const char c : b) {
            escaped += c;
            if (c == '\\') escaped += c;
        }
        b = std::move(escaped);
        // The hint is phrased as suppression, so its value is the opposite of sound. Here too "--"
        // keeps a title with a leading dash from being read as an option.
        return std::vector<std::string>{"notify-send",
                                        std::string("--hint=boolean:suppress-sound:") +
                                            (sound ? "false" : "true"),
                                        "--", std::move(t), std::move(b)};
    }
    return std::nullopt;
}

} // namespace quindle
