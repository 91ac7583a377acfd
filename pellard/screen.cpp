// pellard/screen.cpp: the forced-update screen and its navigation guard.
#include "edge.hpp"

#include "core/coro.hpp"

namespace pellard::edge {
namespace {

// Takes over a page with a single container and keeps it there. `block` builds the container,
// stores it as `self.screen`, hooks navigation and draws it; afterwards the bound `navigate`
// handler runs `render_block` on each route change or view pop. The state shared by these steps
// lives in the controller's attributes `screen`, `view` and `guarded`. `init_screen` has to run
// before `guard_navigation`, which binds the handler held here.
nb::handle g_navigate;

// Compares by identity, so an equal-looking control does not count. The length test comes first
// and keeps an empty list from being indexed.
bool shows_only(nb::handle controls, nb::handle screen) {
    return nb::len(controls) == 1 && controls[0].is(screen);
}

// The parameters are taken by value so that the coroutine frame owns its references while it is
// suspended.
core::Coro navigate(nb::object self, nb::object) {
    self.attr("render_block")();
    co_return nb::none();
}

} // namespace

void block(nb::object self, nb::object info, nb::object extra) {
    self.attr("close")();
    nb::object page = self.attr("page");
    // Every dialog goes, also those other parts of the application opened.
    while (!page.attr("pop_dialog")().is_none()) {
    }
    nb::module_ ft = flet();
    nb::list items;
    items.append(ft.attr("Text")("Pembaruan wajib", nb::arg("size") = 24,
                                 nb::arg("weight") = ft.attr("FontWeight").attr("BOLD")));
    for (nb::handle row : self.attr("comparison")(info))
        items.append(row);
    if (!extra.is_none())
        for (nb::handle control : extra)
            items.append(control);
    nb::object column = ft.attr("Column")(
        items, nb::arg("scroll") = ft.attr("ScrollMode").attr("AUTO"),
        nb::arg("horizontal_alignment") = ft.attr("CrossAxisAlignment").attr("CENTER"));
    // Must be set before `render_block`, which reads `self.screen`.
    self.attr("screen") = ft.attr("Container")(
        nb::arg("content") = column, nb::arg("expand") = true, nb::arg("padding") = 24,
        nb::arg("alignment") = ft.attr("Alignment").attr("CENTER"));
    self.attr("guard_navigation")();
    self.attr("render_block")();
}

void render_block(nb::object self) {
    nb::object page = self.attr("page");
    nb::object screen = self.attr("screen");
    nb::object views = nb::getattr(page, "views", nb::none());
    // A page without `views` is handled through its flat `controls` list.
    if (views.is_none()) {
        nb::object controls = page.attr("controls");
        if (shows_only(controls, screen)) return;
        controls.attr("clear")();
        page.attr("add")(screen);
        page.attr("update")();
        return;
    }
    const std::size_t count = nb::len(views);
    if (count == 1) {
        nb::object candidate = views[0];
        // Only the very View made by an earlier call passes; another view that holds the same
        // screen is replaced.
        if (candidate.is(self.attr("view")) && shows_only(candidate.attr("controls"), screen)) {
            bool bare = true;
            for (nb::handle name : constant("CHROME"))
                if (core::truthy(nb::getattr(candidate, name, nb::none()))) {
                    bare = false;
                    break;
                }
            if (bare) return;
        }
    }
    // The first view's route is read before the list is cleared, so the page keeps its route. "/"
    // stands in for an empty list or a route that is missing, empty or not a text.
    nb::object route = nb::str("/");
    if (count > 0) {
        nb::object first = nb::getattr(views[0], "route", nb::none());
        if (nb::isinstance<nb::str>(first) && core::truthy(first)) route = first;
    }
    nb::list content;
    content.append(screen);
    nb::object view = flet().attr("View")(nb::arg("route") = route, nb::arg("controls") = content);
    self.attr("view") = view;
    views.attr("clear")();
    views.attr("append")(view);
    page.attr("update")();
}

void guard_navigation(nb::object self) {
    if (core::truthy(self.attr("guarded"))) return;
    self.attr("guarded") = true;
    nb::object page = self.attr("page");
    // Handlers already set on the page are replaced, not wrapped.
    for (const char* name : {"on_route_change", "on_view_pop"})
        nb::setattr(page, name, core::bind(g_navigate, self));
}

void init_screen() {
    nb::object nav = nb::cpp_function(&navigate, arg("self"), arg("e"));
    // `release` keeps the reference for good, because `g_navigate` is a bare handle that owns
    // nothing.
    g_navigate = core::coroutine_function(nav, "keep_update_screen").release();
}

} // namespace pellard::edge
