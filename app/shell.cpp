// app/shell.cpp: the navigation shell: sidebar (wide windows) or bottom bar
// (narrow ones), the account panel and account screen, section selection,
// entry into the shell and sign-out.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"

namespace app::edge {
namespace {

// Section key of the account screen: bottom_bar() gives it to its last tab, and build_shell()
// compares the shared section with it.
constexpr const char* kAccount = "account";
constexpr const char* kRememberFailed =
    "Masuk berhasil, tetapi Ingat saya belum dapat disimpan di perangkat ini.";
// Shown only when the logout raised something other than an httpx HTTPError; a plain network
// failure does not count as incomplete.
constexpr const char* kSignOutIncomplete =
    "Keluar belum tuntas. Data masuk di perangkat ini mungkin belum terhapus.";

// Python callables made once by init_shell(), which has to run before any control below is built,
// since the click handlers bind them. Each handle owns one reference that is not given back here.
nb::handle g_open_section;
nb::handle g_sign_out;
nb::handle g_sign_out_click;

/// `Padding(left, top, right, bottom)`.
nb::object padding(int l, int t, int r, int b) {
    return ft().attr("Padding")(l, t, r, b);
}

/// A `Border` with only the side `side` (a `BorderSide` of `width` in `color`).
nb::object one_side(const char* side, int width, nb::handle color) {
    // The side becomes a keyword argument of Border through the dict expansion, so it has to be
    // spelled as Border spells its parameter: "left", "top" or "right" here.
    nb::object f = ft();
    nb::dict sides;
    sides[side] = f.attr("BorderSide")(width, color);
    return f.attr("Border")(**sides);
}

// A name that is None or empty comes back as an empty string, so the Text in account_panel() gets
// a value to show in either case.
nb::object customer_name(nb::dict st) {
    nb::object n = get(st["auth"].attr("customer"), nb::str("customer_name"));
    return truthy(n) ? n : nb::object(nb::str(""));
}

// The selection is read once, while the entry is built. A change of section therefore shows in the
// menu only after build_shell() has made the entries again. The left border is 3 wide in both
// states and merely transparent when the entry is not selected.
nb::object nav_link(nb::dict st, nb::handle item) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors"), weight = f.attr("FontWeight");
    nb::object key = item.attr("key");
    const bool selected = shared(st)["section"].equal(key);
    nb::list row;
    row.append(f.attr("Icon")(item.attr("icon"), nb::arg("size") = 18,
                              nb::arg("color") =
                                  colors.attr(selected ? "PRIMARY" : "ON_SURFACE_VARIANT")));
    row.append(f.attr("Text")(item.attr("label"), nb::arg("size") = 13.5,
                              nb::arg("weight") = weight.attr(selected ? "W_700" : "W_500"),
                              nb::arg("color") =
                                  colors.attr(selected ? "ON_SURFACE" : "ON_SURFACE_VARIANT"),
                              nb::arg("expand") = true, nb::arg("max_lines") = 1,
                              nb::arg("overflow") = f.attr("TextOverflow").attr("ELLIPSIS")));
    return f.attr("Container")(
        nb::arg("content") = f.attr("Row")(row, nb::arg("spacing") = 11),
        nb::arg("padding") = padding(10, 9, 10, 9), nb::arg("border_radius") = 8,
        nb::arg("ink") = true, nb::arg("bgcolor") = selected ? colors.attr("SURFACE") : nb::none(),
        nb::arg("border") = one_side("left", 3, colors.attr(selected ? "PRIMARY" : "TRANSPARENT")),
        nb::arg("on_click") = core::bind(g_open_section, st, key));
}

// Headings and entries go into one flat list in MENU order, so the sidebar can scroll them as a
// single column. The headings carry no click handler.
nb::list menu_groups(nb::dict st) {
    nb::object f = ft();
    nb::list out;
    for (nb::handle group : name("MENU")) {
        nb::object label =
            f.attr("Text")(group.attr("label"), nb::arg("size") = 11.5,
                           nb::arg("weight") = f.attr("FontWeight").attr("W_700"),
                           nb::arg("color") = f.attr("Colors").attr("ON_SURFACE_VARIANT"));
        out.append(f.attr("Container")(nb::arg("content") = label,
                                       nb::arg("padding") = padding(10, 12, 10, 4)));
        for (nb::handle item : group.attr("items"))
            out.append(nav_link(st, item));
    }
    return out;
}

// Serves both the sidebar and the account screen. Each call makes new controls, so neither place
// shares a control with the other.
nb::object account_panel(nb::dict st) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors"), icons = f.attr("Icons");
    nb::object muted = colors.attr("ON_SURFACE_VARIANT");
    nb::list name_row;
    name_row.append(f.attr("Icon")(icons.attr("ACCOUNT_CIRCLE_OUTLINED"), nb::arg("size") = 18,
                                   nb::arg("color") = muted));
    name_row.append(f.attr("Text")(
        customer_name(st), nb::arg("size") = 12, nb::arg("color") = muted, nb::arg("expand") = true,
        nb::arg("max_lines") = 1, nb::arg("overflow") = f.attr("TextOverflow").attr("ELLIPSIS")));
    nb::list buttons;
    buttons.append(f.attr("TextButton")("Tema", nb::arg("icon") = icons.attr("DARK_MODE_OUTLINED"),
                                        nb::arg("on_click") = core::bind(toggle_theme_fn(), st)));
    // Binds the plain click handler, not the sign_out coroutine: the handler takes the event and
    // hands the coroutine to the page.
    buttons.append(f.attr("TextButton")("Keluar", nb::arg("icon") = icons.attr("LOGOUT"),
                                        nb::arg("on_click") = core::bind(g_sign_out_click, st)));
    nb::list rows;
    rows.append(f.attr("Row")(name_row, nb::arg("spacing") = 8));
    rows.append(f.attr("Row")(buttons, nb::arg("spacing") = 0, nb::arg("wrap") = true));
    return f.attr("Column")(rows, nb::arg("spacing") = 4, nb::arg("tight") = true);
}

nb::object sidebar(nb::dict st) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors");
    nb::object outline = colors.attr("OUTLINE_VARIANT");
    nb::list brand;
    brand.append(name("brand_mark")(30));
    brand.append(f.attr("Text")("Lumaroo", nb::arg("size") = 17,
                                nb::arg("weight") = f.attr("FontWeight").attr("W_800")));
    nb::list parts;
    parts.append(
        f.attr("Container")(nb::arg("content") = f.attr("Row")(brand, nb::arg("spacing") = 10),
                            nb::arg("padding") = padding(12, 16, 12, 6)));
    // This column expands and scrolls, so a long menu takes the height left over and the account
    // panel below it stays in view at the bottom of the sidebar.
    parts.append(f.attr("Column")(menu_groups(st), nb::arg("spacing") = 1,
                                  nb::arg("scroll") = f.attr("ScrollMode").attr("AUTO"),
                                  nb::arg("expand") = true));
    parts.append(f.attr("Container")(nb::arg("content") = account_panel(st),
                                     nb::arg("padding") = padding(10, 8, 6, 8),
                                     nb::arg("border") = one_side("top", 1, outline)));
    return f.attr("Container")(nb::arg("content") = f.attr("Column")(parts, nb::arg("spacing") = 0,
                                                                     nb::arg("expand") = true),
                               nb::arg("width") = 232,
                               nb::arg("bgcolor") = colors.attr("SURFACE_CONTAINER_LOW"),
                               nb::arg("padding") = padding(6, 0, 6, 0),
                               nb::arg("border") = one_side("right", 1, outline));
}

nb::object account_screen(nb::dict st) {
    nb::object f = ft();
    // The updater is optional (main takes None for it). Without one an empty Container fills the
    // version slot, so the block list below has the same shape in both cases.
    nb::object updater = st["updater"];
    nb::object version = truthy(updater)
                             ? name("pellard").attr("version_panel")(st["page"], updater)
                             : f.attr("Container")();
    nb::list blocks;
    blocks.append(f.attr("Container")(
        nb::arg("content") = f.attr("Text")("Akun", nb::arg("size") = 22,
                                            nb::arg("weight") = f.attr("FontWeight").attr("W_800")),
        nb::arg("padding") = padding(18, 16, 18, 4)));
    blocks.append(f.attr("Container")(nb::arg("content") = account_panel(st),
                                      nb::arg("padding") = padding(18, 4, 18, 8)));
    blocks.append(f.attr("Container")(nb::arg("content") = version,
                                      nb::arg("padding") = padding(18, 4, 18, 8)));
    return f.attr("Column")(blocks, nb::arg("spacing") = 0, nb::arg("expand") = true,
                            nb::arg("scroll") = f.attr("ScrollMode").attr("AUTO"));
}

// One entry of the bottom bar. As in nav_link(), the colour is fixed at build time from the shared
// section; the expand flag lets the tabs of the row share its width.
nb::object tab(nb::dict st, nb::handle key, nb::handle label, nb::handle icon) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors");
    nb::object color =
        colors.attr(shared(st)["section"].equal(key) ? "PRIMARY" : "ON_SURFACE_VARIANT");
    nb::list column;
    column.append(f.attr("Icon")(icon, nb::arg("color") = color, nb::arg("size") = 22));
    column.append(f.attr("Text")(label, nb::arg("size") = 11.5,
                                 nb::arg("weight") = f.attr("FontWeight").attr("W_700"),
                                 nb::arg("color") = color));
    return f.attr("Container")(
        nb::arg("content") = f.attr("Column")(column, nb::arg("spacing") = 2,
                                              nb::arg("horizontal_alignment") =
                                                  f.attr("CrossAxisAlignment").attr("CENTER"),
                                              nb::arg("tight") = true),
        nb::arg("expand") = true, nb::arg("padding") = padding(0, 8, 0, 8), nb::arg("ink") = true,
        nb::arg("on_click") = core::bind(g_open_section, st, key));
}

// The menu groups are flattened here and their headings dropped. The account tab is added last
// because narrow windows have no sidebar to carry the account panel.
nb::object bottom_bar(nb::dict st) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors");
    nb::list tabs;
    for (nb::handle group : name("MENU"))
        for (nb::handle item : group.attr("items"))
            tabs.append(tab(st, item.attr("key"), item.attr("label"), item.attr("icon")));
    tabs.append(tab(st, nb::str(kAccount), nb::str("Akun"),
                    f.attr("Icons").attr("ACCOUNT_CIRCLE_OUTLINED")));
    return f.attr("Container")(nb::arg("content") = f.attr("Row")(tabs, nb::arg("spacing") = 0),
                               nb::arg("bgcolor") = colors.attr("SURFACE"),
                               nb::arg("border") =
                                   one_side("top", 1, colors.attr("OUTLINE_VARIANT")));
}

// Click handler of the menu entries and tabs; st and key are bound beforehand and the last
// argument is the event, which is not used. The section is stored first, so whatever is built
// afterwards marks the new entry as selected.
void open_section(nb::dict st, nb::object key, nb::object) {
    shared(st)["section"] = key;
    if (contains(name("ITEMS"), key)) {
        start_open_web(st, key);
        return;
    }
    // Reached for a key outside ITEMS. build_shell() only assigns controls, so the page update
    // after it is what sends the change to the client.
    build_shell(st);
    st["page"].attr("update")();
}

/// Empties the web view's cache and local storage where the control can.
/// The client may never answer (the framework waits without limit), so
/// each call is given WEB_DATA_CLEAR_SECONDS and the sign-out goes on.
core::Coro clear_web_data(nb::object view) {
    // Each method has its own time limit, so a silent client can hold this loop for up to twice
    // WEB_DATA_CLEAR_SECONDS. A failure of the first call does not keep the second from being
    // tried, and a view with neither method is passed over.
    for (const char* method : {"clear_cache", "clear_local_storage"}) {
        if (!nb::hasattr(view, method)) continue;
        try {
            nb::object clearing = imported.asyncio_wait_for(
                view.attr(method)(), nb::arg("timeout") = name("WEB_DATA_CLEAR_SECONDS"));
            co_await clearing;
        } catch (nb::python_error& e) {
            // Unsupported on this platform, the view is gone, or no answer
            // in time: nothing more to clear.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    co_return nb::none();
}

// Ends the session under the session lock, then clears the web view's data and shows the login
// screen. Ordinary Python exceptions from the logout do not stop it; others, such as a task
// cancellation, are passed on.
core::Coro sign_out(nb::dict st) {
    next_generation(st);
    nb::object auth = st["auth"];
    bool incomplete = false;
    // The same lock serves all pages on this event loop, so no other holder can work with the
    // shared refresh token while the logout is running.
    core::LockGuard held = co_await core::acquire(session_lock());
    nb::object ending = auth.attr("logout")();
    try {
        co_await ending;
    } catch (nb::python_error& e) {
        // HTTPError is itself a subclass of Exception, so it has to be tested first; the other way
        // round, being offline would be reported as an incomplete sign-out.
        if (e.matches(name("httpx").attr("HTTPError"))) {
            // Signed out locally in every case; the service is not asked again.
        } else if (e.matches(PyExc_Exception)) {
            incomplete = true;
        } else {
            throw;
        }
    }
    // Pages::signed_out() ends the line only if this page's clearing was accepted, so it has to
    // follow the logout. It also runs before the lock is released, so the next holder already
    // finds the line ended.
    if (!incomplete) signed_out(st);
    // Released before the web view is cleared, so other pages do not wait for a client that may
    // take the full time limits to answer.
    held.release();
    if (incomplete) {
        // The next start must not restore a session the user ended.
        try {
            auth.attr("store").attr("clear")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // The view is taken from the holder and cleared while still attached; emptying the holder
    // first would leave shown_view() nothing to find.
    nb::object holder = st["webview_holder"];
    nb::object clearing = clear_web_data(shown_view(holder)).object();
    co_await clearing;
    holder.attr("content") = nb::none();
    show_login(st);
    if (incomplete && !is_blocked(st)) toast(st, nb::str(kSignOutIncomplete), true);
    co_return nb::none();
}

// The framework calls this as an ordinary function, so the coroutine is started through run_task
// and the click returns at once.
void sign_out_click(nb::dict st, nb::object) {
    st["page"].attr("run_task")(core::bind(g_sign_out, st));
}

} // namespace

// Rebuilds the layout inside the lasting shell and shell_body controls. It does not update the
// page itself; open_section() does that after the call.
void build_shell(nb::dict st) {
    nb::dict state = shared(st);
    const ShellPlan plan = plan_shell(wide(st), state["section"].equal(nb::str(kAccount)));
    if (plan.back_to_first) {
        nb::object first = name("FIRST");
        // The section is replaced before the sidebar or bottom bar is built, so the entry marked
        // as selected agrees with the content.
        state["section"] = first;
        start_open_web(st, first);
    }
    nb::object content = plan.account_screen ? account_screen(st) : web_panel(st);
    // One body column in both layouts, beside the sidebar or above the bottom
    // bar: the web panel keeps the same parents across every rebuild, so
    // its web view is never built anew by a resize or a layout switch.
    nb::object body = st["shell_body"];
    nb::list column, controls;
    column.append(content);
    if (wide(st)) {
        controls.append(sidebar(st));
    } else {
        column.append(bottom_bar(st));
    }
    body.attr("controls") = column;
    controls.append(body);
    st["shell"].attr("controls") = controls;
}

// Puts the shell on the page after a sign-in, starting at the first section. A blocked page
// returns before anything is changed.
void enter_shell(nb::dict st) {
    if (is_blocked(st)) return;
    next_generation(st);
    nb::object first = name("FIRST");
    shared(st)["section"] = first;
    // Drops any web view left in the holder, so the new session does not begin with the content of
    // an earlier one.
    st["webview_holder"].attr("content") = nb::none();
    nb::object page = st["page"];
    page.attr("controls").attr("clear")();
    st["screen"] = kShellScreen;
    page.attr("add")(ft().attr("SafeArea")(st["shell"], nb::arg("expand") = true));
    // Failing to remember the sign-in does not undo it: the user enters the shell and only gets
    // this notice, raised once the shell is on the page.
    if (truthy(st["auth"].attr("persistence_failed"))) toast(st, nb::str(kRememberFailed));
    start_open_web(st, first);
}

// The event parameter defaults to None, so the two click handlers can be called with or without an
// event. It comes last because core::bind() fills st and key ahead of it. release() passes each
// reference to its global handle, which keeps the callable alive after this function returns.
void init_shell() {
    auto ev = [] { return nb::arg("e").none() = nb::none(); };
    g_open_section = core::plain_function(nb::cpp_function(&open_section, nb::arg("st"),
                                                           nb::arg("key").none(), ev()),
                                          "open_section")
                         .release();
    g_sign_out =
        core::coroutine_function(nb::cpp_function(&sign_out, nb::arg("st")), "sign_out").release();
    g_sign_out_click = core::plain_function(nb::cpp_function(&sign_out_click, nb::arg("st"), ev()),
                                            "sign_out_click")
                           .release();
}

} // namespace app::edge
