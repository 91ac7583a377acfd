// tembrel/logic.hpp: the pure rules of the request signer: header names,
// block codes, the canonical signed text, the request target of a URL and
// the clock re-sync of a block answer.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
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

/// The size of a signing key, in bytes; the build's key has exactly this many.
inline constexpr std::size_t kKeySize = 32;

/// The name of the client classes that get coroutine hooks whatever their
/// module.
inline constexpr std::string_view kAsyncClientName = "AsyncClient";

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

/// The clock re-sync of a "client_invalid" answer that carries the service's
/// clock: the new offset is the service's time minus the local clock (both in
/// whole seconds), taken only when it differs from the current offset by more
/// than kClockSlackSeconds; a difference of exactly that much keeps the
/// offset. No value: the offset stays and the answer is a block.
///
/// Written once for any integer type with exact subtraction and comparison
/// (and a constructor from `long long`): the native tests and the fuzz target
/// run it on C++ integers, the edge on Python integers, because the service's
/// clock may come with any number of digits and the offset has no bound.
template <class Int>
std::optional<Int> resynced_offset(const Int& server_time, const Int& now, const Int& current) {
    const Int offset = server_time - now;
    const Int drift = offset - current;
    const Int most(kClockSlackSeconds);
    const Int least(-kClockSlackSeconds);
    if (drift > most || drift < least) return offset;
    return std::nullopt;
}

} // namespace tembrel
