// core/typed.hpp: Python types carried by C++ parameter and result types, so
// that the signature nanobind renders (and the stub made from it) says what a
// function takes and gives.
//
// nanobind's own types check what they name before the function runs
// (`nb::str` refuses anything but a text, with a TypeError). Many functions
// of the edge judge their arguments themselves, as their rules say (a
// mapping read with `get`, a path turned into a `pathlib.Path`, a page of
// the UI framework): their parameters are `core::typed<"...">`, an object
// that nanobind passes through unchecked and that the signature shows as the
// type text given. None is taken only where the parameter says so
// (`nb::arg(...).none()`, which the signature shows as `| None`).
//
//     void block(core::Page page, core::typed<"str"> code);
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace core {
namespace nb = nanobind;

/// A Python type's text as a template argument.
template <std::size_t N> struct type_text {
    char text[N]{};
    constexpr type_text(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};

/// What names `Text` in a signature; see `typed`.
template <type_text Text> struct named_type {};

/// An object that the signature shows as the type `Text`, passed through
/// unchecked (the function judges it).
template <type_text Text> using typed = nb::typed<nb::object, named_type<Text>>;

/// A page of the UI framework.
using Page = typed<"flet.Page">;
/// A control of the UI framework.
using Control = typed<"flet.Control">;
/// A filesystem path: a text or another path-like object (`os.fspath`).
using PathLike = typed<"str | os.PathLike[str]">;
/// A mapping with text keys, read with `get` or by key.
using Mapping = typed<"collections.abc.Mapping[str, typing.Any]">;
/// A record with text keys.
using Record = typed<"dict[str, typing.Any]">;
/// A callable without arguments whose result is not used.
using Callback = typed<"collections.abc.Callable[[], object]">;
/// The update engine's updater and check result.
using Updater = typed<"rostrel.Updater">;
using UpdateInfo = typed<"rostrel.UpdateInfo">;
/// An aware or naive `datetime.datetime`.
using DateTime = typed<"datetime.datetime">;

} // namespace core

namespace nanobind::detail {

template <core::type_text Text> struct type_caster<core::named_type<Text>> {
    static constexpr auto Name = const_name(Text.text);
};

} // namespace nanobind::detail
