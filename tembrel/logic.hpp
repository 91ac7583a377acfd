// tembrel/logic.hpp: the pure rules of the request signer: header names,
// block codes, the canonical signed text and the request target of a URL.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tembrel {

/// The identity headers, in the order in which they are produced.
inline constexpr std::array<std::string_view, 6> kHeaders = {
    "X-App-Slug", "X-App-Version", "X-App-Platform", "X-App-Ts", "X-App-Nonce", "X-App-Sig"};

/// The block codes an HTTP 426 answer may carry.
inline constexpr std::array<std::string_view, 3> kBlockCodes = {"update_required", "client_invalid",
                                                                "service_retired"};

inline constexpr std::string_view kDefaultBlockCode = "update_required";
inline constexpr std::string_view kClockCode = "client_invalid";

/// The status of a block answer.
inline constexpr int kBlockStatus = 426;

/// A clock difference of more than this many seconds re-syncs the offset.
inline constexpr long long kClockSlackSeconds = 120;

bool is_block_code(std::string_view code);

/// True when `name` is one of `kHeaders`, compared as HTTP header names are
/// (ASCII letters in any case).
bool is_identity_header(std::string_view name);

/// The signed text: method (already upper-cased), target, time stamp, nonce
/// and body digest, joined by single line feeds.
std::string canonical_text(std::string_view method_upper, std::string_view target,
                           std::string_view ts, std::string_view nonce,
                           std::string_view body_digest_hex);

/// The request target of a whole URL: the path ("/" when empty) and, when the
/// query is not empty, "?" and the query, both as written.
std::string url_target(std::string_view url);

} // namespace tembrel
