// tembrel/logic.cpp: the pure rules of the request signer.
#include "logic.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace tembrel {

bool is_block_code(std::string_view code) {
    return std::find(kBlockCodes.begin(), kBlockCodes.end(), code) != kBlockCodes.end();
}

bool is_identity_header(std::string_view name) {
    return std::any_of(kHeaders.begin(), kHeaders.end(), [&](std::string_view h) {
        // The sizes are compared first because this `std::equal` reads `h.size()` characters from
        // `name` and would run past a shorter one.
        return h.size() == name.size() &&
               std::equal(h.begin(), h.end(), name.begin(), [](char a, char b) {
                   return core::ascii_lower(a) == core::ascii_lower(b);
               });
    });
}

std::string canonical_text(std::string_view method_upper, std::string_view target,
                           std::string_view ts, std::string_view nonce,
                           std::string_view body_digest_hex) {
    std::string out;
    out.reserve(method_upper.size() + target.size() + ts.size() + nonce.size() +
                body_digest_hex.size() + 4);
    out.append(method_upper).push_back('\n');
    out.append(target).push_back('\n');
    out.append(ts).push_back('\n');
    out.append(nonce).push_back('\n');
    out.append(body_digest_hex);
    return out;
}

std::string url_target(std::string_view url) {
    const core::UrlParts parts = core::split_url(url);
    std::string target(parts.path.empty() ? std::string_view("/") : parts.path);
    // An empty query adds no "?", so "/a?" gives "/a".
    if (!parts.query.empty()) {
        target.push_back('?');
        target.append(parts.query);
    }
    return target;
}

} // namespace tembrel
