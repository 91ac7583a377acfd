// app/logic.hpp: the application shell's rules in plain C++: the window
// width rule, the sign-in failure texts, the theme switch, the shell layout
// and which addresses may be shown.
#pragma once

#include <optional>
#include <string_view>

namespace app {

/// Window width in pixels from which the wide layout is used.
inline constexpr int kWide = 900;
/// The width assumed when the page reports none (or 0).
inline constexpr double kDefaultWidth = 1200;
/// How long sign-out waits for each of the web view's data clearings (the
/// client may never answer).
inline constexpr double kWebDataClearSeconds = 2;

/// Whether a window of `width` pixels gets the wide layout; a missing or
/// zero width counts as `kDefaultWidth`, and `kWide` itself is wide.
bool is_wide(std::optional<double> width);

/// What a failed sign-in turned out to be, most specific first.
enum class LoginFailure {
    wrong_credentials, ///< the service refused the e-mail and password
    too_many_attempts, ///< HTTP 429
    no_connection,     ///< no answer: connection, time-out, name resolution
    service,           ///< any other status and every other error
};

/// The facts about an exception that decide its sign-in failure.
struct FailureFacts {
    bool auth_lost = false;
    bool status_error = false;
    std::optional<long> status;
    bool request_error = false;
};

LoginFailure classify_login_failure(const FailureFacts& facts);

/// The Indonesian text shown under the login form for `failure`.
std::string_view login_failure_text(LoginFailure failure);

enum class ThemeMode { system, light, dark };

/// The mode a theme switch turns the page into: a dark page (dark, or system
/// on a dark platform) becomes light, every other page dark.
ThemeMode next_theme(ThemeMode current, bool platform_dark);

/// What one build of the navigation shell shows.
struct ShellPlan {
    /// The account section is selected in a wide window: the selection goes
    /// back to the first section, which is loaded.
    bool back_to_first = false;
    /// The content is the account screen (else a web panel).
    bool account_screen = false;
};

ShellPlan plan_shell(bool wide, bool account_selected);

/// Whether `url` may be opened in the web view or the browser: an https
/// address with a host, or an http address of this machine ("127.0.0.1" or
/// "localhost") with an explicit port, as the local demo service uses.
/// Addresses with spaces or control characters are refused.
bool is_showable_address(std::string_view url);

} // namespace app
