// gorvald/edge.cpp: the block screens' import of the UI framework and their
// text helper.
#include "edge.hpp"

#include "core/pyutil.hpp"

namespace gorvald::edge {

nb::object flet() {
    return nb::module_::import_("flet");
}

std::optional<std::string> text_of(nb::handle o) {
    if (!PyUnicode_Check(o.ptr())) return std::nullopt;
    return core::utf8(o);
}

} // namespace gorvald::edge
