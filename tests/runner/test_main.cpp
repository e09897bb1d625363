// The main of every unit-test binary. A test boots the simulated firmware, whose statics (heap,
// log handlers, records, crash state) live as long as the process: one test per process is the
// rule, as CTest runs them. Run directly with more than one test selected, the binary runs
// itself once per test (with the same arguments and a filter naming that test) and sums up, so
// a developer gets the answer CTest gives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kChildVariable = "MOLT_TEST_ONE_PER_PROCESS";

bool is_filter(const char* arg) { return strncmp(arg, "--gtest_filter=", 15) == 0; }

// Runs this binary with `args` and returns its standard output, or fails the run.
bool run_for_output(const std::vector<std::string>& args, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        setenv(kChildVariable, "1", 1);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        out->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The full names of the tests the arguments select, from the binary's own listing.
std::vector<std::string> selected_tests(const std::vector<std::string>& args) {
    std::vector<std::string> listing_args = args;
    listing_args.push_back("--gtest_list_tests");
    std::string listing;
    std::vector<std::string> names;
    if (!run_for_output(listing_args, &listing)) {
        return names;
    }
    std::string suite;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const size_t comment = line.find("  #");
        if (comment != std::string::npos) {
            line.resize(comment);
        }
        if (line[0] != ' ') {
            suite = line;  // "Suite." (with its trailing dot)
        } else {
            names.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return names;
}

}  // namespace

// Sanitizer builds: an undefined-behaviour report fails the test at once, also when the
// environment does not say so.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own hook
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    // A filter without patterns names one test at most (CTest's way): no need to list.
    const std::string filter = GTEST_FLAG_GET(filter);
    const bool one_name = filter.find_first_of("*?:-") == std::string::npos;
    if (getenv(kChildVariable) || GTEST_FLAG_GET(list_tests) || one_name) {
        return RUN_ALL_TESTS();
    }
    const std::vector<std::string> names = selected_tests(args);
    if (names.size() <= 1) {
        return RUN_ALL_TESTS();
    }
    std::vector<std::string> failed;
    for (const std::string& name : names) {
        std::vector<std::string> child_args;
        for (const std::string& a : args) {
            if (!is_filter(a.c_str())) {
                child_args.push_back(a);
            }
        }
        child_args.push_back("--gtest_filter=" + name);
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> child_argv;
            for (const auto& a : child_args) {
                child_argv.push_back(const_cast<char*>(a.c_str()));
            }
            child_argv.push_back(nullptr);
            setenv(kChildVariable, "1", 1);
            execv("/proc/self/exe", child_argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            failed.push_back(name);
        }
    }
    printf("\n[==========] %zu tests, one process each: %zu passed, %zu failed\n", names.size(),
           names.size() - failed.size(), failed.size());
    for (const std::string& name : failed) {
        printf("[  FAILED  ] %s\n", name.c_str());
    }
    return failed.empty() ? 0 : 1;
}
