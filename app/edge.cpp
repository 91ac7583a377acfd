// app/edge.cpp: what loading the module imports, in its order, and small
// conversions and the state record's helpers.
//
// The imported names are bound in the module's namespace, as `import` and
// `from ... import` bind them in a Python module, and the screens read them
// from there when they run.
#include "edge.hpp"

#include "core/pyutil.hpp"

#include <initializer_list>

namespace app::edge {
namespace {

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

Imported imported;

void init_imported(nb::module_& m) {
    imported.module = m.ptr();
    for (const char* module :
         {"httpx", "flet", "tembrel", "solvane", "gorvald", "sarnow", "pellard"})
        m.attr(module) = nb::module_::import_(module);
    imported.flet = m.attr("flet").inc_ref();
    imported.asyncio_lock = core::import_attr("asyncio", "Lock");
    imported.asyncio_wait_for = core::import_attr("asyncio", "wait_for");
    imported.simple_namespace = core::import_attr("types", "SimpleNamespace");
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
    return nb::handle(imported.module).attr(n);
}

nb::object ft() {
    return nb::borrow(imported.flet);
}

void say(std::string_view line) {
    nb::object err = core::import_from("sys", "stderr"); // as replaced, if it was
    err.attr("write")(core::to_str(std::string("app: ").append(line) + "\n"));
    err.attr("flush")();
}

std::string one_line(nb::handle exc) {
    std::string text = core::utf8(core::str_of(exc));
    text = text.substr(0, text.find('\n'));
    std::string kind = core::utf8(nb::handle(Py_TYPE(exc.ptr())).attr("__name__"));
    return text.empty() ? kind : kind + ": " + text;
}

bool is_instance(nb::handle value, nb::handle type) {
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_blocked(nb::handle st) {
    return nb::borrow<nb::dict>(st)["screen"].equal(nb::str(kBlockedScreen));
}

nb::dict shared(nb::handle st) {
    return nb::borrow<nb::dict>(nb::borrow<nb::dict>(st)["state"]);
}

void next_generation(nb::handle st) {
    nb::dict state = shared(st);
    state["generation"] = nb::object(state["generation"]) + nb::int_(1);
}

} // namespace app::edge
