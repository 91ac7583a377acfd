// sarnow/logic.hpp: the rules of the signed remote configuration, in plain C++.
//
// Texts are UTF-8 byte strings. Texts that came from Python may hold lone
// surrogates (encoded with "surrogatepass"); those are never valid here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarnow {

/// The five parts of a URL (RFC 3986 style split).
struct UrlParts {
    std::string scheme; // lower case; empty when the text has none
    bool has_authority = false;
    std::string authority;
    std::string host; // without user information, port and IPv6 brackets
    std::string path;
    std::string query;
    std::string fragment;
};

/// Splits `text` as a URL. No value when the text cannot be split soundly:
/// invalid UTF-8, white space or control characters anywhere, unbalanced or
/// misplaced brackets in the authority, or a bracketed host that is neither
/// an IPv6 literal nor an IPvFuture one.
std::optional<UrlParts> split_url(std::string_view text);

/// True when `text` names an https address usable as an API base or a
/// service address: scheme https (any case), a non-empty host, no user
/// information and no query. Port, path, fragment and host characters are
/// not checked.
bool valid_api_base(std::string_view text);

/// NFKC normalisation of UTF-8 text (the edge gives Unicode's, through CPython).
using Nfkc = std::string (*)(std::string_view);

/// The address rule of the configuration: `valid_api_base`, and an authority
/// that is not ASCII must not turn into URL delimiters under NFKC: with "@",
/// ":", "#" and "?" taken out, its normal form is the same text or holds none
/// of "/?#@:" (a fullwidth "/" or "@" would name another host once a client
/// normalises the address). `nfkc` is called only for such an authority.
bool address_ok(std::string_view text, Nfkc nfkc);

/// True when `text` is an IPv6 address as written inside brackets (an
/// optional "%zone" suffix included).
bool is_ipv6_literal(std::string_view text);

/// The address of the configuration request of `slug` at `central`: the
/// slug's UTF-8 bytes percent-encoded, "/" kept.
std::string config_request_url(std::string_view central, std::string_view slug);

/// How much of the configuration answer is read.
inline constexpr long max_body = 65536;

/// What `last_error` says after an answer with the error status `status`:
/// nothing for 404 (no configuration published, which is no news), else
/// "HTTP " and the status.
std::optional<std::string> status_error(std::int64_t status);

/// What verification reads of a parsed configuration document.
struct Document {
    std::optional<std::string> app;    // set only when the member is text
    std::optional<std::string> status; // set only when the member is text
    /// True only for a JSON integer (not a boolean, not a number written
    /// with a fraction or exponent) that fits a signed 64-bit integer.
    bool issued_is_integer = false;
    std::int64_t issued_at = 0;
    std::optional<std::string> api_base; // set only when the member is text
    enum class Urls { Absent, Object, Other } urls_kind = Urls::Absent;
    /// The entries of an object `urls` in document order; the value is empty
    /// when it is not text.
    std::vector<std::pair<std::string, std::optional<std::string>>> urls;
    /// `message` is text with at least one character that is not white space.
    bool has_message = false;
};

/// The parts of a verified configuration that the holder answers from.
struct Config {
    bool retired = false;
    std::int64_t issued_at = 0;
    std::string api_base; // active only, as received (trailing "/" kept)
    /// The named addresses as received; no value when the document has none.
    std::optional<std::map<std::string, std::string>> urls;
    bool has_message = false;

    bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRetired = "retired";

/// The address check used for `api_base` and the named addresses.
using AddressCheck = bool (*)(std::string_view);

/// Applies the document rules to `doc` for the application `app_slug`; the
/// configuration when every rule passes.
std::optional<Config> check_document(const Document& doc, std::string_view app_slug,
                                     AddressCheck address_ok = valid_api_base);

/// The effective API base: the active configuration's address without its
/// trailing "/", else `default_base`.
std::string effective_api_base(const Config* config, std::string_view default_base);

/// The configuration in force says that the service is retired.
inline bool is_retired(const Config* config) noexcept {
    return config && config->retired;
}

/// Where the text of the service comes from.
enum class MessageSource { Own, Retired, Empty };
MessageSource message_source(const Config* config) noexcept;

/// The service address named `name` (trailing "/" removed), or no value when
/// the default applies.
std::optional<std::string> named_url(const Config* config, std::string_view name);

/// A configuration issued later than the one in force (anything is newer
/// than nothing).
inline bool is_newer(const Config* current, const Config& incoming) noexcept {
    return !current || incoming.issued_at > current->issued_at;
}

/// A configuration that is put in force even when it cannot be cached: a
/// retirement (a full disk must not keep a retired service running).
inline bool in_force_uncached(const Config& incoming) noexcept {
    return incoming.retired;
}

/// True when putting `after` in force instead of `before` changes the
/// effective API base, the retirement or the named addresses (an absent
/// mapping differs from an empty one).
bool changes_service(const Config* before, const Config& after, std::string_view default_base);

} // namespace sarnow
