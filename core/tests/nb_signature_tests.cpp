// The reading of nanobind's signature text: the forms the pinned nanobind
// renders, and a refusal for every other form.
#include "../src/nb_signature.hpp"

#include "check.hpp"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

using core::detail::NbParam;
using core::detail::parse_nb_signature;
using Kind = NbParam::Kind;

namespace {

// What the first test compares of an NbParam. The annotation is left out here, as the last test
// checks it on its own.
struct Expected {
    const char* name;
    Kind kind;
    int default_index; // -1: none
};

// Compares in order. The sizes must match first, since the loop indexes `want` by positions taken
// from `got`.
bool same(const std::vector<NbParam>& got, const std::vector<Expected>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // An absent default becomes -1, so that it stays apart from index 0, which is a real
        // default.
        const int index = got[i].default_index ? int(*got[i].default_index) : -1;
        if (got[i].name != want[i].name || got[i].kind != want[i].kind ||
            index != want[i].default_index)
            return false;
    }
    return true;
}

// Only std::invalid_argument counts as a refusal. An exception of another type leaves this
// function, so a wrong kind of failure is not taken for the expected one.
bool refused(std::string_view text, std::size_t defaults) {
    try {
        parse_nb_signature(text, defaults);
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

} // namespace

TEST_CASE("nanobind's signature text gives every kind of parameter") {
    struct Case {
        std::string_view text;
        std::size_t defaults;
        std::vector<Expected> params;
    };
    // In the C++ literals "\\0" is a backslash and a digit, the marker that stands for default
    // number 0. `defaults` is the number of such markers in the text. The row for `g` shows the
    // second form, `\=1`, which gives index 1 just as `\1` does, and shows that a parameter after
    // `*args` is keyword-only without a bare `*`. The commas inside `Callable[[int, str],
    // dict[str, int]]` must not split the parameter.
    const Case cases[] = {
        {"def decision(info: object | None, now: object | None, *, manual: bool = \\0, "
         "running: bool = \\1) -> str",
         2,
         {{"info", Kind::positional_or_keyword, -1},
          {"now", Kind::positional_or_keyword, -1},
          {"manual", Kind::keyword_only, 0},
          {"running", Kind::keyword_only, 1}}},
        {"def f(arg0: int, arg1: int, /) -> None",
         0,
         {{"arg0", Kind::positional_only, -1}, {"arg1", Kind::positional_only, -1}}},
        {"def bump(self, aw: object) -> object",
         0,
         {{"self", Kind::positional_or_keyword, -1}, {"aw", Kind::positional_or_keyword, -1}}},
        {"def g(a: collections.abc.Callable[[int, str], dict[str, int]] = \\0, *args, "
         "b: int = \\=1, **kwargs) -> tuple[int, int]",
         2,
         {{"a", Kind::positional_or_keyword, 0},
          {"args", Kind::var_positional, -1},
          {"b", Kind::keyword_only, 1},
          {"kwargs", Kind::var_keyword, -1}}},
        {"def h()", 0, {}},
        {"def (state: dict | None) -> collections.abc.Coroutine", // a function without a name
         0,
         {{"state", Kind::positional_or_keyword, -1}}},
    };
    for (const Case& c : cases)
        CHECK(same(parse_nb_signature(c.text, c.defaults), c.params));
}

TEST_CASE("a signature text of any other form is refused, never guessed at") {
    // The number in a row is the count of defaults the parser is told to expect, and markers must
    // run from 0 up to it without a gap. With `\1` and a count of 2 the first marker is already
    // wrong, as 0 is due; with `\0` and a count of 0 the marker has no default to point to. In the
    // rows about punctuation the count is 0, so only the form of the text can cause the refusal.
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"f(a: int)", 0},                // no "def "
        {"@overload\ndef f(a: int)", 0}, // a written signature (nb::sig)
        {"def f(a: int = 5)", 0},        // a default written out
        {"def f(a: int = \\1)", 2},      // not the next default
        {"def f(a: int = \\0)", 0},      // more defaults than the function has
        {"def f(a: int)", 1},            // fewer
        {"def f(a: int = \\x)", 1},      // a marker of another form
        {"def f(a: int", 0},             // unclosed
        {"def f(a: int) x", 0},          // text after the parameters
        {"def f", 0},                    // no parameter list
        {"def f(: int)", 0},             // a parameter without a name
        {"def f(a:int)", 0},             // another separator
        {"def f(a: )", 0},               // an empty type
        {"def f(a,b)", 0},               // another separator between parameters
        {"def f(a, /, b, /)", 0},        // a second "/"
        {"def f(*, a, *b)", 0},          // a second "*"
        {"def f(**kwargs, a)", 0},       // a parameter after **
    };
    for (auto [text, defaults] : cases)
        CHECK(refused(text, defaults));
}

TEST_CASE("the types of a signature text are kept as written") {
    // The raw text holds brackets with commas inside, a union after a closing bracket and both
    // marker forms, so a type that is cut too early or runs into its default shows up below.
    const std::string_view text =
        "def g(self, a: collections.abc.Callable[[int, str], None] | None = \\0, *args, "
        "b: int = \\=1, **kwargs) -> dict[str, int]";
    const std::vector<NbParam> params = parse_nb_signature(text, 2);
    // One entry for each parameter in order: self, a, *args, b, **kwargs. A parameter without a
    // type gives an empty string, and the default's marker is not part of the type.
    const char* const want[] = {"", "collections.abc.Callable[[int, str], None] | None", "", "int",
                                ""};
    CHECK(params.size() == std::size(want));
    // Bounded by both sizes, so a wrong number of parameters cannot make the loop read past either
    // list.
    for (std::size_t i = 0; i < params.size() && i < std::size(want); ++i)
        CHECK(params[i].annotation == want[i]);

    // The return type is what follows the arrow; a signature without an arrow gives an empty
    // string.
    const std::pair<std::string_view, std::string_view> returns[] = {
        {text, "dict[str, int]"},
        {"def h()", ""},
        {"def (state: dict) -> collections.abc.Coroutine", "collections.abc.Coroutine"},
    };
    for (auto [sig, type] : returns)
        CHECK(core::detail::nb_signature_returns(sig) == type);

    // The awaited type is the third argument of a Coroutine. The comma in `dict[str, int]` is
    // nested, so the first row has three arguments, not four. A bare Coroutine, one with a single
    // argument, and another generic such as Awaitable give an empty string.
    const std::pair<std::string_view, std::string_view> awaited[] = {
        {"collections.abc.Coroutine[typing.Any, typing.Any, dict[str, int]]", "dict[str, int]"},
        {"collections.abc.Coroutine", ""},
        {"collections.abc.Coroutine[int]", ""},
        {"collections.abc.Awaitable[int]", ""},
        {"", ""},
    };
    for (auto [type, result] : awaited)
        CHECK(core::detail::awaited_type(type) == result);
}
