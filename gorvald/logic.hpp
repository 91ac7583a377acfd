// gorvald/logic.hpp: the texts and the button rule of the block screens.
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
