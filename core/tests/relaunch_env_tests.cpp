/*
 * Checks core::withheld_from_relaunch with names that begin with a withheld prefix in mixed case,
 * and with names that come close to one.
 */
#include "core/relaunch_env.hpp"

#include "check.hpp"

#include <string_view>

TEST_CASE("variables of the runtime are withheld from a relaunch, in any letter case") {
    for (std::string_view w :
         {"FLET_PLATFORM", "flet_x", "Flet_", "PYTHONPATH", "pythonhome", "PythonX", "PYTHON"})
        CHECK(core::withheld_from_relaunch(w));
}

TEST_CASE("other variables are passed on") {
    // "FLET" and "PYTHO" stop one character short of a prefix, and "MYPYTHON" has it in the wrong
    // place.
    for (std::string_view k : {"PATH", "MYPYTHON", "FLET", "FLETX", "HOME", "XFLET_A", "PYTHO", "",
                               "FLET\xc3\xa9_", "\xc3\x9fPYTHON"})
        CHECK(!core::withheld_from_relaunch(k));
}
