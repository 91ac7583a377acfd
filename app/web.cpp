// app/web.cpp: the web panels: the head bar over the holder of the web
// view, loading a section through a signed-in link, the browser fallback
// and the back button.
#include "edge.hpp"

#include "core/asyncio.hpp"
#include "core/coro.hpp"
#include "core/errors.hpp"

#include <string>

namespace app::edge {
namespace {

constexpr const char* kInBrowser = "Halaman ini dibuka di browser.";
constexpr const char* kSignedOutElsewhere = "Anda sudah keluar di tab lain.";

nb::handle g_open_web;
nb::handle g_web_back;
nb::handle g_back_click;
nb::handle g_reload_click;

/// A centred, expanding container around `content`.
nb::object centred(nb::handle content) {
    nb::object f = ft();
    return f.attr("Container")(nb::arg("content") = content,
                               nb::arg("alignment") = f.attr("Alignment").attr("CENTER"),
                               nb::arg("expand") = true);
}

nb::object loading_ring() {
    return centred(ft().attr("ProgressRing")());
}

/// The notice, and with an address the button that opens it outside the
/// application.
nb::object browser_fallback(nb::handle url) {
    nb::object f = ft();
    nb::list column;
    column.append(
        f.attr("Text")(kInBrowser, nb::arg("color") = f.attr("Colors").attr("ON_SURFACE_VARIANT")));
    if (url.is_valid())
        column.append(f.attr("FilledButton")(
            "Buka", nb::arg("icon") = f.attr("Icons").attr("OPEN_IN_NEW"), nb::arg("url") = url));
    return centred(f.attr("Column")(column, nb::arg("tight") = true, nb::arg("spacing") = 10,
                                    nb::arg("horizontal_alignment") =
                                        f.attr("CrossAxisAlignment").attr("CENTER")));
}

/// Whether the web-view control shows pages here: in a browser (an embedded
/// frame) and on Android, iOS and macOS; flet's desktop Linux and Windows
/// clients only show an error in its place.
bool web_view_shows_pages(nb::handle page) {
    if (truthy(page.attr("web"))) return true;
    nb::object platform = page.attr("platform");
    nb::object platforms = ft().attr("PagePlatform");
    for (const char* p : {"ANDROID", "IOS", "MACOS"})
        if (platform.equal(platforms.attr(p))) return true;
    return false;
}

/// Whether `url` is an address the panel may show.
bool showable(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(url.ptr(), &size);
    if (!data) {
        PyErr_Clear(); // lone surrogates: not an address
        return false;
    }
    return is_showable_address(std::string_view(data, size_t(size)));
}

/// The web view of `url` in a column of its own, or the browser fallback
/// where the package is missing or its control cannot show pages.
///
/// The client matches a container's single content by position, so a new
/// web view put there in place of the old one would keep the old frame and
/// page; the controls of a list it matches by identity, so a web view in
/// a new column always gets a frame of its own, loading its own address.
nb::object web_view(nb::handle page, nb::handle url) {
    if (!web_view_shows_pages(page)) return browser_fallback(url);
    nb::object view;
    try {
        nb::module_ package = nb::module_::import_("flet_webview");
        view = package.attr("WebView")(nb::arg("url") = url, nb::arg("expand") = true);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return browser_fallback(url);
    }
    nb::list frame;
    frame.append(view);
    return ft().attr("Column")(frame, nb::arg("spacing") = 0, nb::arg("expand") = true);
}

/// Whether the load started under `generation` for `key` is still wanted.
bool current(nb::dict st, nb::handle key, nb::handle generation) {
    nb::dict state = shared(st);
    return !is_blocked(st) && state["section"].equal(key) && state["generation"].equal(generation);
}

/// The signed-in address of `path`, or None when the load ends here. The
/// page's session renews under the process's session lock; when the service
/// refused it, the page takes the remembered sign-in over from the store if
/// another page renewed it, and otherwise leaves the shell (unless the load
/// is stale or the page is not shown).
core::Coro section_link(nb::dict st, nb::object path, nb::object generation) {
    core::LockGuard held = co_await core::acquire(session_lock());
    if (!page_shown(st)) co_return nb::none(); // the tab went away meanwhile
    bool followed = false;
    if (behind(st)) {
        // Another page renewed this page's sign-in: take it over before the
        // spent token is sent.
        followed = true;
        nb::object restoring = st["auth"].attr("restore")();
        co_await restoring; // a false result: the link below finds the loss
    }
    AfterLoss next = AfterLoss::lost;
    for (;;) {
        nb::object linking = name("web_session")(st["auth"], path);
        try {
            nb::object url = co_await linking;
            co_return url;
        } catch (nb::python_error& e) {
            if (!e.matches(name("AuthLost"))) throw;
        }
        next = after_loss(st);
        if (next != AfterLoss::follow || followed) break;
        followed = true;
        nb::object restoring = st["auth"].attr("restore")();
        nb::object restored = co_await restoring;
        if (!truthy(restored)) {
            next = AfterLoss::lost;
            break;
        }
    }
    held.release();
    if (!shared(st)["generation"].equal(generation)) co_return nb::none();
    if (next == AfterLoss::signed_out) {
        next_generation(st);
        st["login_msg"].attr("value") = kSignedOutElsewhere;
        show_login(st);
    } else if (next != AfterLoss::quiet) {
        lost(st);
    }
    co_return nb::none();
}

core::Coro open_web(nb::dict st, nb::object key) {
    nb::object item = get(name("ITEMS"), key);
    if (item.is_none() || is_blocked(st) || !page_shown(st)) co_return nb::none();
    // Loads are told apart by the session generation as well as the
    // section: a load that outlived a sign-out never shows its page to the
    // next account.
    nb::object generation = shared(st)["generation"];
    nb::object holder = st["webview_holder"], page = st["page"];
    holder.attr("content") = nb::none();
    build_shell(st);
    page.attr("update")();

    nb::object path = item.attr("path");
    nb::object url;
    nb::object linking = section_link(st, path, generation).object();
    try {
        url = co_await linking;
        if (url.is_none()) co_return nb::none();
    } catch (nb::python_error& e) {
        if (e.matches(name("WebLinkError"))) {
            url = name("web_base")(st["base"]) + path;
        } else {
            if (e.matches(PyExc_Exception) && current(st, key, generation)) {
                // The sign-in's texts: no answer is a connection problem,
                // anything else (a programming error included) the service's.
                holder.attr("content") = centred(ft().attr("Container")());
                toast(st, name("login_error")(core::exception_value(e)), true);
                page.attr("update")();
            }
            // No answer, or an error answer: the window has said it; the
            // terminal gets one line. Anything else is a fault, with its trace.
            if (!e.matches(name("httpx").attr("HTTPError"))) throw;
            say(std::string("the section ") + core::utf8(core::str_of(item.attr("label"))) +
                " was not opened: " + one_line(core::exception_value(e)));
            co_return nb::none();
        }
    }
    if (!current(st, key, generation)) co_return nb::none();
    holder.attr("content") = showable(url) ? web_view(page, url) : browser_fallback(nb::handle());
    page.attr("update")();
    co_return nb::none();
}

core::Coro web_back(nb::dict st) {
    nb::object content = shown_view(st["webview_holder"]);
    try {
        if (nb::hasattr(content, "can_go_back")) {
            nb::object asking = content.attr("can_go_back")();
            nb::object can = co_await asking;
            if (truthy(can)) {
                nb::object going = content.attr("go_back")();
                co_await going;
            }
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    co_return nb::none();
}

void back_click(nb::dict st, nb::object) {
    st["page"].attr("run_task")(core::bind(g_web_back, st));
}

void reload_click(nb::dict st, nb::object) {
    start_open_web(st, shared(st)["section"]);
}

} // namespace

nb::object shown_view(nb::handle holder) {
    nb::object content = holder.attr("content");
    if (nb::hasattr(content, "controls")) {
        nb::object controls = content.attr("controls");
        if (nb::len(controls) == 1) return controls[0];
    }
    return content;
}

nb::object web_panel(nb::dict st) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors"), icons = f.attr("Icons");
    nb::object item = get(name("ITEMS"), shared(st)["section"]);
    nb::object title = item.is_none() ? nb::object(nb::str("")) : item.attr("label");
    nb::list row;
    row.append(f.attr("Text")(title, nb::arg("size") = 17,
                              nb::arg("weight") = f.attr("FontWeight").attr("W_800"),
                              nb::arg("expand") = true));
    row.append(f.attr("IconButton")(nb::arg("icon") = icons.attr("ARROW_BACK_IOS_NEW"),
                                    nb::arg("tooltip") = "Halaman sebelumnya",
                                    nb::arg("on_click") = core::bind(g_back_click, st)));
    row.append(f.attr("IconButton")(nb::arg("icon") = icons.attr("REFRESH"),
                                    nb::arg("tooltip") = "Muat ulang",
                                    nb::arg("on_click") = core::bind(g_reload_click, st)));
    nb::dict bottom;
    bottom["bottom"] = f.attr("BorderSide")(1, colors.attr("OUTLINE_VARIANT"));
    nb::object head =
        f.attr("Container")(nb::arg("content") = f.attr("Row")(row, nb::arg("spacing") = 4),
                            nb::arg("padding") = f.attr("Padding")(16, 6, 8, 6),
                            nb::arg("bgcolor") = colors.attr("SURFACE"),
                            nb::arg("border") = f.attr("Border")(**bottom));
    nb::object holder = st["webview_holder"];
    if (holder.attr("content").is_none()) holder.attr("content") = loading_ring();
    // The same panel column every time, only its head bar new: the client
    // keys the controls of a list by identity, so a new column around the
    // holder would build the web view's frame anew (and load its link again).
    nb::list controls;
    controls.append(head);
    controls.append(holder);
    nb::object panel = st["web_panel"];
    panel.attr("controls") = controls;
    return panel;
}

void start_open_web(nb::handle st, nb::handle key) {
    nb::borrow<nb::dict>(st)["page"].attr("run_task")(core::bind(g_open_web, st), key);
}

void init_web() {
    auto ev = [] { return nb::arg("e").none() = nb::none(); };
    g_open_web = core::coroutine_function(
                     nb::cpp_function(&open_web, nb::arg("st"), nb::arg("key").none()), "open_web")
                     .release();
    g_web_back =
        core::coroutine_function(nb::cpp_function(&web_back, nb::arg("st")), "web_back").release();
    g_back_click =
        core::plain_function(nb::cpp_function(&back_click, nb::arg("st"), ev()), "back_click")
            .release();
    g_reload_click =
        core::plain_function(nb::cpp_function(&reload_click, nb::arg("st"), ev()), "reload_click")
            .release();
}

} // namespace app::edge
