#include "logic.hpp"

#include <algorithm>

namespace tembrel {

bool is_block_code(std::string_view code) {
    return std::find(kBlockCodes.begin(), kBlockCodes.end(), code) != kBlockCodes.end();
}

bool is_identity_header(std::string_view name) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::any_of(kHeaders.begin(), kHeaders.end(), [&](std::string_view h) {
        return h.size() == name.size() &&
               std::equal(h.begin(), h.end(), name.begin(),
                          [&](char a, char b) { return lower(a) == lower(b); });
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

UrlParts split_url(std::string_view url) {
    // ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
    UrlParts parts;
    std::string_view rest = url;

    std::size_t colon = rest.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && rest[colon] == ':') {
        parts.scheme = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
    }
    if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        parts.authority = rest.substr(0, end);
        parts.has_authority = true;
        rest.remove_prefix(end);
    }
    std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    parts.path = rest.substr(0, path_end);
    rest.remove_prefix(path_end);
    if (!rest.empty() && rest[0] == '?') {
        rest.remove_prefix(1);
        std::size_t end = std::min(rest.find('#'), rest.size());
        parts.query = rest.substr(0, end);
        parts.has_query = true;
        rest.remove_prefix(end);
    }
    if (!rest.empty() && rest[0] == '#') {
        parts.fragment = rest.substr(1);
        parts.has_fragment = true;
    }
    return parts;
}

std::string url_target(std::string_view url) {
    UrlParts parts = split_url(url);
    std::string target(parts.path.empty() ? std::string_view("/") : parts.path);
    if (!parts.query.empty()) {
        target.push_back('?');
        target.append(parts.query);
    }
    return target;
}

} // namespace tembrel
