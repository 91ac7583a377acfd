// pellard/controller.cpp: the per-page update controller, its registry, the
// version row and the module's entry points.
#include "edge.hpp"

#include "core/coro.hpp"

namespace pellard::edge {
namespace {

// Keeps one update controller per page, stored as an attribute on the page, and builds the version
// row that shows its state. `attach`, `check_now` and `version_panel` all reach it through
// `controller`, which creates it on first use. Longer work is handed to the page's `run_task` as
// methods of the controller. Rows are held by weak reference, and `refresh_panels` writes the
// current version and badge into those still alive. `init_controller` must run before the first
// `version_panel`, which binds the click handler it makes.
constexpr const char* registry_name = "_flet_update_controller";
constexpr const char* no_version = "\u2014";

// Handler functions, made once at import (process lifetime).
nb::handle g_check_click;

/// "Versi " followed by the running version ("—" when the updater has none).
nb::str version_text(nb::handle updater) {
    nb::object v = nb::getattr(updater, "active_version", nb::str(no_version));
    return concat("Versi ", v);
}

// No check result yet (None) means no badge.
bool badge_visible(nb::handle info) {
    return !info.is_none() && core::truthy(info.attr("update_available"));
}

// The unnamed last parameter takes the click event and is ignored.
void check_click(nb::object page, nb::object updater, nb::object) {
    check_now(page, updater);
}

/// `settings_button` of the notifications module: the sibling of this
/// package first, then the top-level module (a module without the function
/// counts as missing, as `from ... import` has it).
nb::object settings_button_fn() {
    // For a module named "app.pellard" the first try is "app.quindle"; a name without a dot goes
    // straight to the top-level "quindle".
    std::string package = core::utf8(nb::handle(imported.module).attr("__name__"));
    std::size_t dot = package.rfind('.');
    if (dot != std::string::npos) {
        try {
            return core::import_from(package.substr(0, dot) + ".quindle", "settings_button");
        } catch (nb::python_error& e) {
            // Only a failed import leads to the fallback; any other error raised while loading the
            // sibling passes on.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return core::import_from("quindle", "settings_button");
}

} // namespace

// Builds the native object in the storage nanobind has allocated, then puts all state in the
// instance's attributes.
void construct(Controller* where, nb::object page, nb::object updater) {
    new (where) Controller();
    nb::handle self = nb::find(where);
    self.attr("page") = page;
    self.attr("updater") = updater;
    // Starts from the updater's last known result, if it has one, so a new row can show the badge
    // before another check.
    self.attr("info") = nb::getattr(updater, "_last_info", nb::none());
    self.attr("prefs") = nb::dict();
    self.attr("panels") = nb::list();
    self.attr("lock") = imported.lock_cls();
    self.attr("dialog") = nb::none();
    self.attr("started") = false;
    self.attr("stopped") = false;
    self.attr("connected") = true;
    self.attr("installed_version") = nb::none();
    self.attr("handled_due") = nb::none();
    self.attr("last_check") = imported.monotonic();
    self.attr("screen") = nb::none();
    self.attr("view") = nb::none();
    self.attr("guarded") = false;
}

// Rebuilds the list of rows while updating them: references whose row is gone are left out, so the
// list does not grow as pages rebuild their panels.
void refresh_panels(nb::object self) {
    nb::list live;
    nb::object updater = self.attr("updater");
    const bool badge = badge_visible(self.attr("info"));
    for (nb::handle ref : nb::borrow<nb::list>(self.attr("panels"))) {
        nb::object row = ref();
        if (row.is_none()) continue;
        live.append(ref);
        nb::object controls = row.attr("controls");
        // Positions 0 and 2 are the version text and the badge, in the order `version_panel`
        // appends them; a change there must be matched here.
        controls[0].attr("value") = version_text(updater);
        controls[2].attr("visible") = badge;
    }
    self.attr("panels") = live;
    self.attr("page").attr("update")();
}

// Returns the page's controller, replacing it when `updater` is a different object. The comparison
// is by identity, so an equal but separate updater also gets a new controller, with `started`
// false and no panels.
nb::object controller(nb::object page, nb::object updater) {
    nb::object current = nb::getattr(page, registry_name, nb::none());
    if (current.is_none() || !current.attr("updater").is(updater)) {
        current = nb::handle(imported.module).attr("_Controller")(page, updater);
        nb::setattr(page, registry_name, current);
    }
    return current;
}

// Looks the controller up without creating one: a page that has none is not blocked.
bool blocked(core::Page page) {
    nb::object current = nb::getattr(page, registry_name, nb::none());
    return !current.is_none() && !current.attr("screen").is_none();
}

void attach(core::Page page, core::Updater updater, core::Callback on_ready) {
    nb::object ctl = controller(page, updater);
    if (core::truthy(ctl.attr("started"))) return;
    // Set before the task is scheduled, so a second `attach` for the same page and updater does
    // nothing.
    ctl.attr("started") = true;
    page.attr("run_task")(ctl.attr("ready"), on_ready);
}

void check_now(core::Page page, core::Updater updater) {
    nb::object ctl = controller(page, updater);
    page.attr("run_task")(ctl.attr("manual"));
}

// Without an updater the result is the bare settings button, and no controller is created.
core::Control version_panel(core::Page page, core::Updater updater) {
    nb::object settings_button = settings_button_fn();
    if (updater.is_none()) return settings_button(page);
    nb::object ctl = controller(page, updater);
    nb::module_ ft = flet();
    nb::list controls;
    controls.append(ft.attr("Text")(version_text(updater), nb::arg("size") = 12));
    controls.append(ft.attr("TextButton")(
        "Cek update", nb::arg("on_click") = core::bind(g_check_click, page, updater)));
    // Added even when hidden, so `refresh_panels` can show it later and the positions stay fixed.
    controls.append(ft.attr("Text")("Pembaruan tersedia", nb::arg("size") = 12,
                                    nb::arg("visible") = badge_visible(ctl.attr("info"))));
    controls.append(settings_button(page));
    nb::object row = ft.attr("Row")(controls, nb::arg("wrap") = true, nb::arg("tight") = true,
                                    nb::arg("spacing") = 8);
    // Weak, so the controller does not keep a row alive after the page has dropped it.
    ctl.attr("panels").attr("append")(imported.weakref(row));
    return ft.attr("Container")(nb::arg("content") = row,
                                nb::arg("padding") = ft.attr("Padding")(8, 4, 8, 4));
}

void init_controller() {
    nb::object click =
        nb::cpp_function(&check_click, arg("page"), arg("updater"), arg("_") = nb::none());
    // `release` gives up ownership without dropping the reference, so the handler stays valid for
    // the life of the process.
    g_check_click = core::plain_function(click, "check_update").release();
}

} // namespace pellard::edge
