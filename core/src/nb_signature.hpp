// core/src/nb_signature.hpp: the parameters of a nanobind function, read from
// the text nanobind renders of them (private to core).
//
// nanobind 3.1 offers `inspect` nothing to read (no `__signature__`, no
// `__text_signature__`); its one description of a function's parameters is
// the `__nb_signature__` property it keeps for its stub generator, whose text
// is internal and may change with any nanobind release. This is the only
// place that reads that text, and it reads it strictly: any text that is not
// of the form below is refused with an error that names it, never guessed at.
//
//     def name(a: int, b: object | None = \0, /, *args, c: str = \=1, **kwargs) -> str
//
// The name is empty for a function made without one. Parameters are
// separated by ", " (commas inside brackets belong to a type);
// `self` of a method has no type; "/" ends the positional-only parameters and
// "*" (alone or naming the variadic positional parameter) starts the
// keyword-only ones; " = \N" marks the N-th default value of the function's
// defaults tuple, " = \=N" one given as text (`nb::arg(...).sig(...)`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::detail {

struct NbParam {
    enum class Kind {
        positional_only,
        positional_or_keyword,
        var_positional,
        keyword_only,
        var_keyword
    };
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    /// Its type as the text gives it (`int`, `object | None`); empty without one.
    std::string annotation;
    /// The index of its default in the defaults tuple; none without a default.
    std::optional<std::size_t> default_index;
};

/// The parameters of the signature text of one nanobind overload that has
/// `defaults` default values. Throws std::invalid_argument, naming the text,
/// when the text is not of the form nanobind renders (a signature written
/// with `nb::sig` included).
std::vector<NbParam> parse_nb_signature(std::string_view text, std::size_t defaults);

/// The return type of a signature text that `parse_nb_signature` accepts (the
/// text after " -> "); empty when it names none.
std::string_view nb_signature_returns(std::string_view text);

/// The awaited type `T` of a coroutine type text
/// `collections.abc.Coroutine[Y, S, T]`; empty for any other text (the bare
/// `collections.abc.Coroutine` included).
std::string_view awaited_type(std::string_view type);

} // namespace core::detail
