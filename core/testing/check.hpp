// core/testing/check.hpp: a very small test framework for the native tests.
//
//     TEST_CASE("a stale token is renewed once") {
//         CHECK(is_stale(now, expiry));
//         CHECK_EQ(parse("07:30"), 450);
//     }
#pragma once

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace check {

struct Case {
    // Only the pointer is kept, so the text must outlive the registry, as a string literal does.
    const char* name;
    std::function<void()> body;
};

std::vector<Case>& registry();
void fail(const char* file, int line, const std::string& what);

/// A new, empty folder `<temp>/<prefix><name>` for one case (an older one of
/// that name is removed first).
std::filesystem::path scratch_folder(const std::string& prefix, const char* name);

// Constructing one adds a case. TEST_CASE makes a static object of it, so the cases are listed
// before main starts.
struct Register {
    Register(const char* name, std::function<void()> body) {
        registry().push_back({name, std::move(body)});
    }
};

template <typename A, typename B>
void check_eq(const A& a, const B& b, const char* expr, const char* file, int line) {
    // Written with == alone, so types without != can be compared.
    if (!(a == b)) {
        std::ostringstream s;
        s << expr;
        // Values are printed only if both can be streamed; otherwise the message is the bare
        // expression. CHECK_EQ(n, 450) with n at 449 gives "n == 450 (449 vs 450)".
        if constexpr (requires(std::ostream& o) {
                          o << a;
                          o << b;
                      })
            s << " (" << a << " vs " << b << ")";
        fail(file, line, s.str());
    }
}

} // namespace check

// Two steps are needed because ## pastes its operands unexpanded; the outer macro turns __LINE__
// into its number first.
#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// Ends in a function header, so the braces that follow become the body. Names come from the line
// number, hence one case per line; static keeps equal numbers in different files apart.
#define TEST_CASE(name)                                                                            \
    static void CHECK_CAT(check_case_, __LINE__)();                                                \
    static ::check::Register CHECK_CAT(check_reg_, __LINE__)(name,                                 \
                                                             &CHECK_CAT(check_case_, __LINE__));   \
    static void CHECK_CAT(check_case_, __LINE__)()
// The loop makes the macro a single statement, usable in an if without braces. A failed check is
// noted and the case runs on.
#define CHECK(expr)                                                                                \
    do {                                                                                           \
        if (!(expr)) ::check::fail(__FILE__, __LINE__, #expr);                                     \
    } while (0)
#define CHECK_EQ(a, b) ::check::check_eq((a), (b), #a " == " #b, __FILE__, __LINE__)
