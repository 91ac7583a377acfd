// app/logic.cpp: the application shell's rules.
#include "logic.hpp"

#include "core/text.hpp"

#include <cmath>
#include <string>

namespace app {

bool is_wide(std::optional<double> width) {
    double w = width.value_or(0);
    // A missing width arrives here as 0. NaN needs its own test because it compares false with
    // everything and would otherwise count as narrow; both become 1200, which is wide.
    if (w == 0 || std::isnan(w)) w = kDefaultWidth;
    return w >= kWide;
}

// The order decides when several facts hold: a refused sign-in wins over any status. A status
// error with 503, or with no readable status, falls through to service.
LoginFailure classify_login_failure(const FailureFacts& facts) {
    if (facts.auth_lost) return LoginFailure::wrong_credentials;
    if (facts.status_error && facts.status == 429) return LoginFailure::too_many_attempts;
    if (facts.request_error) return LoginFailure::no_connection;
    return LoginFailure::service;
}

std::string_view login_failure_text(LoginFailure failure) {
    switch (failure) {
    case LoginFailure::wrong_credentials:
        return "Email atau kata sandi tidak tepat.";
    case LoginFailure::too_many_attempts:
        return "Terlalu banyak percobaan. Tunggu sebentar lalu coba lagi.";
    case LoginFailure::no_connection:
        return "Tidak dapat terhubung. Periksa koneksi internet Anda.";
    case LoginFailure::service:
        break;
    }
    return "Layanan sedang tidak dapat dihubungi. Coba lagi sebentar lagi.";
}

ThemeMode next_theme(ThemeMode current, bool platform_dark) {
    const bool dark = current == ThemeMode::dark || (current == ThemeMode::system && platform_dark);
    return dark ? ThemeMode::light : ThemeMode::dark;
}

ShellPlan plan_shell(bool wide, bool account_selected) {
    ShellPlan plan;
    // A wide window with the account selected gives back_to_first only; a narrow one gives
    // account_screen only. The two are never both true.
    plan.back_to_first = wide && account_selected;
    plan.account_screen = account_selected && !plan.back_to_first;
    return plan;
}

namespace {

/// Whether `port` is a decimal port number 1..65535.
bool is_port(std::string_view port) {
    // Five digits cap the value at 99999, so the sum below cannot overflow a long. Leading zeros
    // are accepted: "00080" counts as 80.
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

} // namespace

bool is_showable_address(std::string_view url) {
    for (char c : url) {
        // Where char is signed, bytes from 0x80 up would be negative and be refused as control
        // characters; the cast prevents that.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string scheme = core::ascii_lower(url.substr(0, sep));
    const std::string_view rest = url.substr(sep + 3);
    // With none of these delimiters present, the whole rest is the authority.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (scheme == "https") {
        // The host is what follows any user information.
        const auto at = authority.rfind('@');
        const std::string_view host_port =
            at == std::string_view::npos ? authority : authority.substr(at + 1);
        return !host_port.empty() && host_port[0] != ':';
    }
    if (scheme != "http") return false;
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host = core::ascii_lower(authority.substr(0, colon));
    return (host == "127.0.0.1" || host == "localhost") && is_port(authority.substr(colon + 1));
}

} // namespace app
