// gorvald/logic.hpp: the texts, the measures and the button rule of the
// block screens, and the pace of the configuration watcher.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace gorvald {

/// The title and the standard text shown for one control code.
struct CodeTexts {
    std::string_view code;
    std::string_view title;
    std::string_view message;
};

inline constexpr std::string_view kServiceRetired = "service_retired";
inline constexpr std::string_view kUpdateRequired = "update_required";
inline constexpr std::string_view kClientInvalid = "client_invalid";
inline constexpr std::string_view kUpdateButton = "Perbarui sekarang";

/// The measures of a block layer's card, in the framework's logical pixels.
struct CardMeasures {
    int title_size;
    int text_size;
    int spacing; // between the title, the text and the button
    int padding;
    int width;
    int border_radius;
};
inline constexpr CardMeasures kCard{24, 14, 12, 32, 460, 20};

/// Seconds between two refreshes of the configuration.
inline constexpr int kRefreshSeconds = 1800;

/// The known codes, in table order.
const std::array<CodeTexts, 3>& known_codes() noexcept;

/// The texts of `code`; an unknown code (or none, for a code that is not
/// text) gets the texts of "update_required".
const CodeTexts& texts_for(std::optional<std::string_view> code) noexcept;

/// The text a layer shows: `message` when it is non-empty text, else the
/// standard text of the code.
std::string_view shown_message(std::optional<std::string_view> code,
                               std::optional<std::string_view> message) noexcept;

/// Whether the layer gets the update button.
bool has_update_button(std::optional<std::string_view> code, bool on_update_given) noexcept;

} // namespace gorvald
