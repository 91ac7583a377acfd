// The reading of nanobind's signature text: the forms the pinned nanobind
// renders, and a refusal for every other form.
#include "../src/nb_signature.hpp"

#include "check.hpp"

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <vector>

using core::detail::NbParam;
using core::detail::parse_nb_signature;
using Kind = NbParam::Kind;

namespace {

struct Expected {
    const char* name;
    Kind kind;
    int default_index; // -1: none
};

bool same(const std::vector<NbParam>& got, const std::vector<Expected>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const int index = got[i].default_index ? int(*got[i].default_index) : -1;
        if (got[i].name != want[i].name || got[i].kind != want[i].kind ||
            index != want[i].default_index)
            return false;
    }
    return true;
}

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
