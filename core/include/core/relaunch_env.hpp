// core/relaunch_env.hpp: the environment a relaunched executable inherits.
//
// A packaged executable started again from inside the running application
// must not inherit the variables the runtime set for itself (the flet view
// settings and the interpreter's own paths): it sets them again as it starts.
#pragma once

#include <array>
#include <string_view>

namespace core {

/// Name prefixes, compared in upper case, of the variables withheld from a
/// relaunched executable.
inline constexpr std::array<std::string_view, 2> kRelaunchWithheldPrefixes{"FLET_", "PYTHON"};

/// True when the variable `name` is withheld from a relaunched executable:
/// its upper-case (ASCII) form begins with one of `kRelaunchWithheldPrefixes`.
bool withheld_from_relaunch(std::string_view name) noexcept;

} // namespace core
