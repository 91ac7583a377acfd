// app/entry.cpp: the entry coroutine `main(page, updater=None)` and its
// start-up wiring, the window-width rule, snack bars, the theme switch, the
// resize and reconnection handlers, the block listener and the restore of a
// remembered sign-in.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"

namespace app::edge {
namespace {

// Prepares one page and its state record, from window settings to the first screen. The coroutine
// fills the record in steps, because bound handlers and screen functions look its entries up by
// key and a missing one raises KeyError. The login screen is put up before the remembered sign-in
// is awaited, so the page has content while that is pending; a successful restore then replaces it
// with the shell. Later events come in through the bound handlers, which share nothing but the
// record.
constexpr const char* kTitle = "Lumaroo";
constexpr int kMinWidth = 380;
constexpr int kMinHeight = 560;
constexpr int kClientTimeout = 15;
constexpr const char* kRestoreOffline =
    "Tidak dapat terhubung. Silakan masuk lagi saat koneksi tersedia.";

// The handler functions, made once at import (process lifetime).
nb::handle g_toggle_theme;
nb::handle g_on_resize;
nb::handle g_on_disconnect;
nb::handle g_on_connect;
nb::handle g_blocked;
nb::handle g_restart;
nb::handle g_on_update;

/// The `restart` callable of the control screens.
nb::object restart(nb::dict st) {
    return name("pellard").attr("restart_app")(st["updater"]);
}

/// The `on_update` callable of the control screens (the block screen's
/// update button).
nb::object on_update(nb::dict st) {
    return name("pellard").attr("check_now")(st["page"], st["updater"]);
}

// Crossing the width limit swaps sidebar and bottom bar, so the controls are made anew instead of
// adjusted. Generation 0 counts as false and means that no shell has been entered yet. build_shell
// only assigns controls, hence the update afterwards.
void on_resize(nb::dict st, nb::object) {
    // What is shown is kept in the record: a detached shell row cannot be
    // asked for its page.
    if (!truthy(shared(st)["generation"]) || !st["screen"].equal(nb::str(kShellScreen))) return;
    build_shell(st);
    st["page"].attr("update")();
}

/// The tab went away (a reload, a closed or lost connection). A tab that
/// comes back builds every control anew from what the page holds, and its
/// web view would open the spent single-use link again: drop it.
void on_disconnect(nb::dict st, nb::object) {
    page_away(st);
    if (st["screen"].equal(nb::str(kShellScreen)))
        st["webview_holder"].attr("content") = nb::none();
}

/// The tab is back: the selected web section is loaded with a fresh link.
void on_connect(nb::dict st, nb::object) {
    page_back(st);
    if (!st["screen"].equal(nb::str(kShellScreen))) return;
    nb::object section = shared(st)["section"];
    if (contains(name("ITEMS"), section)) start_open_web(st, section);
}

/// After a block answer only the block layer (in the overlay) stays.
void blocked(nb::dict st, nb::object) {
    next_generation(st);
    // From here on show_login and enter_shell return early, and on_resize does nothing because it
    // asks for the shell screen.
    st["screen"] = kBlockedScreen;
    st["webview_holder"].attr("content") = nb::none();
    nb::object page = st["page"];
    page.attr("controls").attr("clear")();
    try {
        page.attr("update")();
    } catch (nb::python_error& e) {
        // A RuntimeError from the update is dropped, since the record already says blocked; other
        // exceptions go on to the caller.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

// Called once per record. form_panel places these same objects on each rebuild of the login
// screen, so their values and handlers carry over.
void login_controls(nb::dict st) {
    nb::object f = ft();
    // Options common to both text fields, unpacked into keyword arguments with **.
    nb::dict field_style;
    field_style["border"] = f.attr("OutlineInputBorder")(nb::arg("border_radius") = 10);
    field_style["width"] = 400;
    nb::object icons = f.attr("Icons");
    st["email"] = f.attr("TextField")(
        nb::arg("label") = "Email", nb::arg("prefix_icon") = icons.attr("MAIL_OUTLINE"),
        nb::arg("keyboard_type") = f.attr("KeyboardType").attr("EMAIL"),
        nb::arg("autofocus") = true, **field_style);
    st["password"] =
        f.attr("TextField")(nb::arg("label") = "Kata sandi", nb::arg("password") = true,
                            nb::arg("can_reveal_password") = true,
                            nb::arg("prefix_icon") = icons.attr("LOCK_OUTLINE"), **field_style);
    st["remember"] = f.attr("Checkbox")(nb::arg("label") = "Ingat saya di perangkat ini",
                                        nb::arg("value") = true);
    st["login_btn"] = f.attr("FilledButton")(nb::arg("content") = "Masuk",
                                             nb::arg("icon") = icons.attr("ARROW_FORWARD"),
                                             nb::arg("height") = 46, nb::arg("width") = 400);
    st["login_msg"] = f.attr("Text")("", nb::arg("size") = 12.5,
                                     nb::arg("color") = f.attr("Colors").attr("ERROR"));
}

// Values other than DARK and SYSTEM, None included, count as light, so the next switch gives dark.
ThemeMode mode_of(nb::handle value, nb::handle modes) {
    if (value.equal(modes.attr("DARK"))) return ThemeMode::dark;
    if (value.equal(modes.attr("SYSTEM"))) return ThemeMode::system;
    return ThemeMode::light;
}

} // namespace

core::Coro main_coro(nb::object page, nb::object updater) {
    page.attr("title") = kTitle;
    name("apply_theme")(page);
    name("solvane").attr("integrate")(page);
    nb::object window = page.attr("window");
    window.attr("min_width") = kMinWidth;
    window.attr("min_height") = kMinHeight;

    nb::dict st;
    st["page"] = page;
    st["updater"] = updater;
    st["screen"] = "";

    nb::object attest = nb::none();
    if (!updater.is_none()) {
        nb::object endpoint =
            name("sarnow").attr("Endpoint")(name("APP_SLUG"), name("UPDATE_PUBLIC_KEY"),
                                            name("PROD_API_BASE"), updater.attr("data_dir"));
        name("use_endpoint")(endpoint);
        attest = name("tembrel").attr("Attest").attr("from_updater")(updater);
        nb::object owned = name("gorvald").attr("start")(
            page, endpoint, attest, nb::arg("restart") = core::bind(g_restart, st),
            nb::arg("on_update") = core::bind(g_on_update, st));
        if (truthy(owned)) co_return nb::none();
    }

    st["base"] = name("api_base")();
    // The session keeps its sign-in in the page's view of the one token
    // store, which the pages of this process share (see tabs.cpp).
    open_page(st, name("VaultStore")());
    nb::object client = name("async_client")(nb::arg("timeout") = kClientTimeout);
    nb::object auth = name("Kettrin")(st["base"], st["store"], nb::arg("client") = client);
    st["auth"] = auth;
    if (!attest.is_none()) attest.attr("install")(auth.attr("client"));

    nb::dict state;
    state["section"] = name("FIRST");
    state["generation"] = 0;
    st["state"] = state;

    login_controls(st);
    nb::object sign_in = core::bind(sign_in_fn(), st);
    st["login_btn"].attr("on_click") = sign_in;
    st["password"].attr("on_submit") = sign_in;

    nb::object f = ft();
    st["shell"] = f.attr("Row")(nb::arg("expand") = true, nb::arg("spacing") = 0);
    st["webview_holder"] = f.attr("Container")(nb::arg("expand") = true);
    st["web_panel"] = f.attr("Column")(nb::arg("spacing") = 0, nb::arg("expand") = true);
    st["shell_body"] = f.attr("Column")(nb::arg("spacing") = 0, nb::arg("expand") = true);

    page.attr("on_resize") = core::bind(g_on_resize, st);
    page.attr("on_disconnect") = core::bind(g_on_disconnect, st);
    page.attr("on_connect") = core::bind(g_on_connect, st);
    if (!attest.is_none()) attest.attr("on_blocked")(core::bind(g_blocked, st));

    show_login(st);

    // The restore of a remembered sign-in, one page at a time: pages that
    // start together (two tabs after a relaunch) never spend one token twice.
    core::LockGuard held = co_await core::acquire(session_lock());
    nb::object restoring = auth.attr("restore")();
    try {
        nb::object restored = co_await restoring;
        held.release();
        if (truthy(restored)) enter_shell(st);
    } catch (nb::python_error& e) {
        if (!e.matches(name("httpx").attr("HTTPError"))) throw;
        held.release();
        st["login_msg"].attr("value") = kRestoreOffline;
        show_login(st);
    }
    co_return nb::none();
}

/// `main`'s signature, with the page annotated with the framework's type.
nb::object main_signature() {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object param = inspect.attr("Parameter");
    nb::object kind = param.attr("POSITIONAL_OR_KEYWORD");
    nb::list params;
    params.append(param("page", kind, nb::arg("annotation") = ft().attr("Page")));
    // Must agree with the default given to `main` in init_entry, so that inspection and the actual
    // call match.
    params.append(param("updater", kind, nb::arg("default") = nb::none()));
    return inspect.attr("Signature")(params);
}

// None becomes an empty optional, for which is_wide assumes 1200, so an unreported width counts as
// wide. A width that cannot be cast to double throws.
bool wide(nb::handle st) {
    nb::object width = nb::borrow<nb::dict>(st)["page"].attr("width");
    std::optional<double> w;
    if (!width.is_none()) w = nb::cast<double>(width);
    return is_wide(w);
}

// An ordinary message passes None as its background; the error colour is picked only when `error`
// is true.
void toast(nb::handle st, nb::handle message, bool error) {
    nb::object f = ft();
    nb::object bar =
        f.attr("SnackBar")(nb::arg("content") = f.attr("Text")(message),
                           nb::arg("bgcolor") = error ? f.attr("Colors").attr("ERROR") : nb::none(),
                           nb::arg("behavior") = f.attr("SnackBarBehavior").attr("FLOATING"),
                           nb::arg("show_close_icon") = true);
    nb::borrow<nb::dict>(st)["page"].attr("show_dialog")(bar);
}

void toggle_theme(nb::dict st, nb::object) {
    nb::object page = st["page"];
    nb::object modes = ft().attr("ThemeMode");
    const bool platform_dark =
        page.attr("platform_brightness").equal(ft().attr("Brightness").attr("DARK"));
    const ThemeMode next = next_theme(mode_of(page.attr("theme_mode"), modes), platform_dark);
    page.attr("theme_mode") = modes.attr(next == ThemeMode::dark ? "DARK" : "LIGHT");
    // The switch cross-fades; the start may have set the first theme without
    // that transition (the launcher does).
    page.attr("theme_animation_style") = nb::none();
    page.attr("update")();
}

nb::handle toggle_theme_fn() {
    return g_toggle_theme;
}

void init_entry() {
    auto ev = [](const char* n) { return nb::arg(n).none(); };
    g_toggle_theme =
        core::plain_function(nb::cpp_function(&toggle_theme, nb::arg("st"), ev("e") = nb::none()),
                             "toggle_theme")
            .release();
    g_on_resize =
        core::plain_function(nb::cpp_function(&on_resize, nb::arg("st"), ev("e")), "on_resize")
            .release();
    g_on_disconnect = core::plain_function(nb::cpp_function(&on_disconnect, nb::arg("st"), ev("e")),
                                           "on_disconnect")
                          .release();
    g_on_connect =
        core::plain_function(nb::cpp_function(&on_connect, nb::arg("st"), ev("e")), "on_connect")
            .release();
    g_blocked =
        core::plain_function(nb::cpp_function(&blocked, nb::arg("st"), ev("_info")), "blocked")
            .release();
    g_restart =
        core::plain_function(nb::cpp_function(&restart, nb::arg("st")), "restart").release();
    g_on_update =
        core::plain_function(nb::cpp_function(&on_update, nb::arg("st")), "on_update").release();
}

} // namespace app::edge
