// gorvald/logic.cpp: texts per control code.
#include "logic.hpp"

namespace gorvald {

const std::array<CodeTexts, 3>& known_codes() noexcept {
    // Static storage keeps the table alive for the whole run, so the references and views handed
    // out by the functions below never dangle.
    static constexpr std::array<CodeTexts, 3> codes{{
        {kServiceRetired, "Layanan dihentikan", "Layanan aplikasi ini sudah dihentikan."},
        {kUpdateRequired, "Perbarui aplikasi",
         "Versi aplikasi ini sudah tidak dapat digunakan. Pasang versi terbaru untuk melanjutkan."},
        {kClientInvalid, "Perbarui aplikasi",
         "Aplikasi ini belum dapat digunakan. Perbarui atau pasang ulang aplikasinya."},
    }};
    return codes;
}

const CodeTexts& texts_for(std::optional<std::string_view> code) noexcept {
    const auto& codes = known_codes();
    if (code)
        for (const auto& c : codes)
            if (c.code == *code) return c;
    // Picks the update_required row by position, so reordering the table would silently change the
    // fallback.
    return codes[1];
}

std::string_view shown_message(std::optional<std::string_view> code,
                               std::optional<std::string_view> message) noexcept {
    // The result borrows the caller's text, which must outlive it.
    if (message && !message->empty()) return *message;
    return texts_for(code).message;
}

bool has_update_button(std::optional<std::string_view> code, bool on_update_given) noexcept {
    // A missing code keeps the button, since only an exact service_retired match withholds it.
    return on_update_given && !(code && *code == kServiceRetired);
}

} // namespace gorvald
