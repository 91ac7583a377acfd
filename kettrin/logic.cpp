// kettrin/logic.cpp: the pure rules of the signed-in API session.
#include "logic.hpp"

#include "core/text.hpp"

namespace kettrin {

// Decides when a token is renewed, which paths may follow the API base and which header carries
// the token. A token expiring at 1000 is renewed from 940 on. `BearerPlacement` alone keeps state,
// so each request needs a fresh one.
bool needs_renewal(double expires_at, double now) {
    return expires_at - now <= kRenewalMargin;
}

bool is_api_path(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

bool is_authorization_header(std::string_view name) {
    // Equal lengths keep the index below within both texts.
    if (name.size() != kAuthorizationHeader.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (core::ascii_lower(name[i]) != core::ascii_lower(kAuthorizationHeader[i])) return false;
    }
    return true;
}

BearerPlacement::Entry BearerPlacement::next(std::optional<std::string_view> name) noexcept {
    if (!name || !is_authorization_header(*name)) return Entry::keep;
    // "Authorization", "Accept", "authorization" give bearer, keep, drop.
    if (m_placed) return Entry::drop;
    m_placed = true;
    return Entry::bearer;
}

} // namespace kettrin
