// core/pyutil.hpp: small Python-side helpers used by several modules.
//
// Objects of other Python modules are looked up once, at module init (on the
// importing thread, with the GIL held), into `nb::handle`s kept for the life of
// the process. Each module keeps them in one record, `Imported imported`,
// declared in its `edge.hpp` and filled by `init_imported()` in its `edge.cpp`:
//
//     struct Imported { nb::handle json_dumps; };
//     void init_imported() { imported.json_dumps = core::import_attr("json", "dumps"); }
//
// Never import or call Python inside a function-local `static` or another lazy
// initialiser: a worker thread that reaches it while another thread holds the
// initialiser's guard (and waits for the GIL inside the import) blocks with the
// GIL held, and both threads wait forever. Attributes that callers or tests
// replace (`time.monotonic`) are read from the kept module at each use.
#pragma once

#include "core/atomic_file.hpp"

#include <nanobind/nanobind.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {
namespace nb = nanobind;

/// `module` imported (then its attribute `attr`, when given), kept for the life
/// of the process. For module init only (see above).
nb::handle import_attr(const char* module, const char* attr = nullptr);

/// `from module import name` at the time of the call: the attribute `name`
/// of `module` (a dotted name imports its last part); ImportError when the
/// module cannot be imported or has no such attribute, as the statement
/// raises it.
nb::object import_from(const std::string& module, const char* name);

/// The UI framework `flet`, imported at each call: only the code that builds
/// controls needs it, so loading a module never does.
nb::module_ flet();

/// A Python list of `items`, in their order.
nb::list list_of(std::initializer_list<nb::handle> items);

/// One attribute an object carries, with its type as stub text (`str | None`).
struct Attribute {
    const char* name;
    const char* type;
};

/// Records the attributes that the objects of class `cls` carry in their own
/// dict (set by its `__init__`, not properties) as the class's annotations,
/// where the stub generator and `typing` read them.
void declare_attributes(nb::handle cls, std::initializer_list<Attribute> attributes);

/// A `typing.Protocol` class `name` of `module`, the type of an object that
/// a caller supplies: `body` is the class's Python text (its docstring and
/// its methods with their types and docstrings; `collections.abc` and
/// `typing` are in scope). Type checkers read it from the stub, and a
/// program may name it at run time as well.
nb::object protocol(nb::handle module, const char* name, const char* body);

/// `bool(value)`, raising what `__bool__` raises.
bool truthy(nb::handle value);

/// `mapping.get(key)`: None when the key is absent.
template <class Key> nb::object get(nb::handle mapping, const Key& key) {
    return mapping.attr("get")(key);
}
/// `mapping.get(key, fallback)`.
template <class Key> nb::object get(nb::handle mapping, const Key& key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

/// A Python `str` from UTF-8 (lone surrogates encoded by `utf8` come back as
/// they were); invalid UTF-8 raises UnicodeDecodeError.
nb::str to_str(std::string_view utf8);

/// The UTF-8 form of a `str`, lone surrogates encoded as they are
/// ("surrogatepass"), so every text has one; TypeError for anything else.
std::string utf8(nb::handle text);

/// The strict UTF-8 form of a `str`, kept by the string itself (valid while
/// `text` lives); a text with lone surrogates raises UnicodeEncodeError, as
/// encoding it would, and anything else TypeError.
std::string_view utf8_view(nb::handle text);

/// `utf8_view`, with no value for a text that holds lone surrogates.
std::optional<std::string_view> strict_utf8_view(nb::handle text);

/// What `text_of` does with a text that holds lone surrogates.
enum class Surrogates {
    refuse, ///< no value: the text has no UTF-8 form
    pass,   ///< encoded as they are, as `utf8` does
};

/// The UTF-8 form of a value that is a `str` (a subclass included); no value
/// for anything else.
std::optional<std::string> text_of(nb::handle value, Surrogates surrogates = Surrogates::refuse);

/// `str(value)`, raising what `__str__` raises. (`nb::str(x)` is that only
/// for a handle or an object: given an attribute or item accessor it casts
/// without converting.)
nb::str str_of(nb::handle value);

/// A read-only view of the bytes of a buffer object (`bytes`, `bytearray`,
/// `memoryview`, ...), released on every exit of the scope that holds it.
/// Objects without the buffer protocol raise TypeError.
class BufferView {
  public:
    explicit BufferView(nb::handle object);
    ~BufferView();
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    std::string_view bytes() const noexcept {
        return {static_cast<const char*>(m_view.buf), static_cast<std::size_t>(m_view.len)};
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(m_view.len); }

  private:
    Py_buffer m_view;
};

/// `json.loads(document)` (a `str`, or bytes in any encoding `json` detects);
/// no value when it is no JSON text or is nested deeper than the parser goes.
std::optional<nb::object> parse_json(nb::handle document);

/// The JSON value of bytes that must be UTF-8 (a byte-order mark is not
/// skipped); no value when they are not UTF-8 or `parse_json` gives none.
std::optional<nb::object> parse_json_utf8(nb::handle data);

/// Raises ValueError from `e` (a RecursionError of a JSON parser), with its
/// text: a document nested deeper than the parser goes cannot be parsed.
[[noreturn]] void raise_too_deep(const nb::python_error& e);

/// The result of `parse()`, a call of a JSON parser (`json.loads`, an httpx
/// answer's `json()`), with nesting too deep for the parser raised as the
/// ValueError every other text that cannot be parsed gives.
template <class Parse> nb::object parse_json_strictly(Parse&& parse) {
    try {
        return parse();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        raise_too_deep(e);
    }
}

/// Decodes strict standard Base64 (see core/base64.hpp) with CPython's
/// binascii; no value when `text` is not strict Base64.
std::optional<nb::bytes> b64decode_strict(std::string_view text);

/// A path-like object (`os.fspath`) as a filesystem path.
std::filesystem::path to_path(nb::handle path_like);

/// A filesystem path as a Python `str`.
nb::str path_str(const std::filesystem::path& path);

/// `pathlib.Path(path_like)`.
nb::object as_path(nb::handle path_like);
/// A filesystem path as a `pathlib.Path`.
nb::object as_path(const std::filesystem::path& path);
/// The bytes of the regular file `path`, read with the GIL released. Anything
/// else there (a named pipe, a folder, a device) raises OSError at once, as a
/// file that cannot be read does: errno and the path (core/regular_file.hpp).
/// A path holding a NUL character raises ValueError, as `open()` does.
nb::bytes read_file(const std::filesystem::path& path);

/// Runs `body()` and then calls `resource.close()`, also when `body` throws
/// (Python's `with contextlib.closing(resource)`); returns what `body` returns.
/// An error of the closing after a successful body propagates.
template <typename F> auto closing(nb::handle resource, F&& body) -> decltype(body()) {
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
        try {
            body();
        } catch (...) {
            resource.attr("close")();
            throw;
        }
        resource.attr("close")();
    } else {
        R result = [&]() -> R {
            try {
                return body();
            } catch (...) {
                resource.attr("close")();
                throw;
            }
        }();
        resource.attr("close")();
        return result;
    }
}

/// `core::atomic_write` without the GIL; a failure raises OSError with the
/// errno and the file name of the step that failed.
void write_atomic(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options = {});

} // namespace core
