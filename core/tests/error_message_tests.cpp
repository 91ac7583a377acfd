/*
 * Checks the text that core::error_message makes from an error code. A small UTF-8 decoder is
 * tried on known good and bad byte strings, and then judges real messages, which must also be
 * non-empty and free of trailing dots, blanks and line breaks. Outside Windows the text must equal
 * the library's own message. On Windows, French messages are compared letter by letter, since
 * plain English text would not show a wrong conversion.
 */
#include "core/error_message.hpp"

#include "check.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/windows.hpp"

namespace {

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // extra is the number of bytes that follow the lead, least the smallest code point that
        // needs so many; a smaller result is an overlong form. Leads 0xC0, 0xC1, 0xF5 and above,
        // and stray continuation bytes end in the last branch.
        std::size_t extra = 0;
        char32_t least = 0;
        if (lead >= 0xF0 && lead < 0xF5)
            extra = 3, least = 0x10000;
        else if (lead >= 0xE0 && lead < 0xF0)
            extra = 2, least = 0x800;
        else if (lead >= 0xC2 && lead < 0xE0)
            extra = 1, least = 0x80;
        else if (lead >= 0x80)
            return false;
        // i is below size(), so the subtraction cannot wrap. A lone C3 has 1 byte left and needs 1
        // more: 1 <= 1, rejected. This also keeps text[i + k] in range.
        if (text.size() - i <= extra) return false; // cut short
        // The shift leaves the payload bits of the lead: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra
        // bytes.
        char32_t cp = extra == 0 ? lead : lead & (0x7F >> (extra + 1));
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each further byte adds six bits: C3 A8 gives 3 << 6 | 0x28 = 0xE8.
            cp = cp << 6 | (next & 0x3F);
        }
        // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, just past the end;
        // their lead bytes alone do not show it.
        if (cp < least || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

TEST_CASE("the UTF-8 check of these tests tells good text from bad") {
    struct Case {
        const char* text;
        bool good;
    };
    // In the Windows-1252 row E8 looks like the lead of three bytes, but the 's' after it is no
    // continuation byte.
    const Case cases[] = {
        {"Access denied", true},
        {"Acc\xc3\xa8s refus\xc3\xa9", true},
        {"\xd0\x94\xd0\xbe", true},
        {"Acc\xe8s refus\xe9", false}, // Windows-1252
        {"\xc3", false},
        {"\xc0\xaf", false}, // cut short, overlong
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false}, // surrogate, past U+10FFFF
    };
    for (const Case& c : cases)
        CHECK_EQ(is_utf8(c.text), c.good);
}

TEST_CASE("every error message is UTF-8 without a trailing dot or line break") {
    // Both categories are covered, and a code unknown to the system must still give usable text.
    const std::error_code codes[] = {
        {ENOENT, std::generic_category()}, {EACCES, std::generic_category()},
        {2, std::system_category()},       {5, std::system_category()},
        {32, std::system_category()},      {112, std::system_category()},
        {99999, std::system_category()}, // no message of its own
    };
    for (const std::error_code& ec : codes) {
        const std::string text = core::error_message(ec);
        CHECK(is_utf8(text));
        CHECK(!text.empty());
        CHECK(text.back() != '.' && text.back() != '\n' && text.back() != '\r' &&
              text.back() != ' ');
    }
}

#ifndef _WIN32
TEST_CASE("outside Windows the message is the library's") {
    // The two codes come from different categories, so neither may get a wording of its own.
    for (const std::error_code& ec : {std::error_code(ENOENT, std::generic_category()),
                                      std::error_code(EACCES, std::system_category())})
        CHECK_EQ(core::error_message(ec), ec.message());
}
#else
TEST_CASE("Windows messages in the user's language keep their letters") {
    // The Windows build runs this test under Wine with a French locale (see
    // core/CMakeLists.txt): its messages hold letters outside ASCII, which
    // the ANSI code page writes in one byte each. Elsewhere the language is
    // whatever the system has.
    const char* locale = std::getenv("LC_ALL");
    // Under another locale the case returns here and counts as passed, without having compared
    // anything.
    if (!locale || std::string(locale).rfind("fr_", 0) != 0) return;
    // Tells a system that did not take up the French locale from a wrong conversion in the checks
    // below.
    CHECK_EQ(PRIMARYLANGID(GetUserDefaultUILanguage()), LANG_FRENCH);
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {5, "Acc\xc3\xa8s refus\xc3\xa9"}, // ERROR_ACCESS_DENIED
        {2, "Fichier introuvable"},        // ERROR_FILE_NOT_FOUND
    };
    for (const Case& c : cases)
        CHECK_EQ(core::error_message({c.code, std::system_category()}), std::string(c.text));
}
#endif
