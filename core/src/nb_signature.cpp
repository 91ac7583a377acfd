// core/src/nb_signature.cpp: reading the parameters out of nanobind's
// signature text (see nb_signature.hpp for its form).
#include "nb_signature.hpp"

#include <algorithm>
#include <stdexcept>

namespace core::detail {
namespace {

[[noreturn]] void refuse(std::string_view text, const char* why) {
    throw std::invalid_argument("nanobind signature text of an unknown form (" + std::string(why) +
                                "): " + std::string(text));
}

bool is_name(std::string_view s) noexcept {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

/// The index of the bracket that closes the one at `open`; npos when none does.
std::size_t closing_bracket(std::string_view text, std::size_t open) noexcept {
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(' || text[i] == '[') ++depth;
        if (text[i] == ')' || text[i] == ']') --depth;
        if (depth == 0) return i;
    }
    return std::string_view::npos;
}

/// `list` split at its top-level ", " (a comma inside brackets is a type's).
std::vector<std::string_view> split_items(std::string_view list) {
    std::vector<std::string_view> items;
    if (list.empty()) return items;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') --depth;
        if (c == ',' && depth == 0 && list.substr(i, 2) == ", ") {
            items.push_back(list.substr(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    items.push_back(list.substr(start));
    return items;
}

bool all_digits(std::string_view s) noexcept {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<NbParam> parse_nb_signature(std::string_view text, std::size_t defaults) {
    static constexpr std::string_view def = "def ";
    if (!text.starts_with(def)) refuse(text, "no \"def \"");
    const std::size_t open = text.find('(');
    // A function made without a name (`nb::cpp_function(f)`) has none here.
    if (open == std::string_view::npos) refuse(text, "no parameter list");
    const std::size_t close = closing_bracket(text, open);
    if (close == std::string_view::npos) refuse(text, "unclosed parameter list");
    const std::string_view tail = text.substr(close + 1);
    if (!tail.empty() && !tail.starts_with(" -> ")) refuse(text, "text after the parameters");

    std::vector<NbParam> params;
    bool keyword_only = false, slash_seen = false, var_keyword_seen = false;
    std::size_t next_default = 0;
    for (std::string_view item : split_items(text.substr(open + 1, close - open - 1))) {
        if (var_keyword_seen) refuse(text, "a parameter after **");
        if (item == "/") {
            if (slash_seen || keyword_only) refuse(text, "misplaced \"/\"");
            slash_seen = true;
            for (NbParam& p : params)
                p.kind = NbParam::Kind::positional_only;
            continue;
        }
        if (item == "*") {
            if (keyword_only) refuse(text, "a second \"*\"");
            keyword_only = true;
            continue;
        }
        NbParam param;
        if (item.starts_with("**")) {
            param.kind = NbParam::Kind::var_keyword;
            item.remove_prefix(2);
            var_keyword_seen = true;
        } else if (item.starts_with("*")) {
            if (keyword_only) refuse(text, "a second \"*\"");
            param.kind = NbParam::Kind::var_positional;
            item.remove_prefix(1);
            keyword_only = true;
        } else {
            param.kind =
                keyword_only ? NbParam::Kind::keyword_only : NbParam::Kind::positional_or_keyword;
            static constexpr std::string_view marker = " = \\";
            const std::size_t at = item.rfind(marker);
            if (at != std::string_view::npos) {
                std::string_view index = item.substr(at + marker.size());
                if (index.starts_with('=')) index.remove_prefix(1);
                if (!all_digits(index) || std::stoul(std::string(index)) != next_default)
                    refuse(text, "a default that is not the next of the defaults");
                param.default_index = next_default++;
                item = item.substr(0, at);
            } else if (item.find(" = ") != std::string_view::npos) {
                refuse(text, "a default written out");
            }
        }
        const std::size_t colon = item.find(": ");
        const std::string_view name = item.substr(0, colon);
        if (!is_name(name)) refuse(text, "a parameter without a name");
        if (colon != std::string_view::npos && colon + 2 == item.size())
            refuse(text, "a parameter with an empty type");
        param.name = std::string(name);
        if (colon != std::string_view::npos) param.annotation = std::string(item.substr(colon + 2));
        params.push_back(std::move(param));
    }
    if (next_default != defaults) refuse(text, "not as many defaults as the function has");
    return params;
}

std::string_view nb_signature_returns(std::string_view text) {
    static constexpr std::string_view arrow = " -> ";
    const std::size_t close = closing_bracket(text, text.find('('));
    if (close == std::string_view::npos || !text.substr(close + 1).starts_with(arrow)) return {};
    return text.substr(close + 1 + arrow.size());
}

std::string_view awaited_type(std::string_view type) {
    static constexpr std::string_view coroutine = "collections.abc.Coroutine[";
    if (!type.starts_with(coroutine) || !type.ends_with(']')) return {};
    const std::vector<std::string_view> args =
        split_items(type.substr(coroutine.size(), type.size() - coroutine.size() - 1));
    return args.size() == 3 ? args[2] : std::string_view();
}

} // namespace core::detail
