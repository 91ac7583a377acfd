// core/testing/check_main.cpp: runs every registered test case.
#include "check.hpp"

#include <cstdio>

namespace check {

namespace {
// main clears it before each case and reads it afterwards. It is a plain int without a lock, so
// checks belong on the thread that runs the case.
int g_failures_in_case = 0;
}

std::vector<Case>& registry() {
    // Built on the first call, so Register objects in other files can use it during static
    // initialisation, whatever the order.
    static std::vector<Case> cases;
    return cases;
}

void fail(const char* file, int line, const std::string& what) {
    ++g_failures_in_case;
    std::fprintf(stderr, "  %s:%d: check failed: %s\n", file, line, what.c_str());
}

std::filesystem::path scratch_folder(const std::string& prefix, const char* name) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace check

int main() {
    int passed = 0, failed = 0;
    for (const auto& c : check::registry()) {
        check::g_failures_in_case = 0;
        // An exception derived from std::exception counts as a failed check, and the cases after
        // it still run.
        try {
            c.body();
        } catch (const std::exception& e) {
            check::fail(__FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
        }
        if (check::g_failures_in_case) {
            ++failed;
            std::fprintf(stderr, "FAILED: %s\n", c.name);
        } else {
            ++passed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // The exit status tells a calling script whether a case failed.
    return failed ? 1 : 0;
}
