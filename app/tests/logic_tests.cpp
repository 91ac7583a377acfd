/*
 * Pins the decision functions of `logic.hpp` by calling them with plain values, so no window, page
 * or network is involved. The cases share no state and can run in any order. They cover the choice
 * of layout, the sorting of sign-in failures and their texts, the theme switch, and which
 * addresses may be shown. `app/web.cpp` relies on that last answer before it puts an address into
 * its web view.
 */
#include "logic.hpp"

#include "check.hpp"

#include <cmath>

using namespace app;

TEST_CASE("the wide layout starts at 900 pixels; no width counts as 1200") {
    CHECK(is_wide(900));
    CHECK(!is_wide(899));
    // The width is not rounded first: 899.99 would become 900 and count as wide.
    CHECK(!is_wide(899.99));
    CHECK(is_wide(1400));
    CHECK(!is_wide(380));
    CHECK(is_wide(std::nullopt));
    // Zero is treated as no width; taken as a real measurement it would fall below 900 and be
    // narrow.
    CHECK(is_wide(0));
    // NaN compares false with every number, so a bare `width >= 900` would answer narrow here.
    CHECK(is_wide(std::nan("")));
}

TEST_CASE("sign-in failures: the first matching rule wins") {
    // Rows fill `facts` by position, so reordering the members of `FailureFacts` can change what a
    // row means and still compile.
    struct Row {
        FailureFacts facts;
        LoginFailure expected;
    };
    // The second row sets every fact and still gives `wrong_credentials`, which proves that rule
    // comes first. The last row sets none and lands on `service`, the fallback.
    const Row rows[] = {
        {{true, false, std::nullopt, false}, LoginFailure::wrong_credentials},
        {{true, true, 429, true}, LoginFailure::wrong_credentials},
        {{false, true, 429, false}, LoginFailure::too_many_attempts},
        {{false, true, 500, false}, LoginFailure::service},
        {{false, true, 426, false}, LoginFailure::service},
        {{false, true, std::nullopt, false}, LoginFailure::service},
        // A status of 429 counts only on an HTTP status error.
        {{false, false, 429, false}, LoginFailure::service},
        {{false, false, std::nullopt, true}, LoginFailure::no_connection},
        {{}, LoginFailure::service},
    };
    for (const Row& row : rows)
        CHECK(classify_login_failure(row.facts) == row.expected);
}

TEST_CASE("every sign-in failure has its own text") {
    CHECK_EQ(login_failure_text(LoginFailure::wrong_credentials),
             "Email atau kata sandi tidak tepat.");
    CHECK_EQ(login_failure_text(LoginFailure::too_many_attempts),
             "Terlalu banyak percobaan. Tunggu sebentar lalu coba lagi.");
    // `kNoConnection` in `app/web.cpp` repeats this sentence as its own literal, so rewording one
    // leaves the other unchanged.
    CHECK_EQ(login_failure_text(LoginFailure::no_connection),
             "Tidak dapat terhubung. Periksa koneksi internet Anda.");
    CHECK_EQ(login_failure_text(LoginFailure::service),
             "Layanan sedang tidak dapat dihubungi. Coba lagi sebentar lagi.");
}

TEST_CASE("the theme switch turns dark pages light and every other page dark") {
    CHECK(next_theme(ThemeMode::dark, false) == ThemeMode::light);
    CHECK(next_theme(ThemeMode::dark, true) == ThemeMode::light);
    CHECK(next_theme(ThemeMode::light, true) == ThemeMode::dark);
    // Only `system` depends on the second argument, whether the system is dark: true means the
    // page is dark now, so it turns light.
    CHECK(next_theme(ThemeMode::system, true) == ThemeMode::light);
    CHECK(next_theme(ThemeMode::system, false) == ThemeMode::dark);
}

TEST_CASE("the account section exists only in narrow windows") {
    // The arguments are whether the window is wide and whether the account section is selected;
    // widening the window with that section open leads back to the first one.
    CHECK(plan_shell(true, true).back_to_first);
    CHECK(!plan_shell(true, true).account_screen);
    CHECK(plan_shell(false, true).account_screen);
    CHECK(!plan_shell(false, true).back_to_first);
    CHECK(!plan_shell(true, false).account_screen);
    CHECK(!plan_shell(false, false).account_screen);
    CHECK(!plan_shell(false, false).back_to_first);
}

TEST_CASE("only https addresses and local ones with a port are shown") {
    // Scheme and host ignore case, the port may be 1 to 65535, and a query may follow it directly.
    for (const char* ok : {
             "https://app.lumaroo.id/app/dashboard",
             "HTTPS://app.lumaroo.id",
             "https://app.lumaroo.id:8443/x?y=1#z",
             "https://user@app.lumaroo.id/",
             "http://127.0.0.1:8443/app/devices",
             "http://localhost:1/",
             "http://LOCALHOST:65535",
             "http://127.0.0.1:8000?next=/x",
         })
        CHECK(is_showable_address(ok));
    for (const char* bad : {
             "",
             "http://app.lumaroo.id/",
             "http://127.0.0.1/",
             "http://127.0.0.1:/",
             "http://127.0.0.1:0/",
             "http://127.0.0.1:65536/",
             "http://127.0.0.1:80x/",
             "http://localhost.evil.example:80/",
             "http://evil.example@127.0.0.1:80/",
             "http://127.0.0.1:80@evil.example/",
             "javascript:alert(1)",
             "file:///etc/passwd",
             "data:text/html,hi",
             "https://",
             "https:///path",
             "https://user@/",
             "https://:443/",
             "//app.lumaroo.id/",
             "app.lumaroo.id",
             "https://app.lumaroo.id/a b",
             "https://app.lumaroo.id/\n",
             " https://app.lumaroo.id/",
             "https://app.lumaroo.id/\x7f",
         })
        CHECK(!is_showable_address(bad));
}
