// app/login.cpp: the login screen: its failure texts, the sign-in handler,
// the hero and form panels, and the session-lost path.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/errors.hpp"

#include <string>

namespace app::edge {
namespace {

constexpr const char* kFillIn = "Isi email dan kata sandi.";
constexpr const char* kChecking = "Memeriksa\u2026";
constexpr const char* kSignIn = "Masuk";
constexpr const char* kSessionEnded = "Sesi berakhir. Silakan masuk lagi.";

// Holds the reference that init_login releases into it; nothing gives it back, so the function
// lives as long as the process.
nb::handle g_sign_in;

/// The HTTP status of an `HTTPStatusError`, when it is an integer.
std::optional<long> status_of(nb::handle exc) {
    // A missing attribute reads as None here and below, and ends as nullopt, which login_error
    // then classes as a service failure instead of raising a second error.
    nb::object response = nb::getattr(exc, "response", nb::none());
    if (response.is_none()) return std::nullopt;
    nb::object status = nb::getattr(response, "status_code", nb::none());
    // Subclasses of int, such as the members of an IntEnum, pass this check too.
    if (!PyLong_Check(status.ptr())) return std::nullopt;
    const long value = PyLong_AsLong(status.ptr());
    // -1 is both a legal value and the error mark, so the pending error decides. It must be
    // cleared, or it would surface in some later, unrelated Python call.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

/// A text field's value as a Python text; None counts as the empty text.
nb::object value_text(nb::handle field) {
    nb::object value = field.attr("value");
    return value.is_none() ? nb::object(nb::str("")) : value;
}

/// Back to idle, after every attempt that reached the network.
void finish_attempt(nb::dict st) {
    // The password is emptied after a success as well, since the same field object is shown again
    // at the next login screen. The message is left alone, so a failure text set before this call
    // stays visible.
    st["password"].attr("value") = "";
    nb::object button = st["login_btn"];
    button.attr("disabled") = false;
    button.attr("content") = kSignIn;
    st["page"].attr("update")();
}

// Checks the input, locks the button, awaits the login and then opens the shell. Failures the user
// can act on end here as a message; others are rethrown after the form is idle again.
core::Coro sign_in(nb::dict st, nb::object) {
    nb::object page = st["page"], button = st["login_btn"], message = st["login_msg"];
    nb::object email = st["email"], password = st["password"];
    // The button's disabled flag is also the guard against a second attempt: main_coro binds this
    // handler to the password field's submit too, which a disabled button does not stop. There is
    // no await between this test and setting the flag.
    if (truthy(button.attr("disabled"))) co_return nb::none();
    nb::object pw = password.attr("value");
    // Only the email is stripped before the test. An email of blanks is refused, while a password
    // of blanks goes to the service unchanged.
    if (!truthy(value_text(email).attr("strip")()) || pw.is_none() || !truthy(pw)) {
        message.attr("value") = kFillIn;
        page.attr("update")();
        co_return nb::none();
    }
    button.attr("disabled") = true;
    button.attr("content") = kChecking;
    message.attr("value") = "";
    // Sends the locked state to the page before the coroutine suspends, so the user sees it while
    // the request runs.
    page.attr("update")();

    signing_in(st);
    nb::object attempt =
        st["auth"].attr("login")(value_text(email).attr("strip")(), value_text(password),
                                 nb::arg("remember") = truthy(st["remember"].attr("value")));
    // The flag moves enter_shell out of the try block, so an error while building the shell is not
    // reported as a failed sign-in.
    bool signed_in = false;
    try {
        co_await attempt;
        signed_in = true;
    } catch (nb::python_error& e) {
        // A cancellation is a BaseException but not an Exception, so it gets no message; being
        // unmapped, it still resets the form and is rethrown.
        const bool mapped =
            e.matches(name("AuthLost")) || e.matches(name("httpx").attr("HTTPError"));
        if (mapped || e.matches(PyExc_Exception)) {
            // An error without a text of its own (an answer that is not
            // JSON, a missing token, a failing token store) still tells the
            // user something; it then goes on to the framework.
            message.attr("value") = login_error(core::exception_value(e));
        }
        if (!mapped) {
            finish_attempt(st);
            throw;
        }
    }
    if (signed_in) {
        try {
            enter_shell(st);
        } catch (...) {
            // Catches C++ exceptions as well as Python ones; otherwise the button would stay
            // disabled and block further attempts.
            finish_attempt(st);
            throw;
        }
    }
    // Reached after a success and after a mapped failure; in the second case the update inside
    // also brings the message to the page.
    finish_attempt(st);
    co_return nb::none();
}

// Builds one row of the hero panel: a tinted icon badge beside a title and a description. The text
// column expands, so it takes the width the badge leaves.
nb::object point(nb::handle icon, const char* title, const char* description) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors");
    nb::object cyan = name("CYAN");
    nb::object weight = f.attr("FontWeight");
    nb::object badge = f.attr("Container")(
        nb::arg("content") = f.attr("Icon")(icon, nb::arg("color") = cyan, nb::arg("size") = 19),
        nb::arg("padding") = 9, nb::arg("border_radius") = 10,
        nb::arg("bgcolor") = colors.attr("with_opacity")(0.12, cyan));
    nb::list lines;
    lines.append(f.attr("Text")(title, nb::arg("color") = colors.attr("WHITE"),
                                nb::arg("weight") = weight.attr("W_700")));
    lines.append(f.attr("Text")(
        description, nb::arg("color") = colors.attr("with_opacity")(0.78, colors.attr("WHITE")),
        nb::arg("size") = 12.5));
    nb::list children;
    children.append(badge);
    children.append(f.attr("Column")(lines, nb::arg("spacing") = 1, nb::arg("expand") = true));
    return f.attr("Row")(children, nb::arg("spacing") = 14);
}

// Builds the advertising side of the login screen. Its visibility is computed from the width at
// build time and stays so until show_login builds a new panel.
nb::object hero_panel(nb::dict st) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors"), icons = f.attr("Icons");
    nb::object white = colors.attr("WHITE"), heavy = f.attr("FontWeight").attr("W_800");
    nb::list brand;
    brand.append(name("brand_mark")());
    brand.append(f.attr("Text")("Lumaroo", nb::arg("size") = 21, nb::arg("weight") = heavy,
                                nb::arg("color") = white));
    nb::list items;
    items.append(f.attr("Row")(brand, nb::arg("spacing") = 12));
    items.append(f.attr("Container")(nb::arg("height") = 18));
    items.append(f.attr("Text")("Semua pembayaran masuk,\nsatu tampilan.", nb::arg("size") = 34,
                                nb::arg("weight") = heavy, nb::arg("color") = white));
    items.append(f.attr("Text")(
        "Pantau perangkat penerima dan cocokkan mutasi bank dengan data penjualan Anda.",
        nb::arg("size") = 14.5, nb::arg("color") = colors.attr("with_opacity")(0.82, white)));
    items.append(f.attr("Container")(nb::arg("height") = 14));
    items.append(point(icons.attr("PHONE_ANDROID"), "Perangkat penerima",
                       "Lihat HP penerima pembayaran yang terhubung."));
    items.append(point(icons.attr("COMPARE_ARROWS"), "Rekonsiliasi",
                       "Temukan selisih antara laporan toko dan rekening."));
    items.append(
        point(icons.attr("SHIELD_OUTLINED"), "Aman", "Data sumber tidak pernah diubah otomatis."));
    nb::object column =
        f.attr("Column")(items, nb::arg("spacing") = 12,
                         nb::arg("alignment") = f.attr("MainAxisAlignment").attr("CENTER"));
    return f.attr("Container")(nb::arg("content") = column, nb::arg("gradient") = name("GRADIENT"),
                               nb::arg("padding") = 48, nb::arg("expand") = true,
                               nb::arg("visible") = wide(st));
}

nb::object form_panel(nb::dict st) {
    nb::object f = ft();
    nb::object colors = f.attr("Colors"), heavy = f.attr("FontWeight").attr("W_800");
    nb::list brand;
    brand.append(name("brand_mark")(30));
    brand.append(f.attr("Text")("Lumaroo", nb::arg("size") = 18, nb::arg("weight") = heavy));
    nb::list items;
    // The exact opposite of the hero panel's visibility, so the brand appears once: at 900 pixels
    // in the hero, at 899 here.
    items.append(f.attr("Row")(brand, nb::arg("spacing") = 10, nb::arg("visible") = !wide(st)));
    items.append(f.attr("Text")("Masuk", nb::arg("size") = 26, nb::arg("weight") = heavy));
    items.append(f.attr("Text")("Gunakan akun Lumaroo Anda.",
                                nb::arg("color") = colors.attr("ON_SURFACE_VARIANT")));
    items.append(f.attr("Container")(nb::arg("height") = 6));
    // These controls are made once in main_coro and reused by each build, so a typed email and the
    // current message survive a rebuild. The order in this list is the order on screen.
    for (const char* control : {"email", "password", "remember", "login_msg", "login_btn"})
        items.append(st[control]);
    items.append(f.attr("Container")(nb::arg("height") = 8));
    nb::object updater = st["updater"];
    // Without an updater there is no version to show, and an empty container takes the place.
    items.append(updater.is_none() ? f.attr("Container")()
                                   : name("pellard").attr("version_panel")(st["page"], updater));
    nb::object column = f.attr("Column")(items, nb::arg("spacing") = 12, nb::arg("tight") = true,
                                         nb::arg("horizontal_alignment") =
                                             f.attr("CrossAxisAlignment").attr("START"));
    return f.attr("Container")(nb::arg("content") = column, nb::arg("padding") = 32,
                               nb::arg("alignment") = f.attr("Alignment").attr("CENTER"),
                               nb::arg("expand") = true,
                               nb::arg("bgcolor") = colors.attr("SURFACE"));
}

} // namespace

// Turns the exception into plain facts, so the choice of text stays in the Python-free rules. An
// HTTPStatusError with status 429 gives the too-many-attempts text; a connection time-out is a
// RequestError and gives the no-connection text.
nb::str login_error(core::typed<"BaseException"> exc) {
    nb::object httpx = name("httpx");
    FailureFacts facts;
    facts.auth_lost = is_instance(exc, name("AuthLost"));
    facts.status_error = is_instance(exc, httpx.attr("HTTPStatusError"));
    if (facts.status_error) facts.status = status_of(exc);
    facts.request_error = is_instance(exc, httpx.attr("RequestError"));
    return core::to_str(login_failure_text(classify_login_failure(facts)));
}

void show_login(nb::dict st) {
    // A block is final: nothing is put back under the block layer.
    if (is_blocked(st)) return;
    // Both panels are built before the page is cleared, so an exception while building them leaves
    // the old screen in place.
    nb::object hero = hero_panel(st);
    nb::object form = form_panel(st);
    nb::list panels;
    panels.append(hero);
    panels.append(form);
    nb::object page = st["page"];
    page.attr("controls").attr("clear")();
    page.attr("controls")
        .attr("append")(ft().attr("Row")(panels, nb::arg("expand") = true, nb::arg("spacing") = 0));
    // From here on_resize and on_connect no longer treat the page as showing the shell, so a
    // resize does not build the shell over the form.
    st["screen"] = kLoginScreen;
    page.attr("update")();
}

// The message is set before show_login because that call sends the page update. On a blocked page
// show_login returns at once, and just the generation and the unseen message change.
void lost(nb::dict st) {
    next_generation(st);
    st["login_msg"].attr("value") = kSessionEnded;
    show_login(st);
}

// Null until init_login has run, so that must come before main_coro binds the handler. The caller
// gets a borrowed handle.
nb::handle sign_in_fn() {
    return g_sign_in;
}

void init_login() {
    // The event defaults to None, so the handler can also be called with the record alone.
    nb::object fn = nb::cpp_function(&sign_in, nb::arg("st"), nb::arg("e").none() = nb::none());
    g_sign_in = core::coroutine_function(fn, "sign_in").release();
}

} // namespace app::edge
