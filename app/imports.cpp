// app/imports.cpp: what loading the module imports, in its order.
//
// The names are bound in the module's namespace, as `import` and `from ...
// import` bind them in a Python module, and the screens read them from there
// when they run.
#include "edge.hpp"

#include "core/pyutil.hpp"

#include <initializer_list>

namespace app::edge {
namespace {

nb::handle g_module; // this module (process lifetime)
nb::handle g_flet;

struct FromImport {
    const char* module;
    std::initializer_list<const char*> names;
};

/// `from <module> import <names>`: a missing name is an ImportError, as the
/// import statement makes it.
void import_names(nb::module_& m, const FromImport& entry) {
    for (const char* n : entry.names)
        m.attr(n) = core::import_from(entry.module, n);
}

} // namespace

void init_imports(nb::module_& m) {
    g_module = m.ptr();
    for (const char* module :
         {"httpx", "flet", "tembrel", "solvane", "gorvald", "sarnow", "pellard"})
        m.attr(module) = nb::module_::import_(module);
    g_flet = m.attr("flet").inc_ref();
    const FromImport names[] = {
        {"kettrin", {"AuthLost", "Kettrin"}},
        {"credentials", {"VaultStore"}},
        {"morrin", {"async_client"}},
        {"talvane", {"APP_SLUG", "UPDATE_PUBLIC_KEY"}},
        {"src.brevard", {"PROD_API_BASE", "api_base", "use_endpoint"}},
        {"src.nav", {"FIRST", "ITEMS", "MENU"}},
        {"src.wembric", {"WebLinkError", "web_base", "web_session"}},
        {"ui.theme", {"CYAN", "GRADIENT", "brand_mark", "apply_theme"}},
    };
    for (const FromImport& entry : names)
        import_names(m, entry);
}

nb::object name(const char* n) {
    return nb::handle(g_module).attr(n);
}

nb::object ft() {
    return nb::borrow(g_flet);
}

} // namespace app::edge
