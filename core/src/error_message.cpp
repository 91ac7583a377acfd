// core/src/error_message.cpp: error messages in UTF-8 on every platform.
#include "core/error_message.hpp"

#include "core/windows.hpp"

namespace core {

#ifdef _WIN32
namespace {

/// `text` in UTF-8 (empty when Windows cannot convert it).
std::string utf8_of(const wchar_t* text, int size) {
    if (size <= 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), bytes, nullptr, nullptr);
    return out;
}

/// The system's message for a Windows error code, in UTF-8 (empty when it
/// has none).
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD size =
        FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    while (size > 0 && (buffer[size - 1] <= L' ' || buffer[size - 1] == L'.'))
        --size;
    std::string text = utf8_of(buffer, static_cast<int>(size));
    LocalFree(buffer);
    return text;
}

} // namespace
#endif

std::string error_message(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() == std::system_category()) {
        std::string text = system_message(static_cast<DWORD>(ec.value()));
        if (!text.empty()) return text;
        // No message from the system: the library's form names the code
        // ("Unknown error") in plain ASCII.
    }
#endif
    return ec.message();
}

} // namespace core
