// gorvald/screen.cpp: the full-window block layer of a control code, its
// update button and the block listener that shows it.
#include "edge.hpp"

#include "core/coro.hpp"
#include "core/pyutil.hpp"

namespace gorvald::edge {

namespace {

/// The update button's handler and the block listener, made by `init_screen`
/// (process lifetime).
nb::handle press_update_function;
nb::handle on_blocked_function;

/// The update button of a block screen.
void press_update(nb::object on_update, nb::object) {
    on_update();
}

/// The block listener: the signer calls it with the block answer's details.
void on_blocked(nb::object page, nb::object on_update, nb::object info) {
    nb::object code = info.attr("get")("code", core::to_str(kUpdateRequired));
    nb::object message = info.attr("get")("message", "");
    block(page, code, message, on_update);
}

} // namespace

void init_screen() {
    press_update_function =
        core::plain_function(
            nb::cpp_function(&press_update, nb::arg("on_update"), nb::arg("e") = nb::none()),
            "press_update")
            .release();
    on_blocked_function =
        core::plain_function(nb::cpp_function(&on_blocked, nb::arg("page"),
                                              nb::arg("on_update").none(), nb::arg("info")),
                             "on_blocked")
            .release();
}

nb::object center() {
    nb::object ft = core::flet();
    if (nb::hasattr(ft, "Alignment") && nb::hasattr(ft.attr("Alignment"), "CENTER"))
        return ft.attr("Alignment").attr("CENTER");
    return ft.attr("alignment").attr("center");
}

void block(core::Page page, core::typed<"str"> code, core::typed<"str"> message,
           core::Callback on_update) {
    nb::object latest = nb::getattr(page, "_app_control_blocked", nb::none());
    if (latest.equal(code)) return;

    // Lone surrogates pass through: a message that holds them reaches the
    // framework as it was given.
    const auto code8 = core::text_of(code, core::Surrogates::pass);
    const auto message8 = core::text_of(message, core::Surrogates::pass);
    const auto& texts = texts_for(code8);
    nb::object ft = core::flet();

    nb::dict title_kw;
    title_kw["size"] = kCard.title_size;
    title_kw["weight"] = ft.attr("FontWeight").attr("W_700");
    nb::dict text_kw;
    text_kw["size"] = kCard.text_size;
    nb::list controls;
    controls.append(ft.attr("Text")(core::to_str(texts.title), **title_kw));
    controls.append(ft.attr("Text")(core::to_str(shown_message(code8, message8)), **text_kw));
    if (has_update_button(code8, !on_update.is_none())) {
        nb::dict button_kw;
        button_kw["on_click"] = core::bind(press_update_function, on_update);
        controls.append(ft.attr("FilledButton")(core::to_str(kUpdateButton), **button_kw));
    }

    nb::dict column_kw;
    column_kw["controls"] = controls;
    column_kw["spacing"] = kCard.spacing;
    column_kw["tight"] = true;
    nb::dict card_kw;
    card_kw["content"] = ft.attr("Column")(**column_kw);
    card_kw["padding"] = kCard.padding;
    card_kw["width"] = kCard.width;
    card_kw["border_radius"] = kCard.border_radius;
    nb::object colors = ft.attr("Colors");
    if (nb::hasattr(colors, "SURFACE_CONTAINER_HIGHEST"))
        card_kw["bgcolor"] = colors.attr("SURFACE_CONTAINER_HIGHEST");
    nb::dict layer_kw;
    layer_kw["content"] = ft.attr("Container")(**card_kw);
    layer_kw["expand"] = true;
    layer_kw["alignment"] = center();
    layer_kw["bgcolor"] = colors.attr("SURFACE");
    for (const char* side : {"left", "top", "right", "bottom"})
        layer_kw[side] = 0;
    nb::object layer = ft.attr("Container")(**layer_kw);

    page.attr("overlay").attr("append")(layer);
    // Recorded only now that the layer is really shown: a failed build must
    // not silence the next block of the same code.
    nb::setattr(page, "_app_control_blocked", code);
    try {
        page.attr("update")();
    } catch (nb::python_error& e) {
        // A page that can no longer be drawn keeps the layer for later.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
}

nb::object block_listener(nb::handle page, nb::handle on_update) {
    return core::bind(on_blocked_function, page, on_update);
}

} // namespace gorvald::edge
