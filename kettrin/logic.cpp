#include "logic.hpp"

namespace kettrin {

std::string strip_trailing_slashes(std::string_view base) {
    std::size_t end = base.size();
    while (end > 0 && base[end - 1] == '/') --end;
    return std::string(base.substr(0, end));
}

bool needs_renewal(double expires_at, double now) { return expires_at - now <= kRenewalMargin; }

bool is_api_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_authorization_header(std::string_view name) {
    if (name.size() != kAuthorizationHeader.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        char want = kAuthorizationHeader[i];
        if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
        if (c != want) return false;
    }
    return true;
}

} // namespace kettrin
