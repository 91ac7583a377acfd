/*
 * Pins the wording per code, the fallback to update_required, the precedence of a supplied message
 * and the button condition, with some texts spelled out literally so that rewording the table
 * fails here.
 */
#include "logic.hpp"

#include "check.hpp"

#include <optional>
#include <string>
#include <string_view>

using namespace gorvald;

TEST_CASE("each known code has its own title and text; both update codes share the title") {
    CHECK_EQ(std::string(texts_for("service_retired").title), std::string("Layanan dihentikan"));
    CHECK_EQ(std::string(texts_for("update_required").title), std::string("Perbarui aplikasi"));
    CHECK_EQ(std::string(texts_for("client_invalid").title), std::string("Perbarui aplikasi"));
    // With equal titles, the message is all that tells these two screens apart.
    CHECK(texts_for("client_invalid").message != texts_for("update_required").message);
    CHECK_EQ(std::string(texts_for("service_retired").message),
             std::string("Layanan aplikasi ini sudah dihentikan."));
}

TEST_CASE("unknown codes and codes that are not text fall back to update_required") {
    // "Service_Retired" differs from the known code only in letter case, so it must take the
    // fallback and keep its button.
    for (std::optional<std::string_view> code :
         {std::optional<std::string_view>("paused"), std::optional<std::string_view>(""),
          std::optional<std::string_view>("Service_Retired"), std::optional<std::string_view>()}) {
        CHECK_EQ(texts_for(code).code, kUpdateRequired);
        CHECK(has_update_button(code, true));
    }
}

TEST_CASE("a non-empty message replaces the standard text; anything else does not") {
    CHECK_EQ(std::string(shown_message("client_invalid", "Hubungi kami")),
             std::string("Hubungi kami"));
    // An empty message counts as absent, otherwise the screen would have a blank body.
    CHECK_EQ(shown_message("client_invalid", ""), texts_for("client_invalid").message);
    CHECK_EQ(shown_message("client_invalid", std::nullopt), texts_for("client_invalid").message);
    // Both fallbacks combine here: no message, and a code outside the table.
    CHECK_EQ(shown_message("other", std::nullopt), texts_for("update_required").message);
}

TEST_CASE("the update button needs on_update and never shows for a retired service") {
    CHECK(has_update_button("update_required", true));
    CHECK(!has_update_button("update_required", false));
    // Retirement wins even when an update callback was given.
    CHECK(!has_update_button("service_retired", true));
}
