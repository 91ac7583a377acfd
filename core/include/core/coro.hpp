// core/coro.hpp: C++20 coroutines that are real Python coroutines.
//
// A function returning `core::Coro` is a C++ coroutine whose call yields a
// Python coroutine object: `asyncio.iscoroutine()` holds for it, it starts
// lazily at its first `send(None)`, and `send`, `throw` and `close` behave as
// they do for an `async def` coroutine. Inside the body, `co_await` takes any
// Python awaitable (a coroutine, a Future or Task, any object with
// `__await__`) and yields its result as `nb::object`; a Python exception from
// the awaitable is thrown at the `co_await` as `nb::python_error`, which the
// body may catch by kind (`e.matches(PyExc_OSError)`) and must rethrow when it
// does not handle it. A C++ exception that escapes the body is raised in
// Python with the mapping of `core::set_python_error`.
//
//     core::Coro fetch(nb::object client, nb::object url) {
//         nb::object response = co_await client.attr("get")(url);
//         co_return response.attr("status_code");
//     }
//
// Besides Python awaitables, a body may `co_await` only the runtime's own
// awaiters (`PyAwait` and the ones of core/asyncio.hpp, which carry the
// `runtime_awaiter` mark); anything else fails to compile, since a foreign
// awaiter would suspend the frame with nothing for Python to drive.
//
// Parameters are stored in the coroutine frame: take them by value, never by
// reference. Bodies run with the GIL held, on the thread that drives them.
//
// Never write a lambda with captures inside a `co_await` expression: GCC 12
// destroys its captures twice. Name it first (`auto work = [..] {..};`).
//
// Python objects and the garbage collector. Everything the runtime gives to
// Python shows its references to the collector, so cycles through it are
// freed as cycles through `async def` coroutines and closures are:
// - A coroutine function (`def_async`, `coroutine_function`) keeps the call's
//   arguments in its coroutine object, where the collector sees them, and
//   makes the C++ frame only at the first `send`. So a coroutine that is
//   never started never hides a reference. A call whose arguments do not
//   bind to the parameters (missing, surplus, unknown names) is refused at
//   once, as for `async def`; converting them to the C++ types happens with
//   the frame, so those errors surface at the first `send` (the await).
//   Dropped unstarted, it warns "coroutine '...' was never awaited", as
//   native ones do.
// - The locals of a started frame, its parameters included, are invisible
//   to the collector: a cycle through a suspended frame lives until the
//   coroutine finishes or is closed (asyncio finishes or cancels its tasks).
//   Bind coroutines with `def_async` (or `coroutine_function`) for this: a
//   `Coro` that a plain nanobind function returns has its frame made at the
//   call.
// - State of a handler, a listener or a task is given with `core::bind`,
//   never captured in a C++ closure (a C++ closure handed to Python hides its
//   captures from the collector): the handler is a module-level C++ function
//   wrapped once at module init, and its state is Python objects bound to it
//   with `functools.partial`:
//       g_on_click = core::plain_function(
//           nb::cpp_function(&on_click, nb::arg("state"), nb::arg("e")), "on_click").release();
//       button.attr("on_click") = core::bind(g_on_click, state);  // state: a dict
//
// A module must call `core::init_runtime()` in its init function before any
// of this is used.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

namespace core {
namespace nb = nanobind;

/// Creates the runtime's Python types for the calling module. Call once from
/// the module's init function.
void init_runtime(nb::module_& m);

namespace detail {

/// State shared by the Python object and the C++ frame of one coroutine.
struct PromiseBase {
    /// The iterator of the awaitable the body is suspended on; every `send`
    /// and `throw` goes to it until it finishes (as `yield from` does).
    nb::object sub;
    /// The value that the suspended awaitable yielded, to pass outward.
    nb::object yielded;
    /// The outcome of the finished await, picked up by `await_resume`.
    nb::object await_value;
    std::optional<nb::python_error> await_error;
    /// The outcome of the body.
    nb::object result;
    std::exception_ptr exception;
};

/// Starts awaiting `awaitable`: true when the body must suspend (the
/// awaitable yielded), false when its outcome is already stored.
bool start_await(PromiseBase& p, nb::handle awaitable) noexcept;

/// Hands the stored outcome of an await to the body.
nb::object finish_await(PromiseBase& p);

/// Wraps a fresh coroutine frame into a new Python coroutine object.
nb::object wrap_frame(std::coroutine_handle<> frame, PromiseBase* promise);

template <typename T>
concept PyHandle = std::is_base_of_v<nb::handle, std::remove_cvref_t<T>>;

/// The runtime's own C++ awaiters: they suspend a body only through
/// `start_await`, which leaves the value to yield and the iterator to resume.
template <typename T>
concept RuntimeAwaiter = requires { typename std::remove_cvref_t<T>::runtime_awaiter; };

template <typename> inline constexpr bool always_false = false;

} // namespace detail

/// Awaits a Python awaitable from inside a `Coro` body. Awaiters made for the
/// runtime derive from it (core/asyncio.hpp's `LockAcquire`).
struct PyAwait {
    /// Marks the awaiters that a `Coro` body may `co_await`.
    using runtime_awaiter = void;

    nb::object awaitable;
    detail::PromiseBase* promise = nullptr;

    bool await_ready() const noexcept { return false; }
    template <typename P> bool await_suspend(std::coroutine_handle<P> h) noexcept {
        promise = &h.promise();
        return detail::start_await(*promise, awaitable);
    }
    nb::object await_resume() { return detail::finish_await(*promise); }
};

/// The return type of a C++ coroutine body; converts to the Python coroutine.
class [[nodiscard]] Coro {
  public:
    struct promise_type : detail::PromiseBase {
        Coro get_return_object() {
            return Coro(
                detail::wrap_frame(std::coroutine_handle<promise_type>::from_promise(*this), this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void unhandled_exception() noexcept { exception = std::current_exception(); }

        template <typename T> void return_value(T&& value) {
            result = nb::cast(std::forward<T>(value));
        }

        template <detail::PyHandle T> PyAwait await_transform(T&& awaitable) {
            if constexpr (std::is_same_v<std::remove_cvref_t<T>, nb::object> &&
                          !std::is_lvalue_reference_v<T>)
                return PyAwait{std::move(awaitable)}; // a temporary: no new reference
            else
                return PyAwait{nb::borrow(awaitable)};
        }
        /// The runtime's C++ awaiters (such as the ones of core/asyncio.hpp) pass through.
        template <detail::RuntimeAwaiter A>
            requires(!detail::PyHandle<A>)
        A&& await_transform(A&& awaiter) noexcept {
            return std::forward<A>(awaiter);
        }
        /// Anything else is refused: its suspension would hand Python no value
        /// to yield and nothing to resume, and the interpreter would crash.
        template <typename A>
            requires(!detail::PyHandle<A> && !detail::RuntimeAwaiter<A>)
        A&& await_transform(A&& awaiter) noexcept {
            static_assert(
                detail::always_false<A>,
                "co_await in a core::Coro body takes a Python awaitable (nb::handle or a "
                "subclass) or one of the runtime's awaiters (core::PyAwait and core/asyncio.hpp); "
                "other C++ awaiters cannot suspend a Python coroutine");
            return std::forward<A>(awaiter);
        }
    };

    Coro() = default;
    Coro(Coro&&) noexcept = default;
    Coro& operator=(Coro&&) noexcept = default;
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;

    /// The Python coroutine object.
    nb::object object() && { return std::move(m_object); }
    PyObject* release() { return m_object.release().ptr(); }

  private:
    explicit Coro(nb::object o) : m_object(std::move(o)) {}
    nb::object m_object;
};

/// The stub types of a coroutine function: `returns`, the type its coroutine
/// gives when awaited, and the types of the parameters `params` names (by
/// name; the others keep the one nanobind renders of their C++ type).
struct types {
    const char* returns;
    std::initializer_list<std::pair<const char*, const char*>> params = {};
};

/// Wraps `target`, a callable that returns a coroutine, into a coroutine
/// function: `inspect.iscoroutinefunction()` holds for it and for the bound
/// method it gives as a class attribute, and `inspect.signature()` reports
/// `signature` (by default the one nanobind records for the target); its
/// `__annotations__` hold the types nanobind renders for the target, those
/// of `typed` taking their place.
/// Calling it makes a coroutine object that holds `target` and the call's
/// arguments and calls `target` at the first `send`; when `target` gives a
/// C++ coroutine, that coroutine object takes over its frame, otherwise it
/// delegates to what `target` gave, as `await` would.
nb::object coroutine_function(nb::handle target, const char* name,
                              nb::handle signature = nb::handle(), const types* typed = nullptr);

/// Wraps a plain callable the same way, without the coroutine mark, so that
/// `inspect.signature()` can read it (UI frameworks count the parameters of
/// event handlers to decide whether to pass the event).
nb::object plain_function(nb::handle target, const char* name, nb::handle signature = nb::handle());

/// Binds a C++ coroutine as a module function or, with `nb::is_method()`, as
/// a method of the class `scope`; the extras are nanobind's (`nb::arg`, ...).
template <typename Func, typename... Extra>
void def_async(nb::handle scope, const char* name, Func&& f, const Extra&... extra) {
    nb::object fn =
        nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(scope), extra...);
    nb::setattr(scope, name, coroutine_function(fn, name));
}

/// `def_async` with the stub types of the coroutine function.
template <typename Func, typename... Extra>
void def_async(nb::handle scope, const char* name, const types& typed, Func&& f,
               const Extra&... extra) {
    nb::object fn =
        nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::scope(scope), extra...);
    nb::setattr(scope, name, coroutine_function(fn, name, nb::handle(), &typed));
}

namespace detail {
/// `functools.partial`, looked up by `init_runtime`.
nb::handle partial_type() noexcept;
} // namespace detail

/// A handler bound to its state, the one way to give a UI event handler, a
/// listener or a task state of its own: `functools.partial(fn, captures...)`.
/// `fn` is a function object made once at module init (with
/// `coroutine_function` or `plain_function` over a module-level C++
/// function), and the captures are Python objects (keep mutable state in a
/// `dict` or another Python container), so every cycle between controls,
/// handlers and state is visible to the garbage collector. `inspect` sees
/// through the partial: a bound coroutine function is still one, and its
/// signature lacks the bound parameters.
///     g_on_click = core::plain_function(nb::cpp_function(&on_click, ...), "on_click").release();
///     button.attr("on_click") = core::bind(g_on_click, state);
template <typename... A> nb::object bind(nb::handle fn, A&&... captures) {
    return detail::partial_type()(fn, std::forward<A>(captures)...);
}

} // namespace core

namespace nanobind::detail {

template <> struct type_caster<core::Coro> {
    NB_TYPE_CASTER(core::Coro, const_name("collections.abc.Coroutine"))

    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(core::Coro&& c, rv_policy, cleanup_list*) noexcept {
        return c.release();
    }
};

} // namespace nanobind::detail
