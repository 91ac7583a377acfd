// kettrin/logic.hpp: the pure rules of the signed-in API session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kettrin {

/// The access token is renewed when this many seconds or fewer of its
/// lifetime remain.
inline constexpr double kRenewalMargin = 60.0;

/// The header that carries the access token, and the text put before it.
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

/// The status of an answer that refuses the access token.
inline constexpr int kUnauthorizedStatus = 401;

/// Seconds the session's own HTTP client waits (when the caller gives none).
inline constexpr double kClientTimeout = 15.0;

/// Seconds one exchange with the service may take in all (`_EXCHANGE_DEADLINE`
/// of the module): the client's time-out bounds each wait only, which an
/// answer that trickles meets for ever.
inline constexpr double kExchangeDeadline = 3 * kClientTimeout;

/// The single message of a lost session.
inline constexpr std::string_view kAuthLostMessage = "Silakan masuk kembali.";

/// The paths of the sign-in API, appended to the API base.
inline constexpr std::string_view kLoginPath = "/auth/login";
inline constexpr std::string_view kRefreshPath = "/auth/refresh";
inline constexpr std::string_view kLogoutPath = "/auth/logout";

/// True when a token expiring at `expires_at` must be renewed at `now`
/// (both readings of the session's clock).
bool needs_renewal(double expires_at, double now);

/// True for a request path that may be appended to the API base: it must
/// begin with "/", so that the text after the base can never name another
/// host or user information (e.g. "@other.host/x").
bool is_api_path(std::string_view path);

/// True when a header name is "Authorization" in any letter case.
bool is_authorization_header(std::string_view name);

/// Where the access token goes among the caller's headers, read in their
/// order, so that a request carries exactly one Authorization header: the
/// first entry of that name (any letter case) carries the token in its place,
/// later ones are dropped, and without one the header is added at the end.
class BearerPlacement {
  public:
    enum class Entry { keep, bearer, drop };
    /// What becomes of the next entry; `name` has no value for a name that is
    /// neither text nor bytes (never an Authorization header).
    Entry next(std::optional<std::string_view> name) noexcept;
    /// True while no entry carries the token: it goes at the end.
    bool missing() const noexcept { return !m_placed; }

  private:
    bool m_placed = false;
};

} // namespace kettrin
