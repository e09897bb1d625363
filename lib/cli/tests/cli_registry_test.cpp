/*
 * Checks the command registry: adding, looking up, replacing, deleting and listing commands, and
 * the semaphore that keeps an Exclusive command to one run at a time. Tests work on the
 * CliRegistryCommand copies that a lookup fills in, then acquire and release runs with them. Free
 * heap before and after shows that semaphores are released. Misuse is expected to end in a failed
 * molt_check, so those cases run through run_crash().
 */
#include <cli/cli_registry.h>
#include <gtest/gtest.h>
#include <molt/core/memmgr.h>
#include <molt/core/testing/testing.h>

#include <string>
#include <vector>

namespace {

// The handlers do nothing. There are two so that a test can tell by the callback's address which
// registration it got back.
void handler_a(PipeSide*, MoltString*, void*) {}
void handler_b(PipeSide*, MoltString*, void*) {}

// Wraps a plain C string in the MoltString that the lookup takes and frees it again, so that
// callers comparing free heap are not thrown off by the key.
bool get(CliRegistry* registry, const char* name, CliRegistryCommand* command) {
    MoltString* key = molt_string_alloc_set_str(name);
    bool found = cli_registry_get_command(registry, key, command);
    molt_string_free(key);
    return found;
}

TEST(CliRegistry, AddGetReplaceDelete) {
    molt::testing::run_ok([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "uptime", CliCommandFlagParallelSafe, handler_a,
                                 &context);
        cli_registry_add_command_ex(registry, "top", CliCommandFlagDefault, handler_b, nullptr,
                                    2048);

        CliRegistryCommand command{};
        ASSERT_TRUE(get(registry, "uptime", &command));
        EXPECT_EQ(command.execute_callback, handler_a);
        EXPECT_EQ(command.context, &context);
        EXPECT_EQ(command.flags, CliCommandFlagParallelSafe);
        // The short form of the add call takes no stack size and must fall back to 4096, while
        // "top" keeps the 2048 it was given.
        EXPECT_EQ(command.stack_depth, 4096u);
        EXPECT_EQ(command.run_semaphore, nullptr);
        ASSERT_TRUE(get(registry, "top", &command));
        EXPECT_EQ(command.stack_depth, 2048u);
        // Names must match in full: neither a prefix nor a longer name may find "uptime".
        EXPECT_FALSE(get(registry, "upt", &command));
        EXPECT_FALSE(get(registry, "uptime2", &command));

        // An existing name is overwritten in place.
        cli_registry_add_command_ex(registry, "uptime", CliCommandFlagUseShellThread, handler_b,
                                    nullptr, 1024);
        ASSERT_TRUE(get(registry, "uptime", &command));
        EXPECT_EQ(command.execute_callback, handler_b);
        EXPECT_EQ(command.flags, CliCommandFlagUseShellThread);
        EXPECT_EQ(command.stack_depth, 1024u);
        // Still two entries, so the replacement did not add a second "uptime".
        EXPECT_EQ(cli_registry_count(registry), 2u);

        EXPECT_TRUE(cli_registry_delete_command(registry, "top"));
        EXPECT_FALSE(cli_registry_delete_command(registry, "top"));
        EXPECT_FALSE(get(registry, "top", &command));
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, ExclusiveCommandsGetOneTokenAndReplacingReleasesIt) {
    molt::testing::run_ok([] {
        // Taken before the registry exists, so that the comparison at the end covers the registry,
        // its entries and their semaphores alike.
        size_t before = memmgr_get_free_heap();
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "screen", CliCommandFlagExclusive, handler_a, nullptr);
        CliRegistryCommand command{};
        ASSERT_TRUE(get(registry, "screen", &command));
        ASSERT_NE(command.run_semaphore, nullptr);
        EXPECT_EQ(molt_semaphore_get_count(command.run_semaphore), 1u);
        // One token and no space for more: a single run at a time, and a token cannot be given
        // back twice.
        EXPECT_EQ(molt_semaphore_get_space(command.run_semaphore), 0u);
        // A new Exclusive entry gets a new semaphore; the old one is freed, not reused.
        cli_registry_add_command(registry, "screen", CliCommandFlagExclusive, handler_b, nullptr);
        CliRegistryCommand again{};
        ASSERT_TRUE(get(registry, "screen", &again));
        // Compared only with null: the old semaphore has been freed, so the new one may well get
        // the same address.
        EXPECT_NE(again.run_semaphore, nullptr);
        cli_registry_add_command(registry, "screen", CliCommandFlagDefault, handler_b, nullptr);
        ASSERT_TRUE(get(registry, "screen", &again));
        EXPECT_EQ(again.run_semaphore, nullptr);
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

// The command copy goes in with the name, so the registry can tell whether the entry has changed
// since the lookup. Getting a run therefore needs a get() first.
CliRunStatus acquire(CliRegistry* registry, const char* name, CliRegistryCommand* command) {
    MoltString* key = molt_string_alloc_set_str(name);
    CliRunStatus status = cli_registry_acquire_run(registry, key, command);
    molt_string_free(key);
    return status;
}

// Replacing or deleting an Exclusive command while an instance runs: the running instance keeps
// its semaphore until it gives it back, then it is freed; nothing leaks.
TEST(CliRegistry, RunningExclusiveCommandKeepsItsSemaphoreWhenReplacedOrDeleted) {
    molt::testing::run_ok([] {
        size_t before = memmgr_get_free_heap();
        CliRegistry* registry = cli_registry_alloc();
        for (const char* name : {"screen", "rpc"}) {
            cli_registry_add_command(registry, name, CliCommandFlagExclusive, handler_a, nullptr);
        }
        CliRegistryCommand screen{}, rpc{}, second{};
        ASSERT_TRUE(get(registry, "screen", &screen));
        ASSERT_TRUE(get(registry, "rpc", &rpc));
        ASSERT_EQ(acquire(registry, "screen", &screen), CliRunStatusTaken);
        ASSERT_EQ(acquire(registry, "rpc", &rpc), CliRunStatusTaken);
        // A second copy of the same entry, as another shell would hold it. It finds the token
        // taken now, and serves as the outdated copy once "screen" has been replaced.
        ASSERT_TRUE(get(registry, "screen", &second));
        EXPECT_EQ(acquire(registry, "screen", &second), CliRunStatusBusy);

        cli_registry_add_command(registry, "screen", CliCommandFlagExclusive, handler_b, nullptr);
        EXPECT_TRUE(cli_registry_delete_command(registry, "rpc"));
        // The old semaphores are still the running instances': still taken, still alive.
        EXPECT_EQ(molt_semaphore_get_count(screen.run_semaphore), 0u);
        EXPECT_EQ(molt_semaphore_get_count(rpc.run_semaphore), 0u);
        // A copy made before the replacement takes nothing; the new entry runs on its own token.
        EXPECT_EQ(acquire(registry, "screen", &second), CliRunStatusGone);
        ASSERT_TRUE(get(registry, "screen", &second));
        // Here the addresses can be compared, because the running instance keeps the old semaphore
        // alive and its memory cannot be reused.
        EXPECT_NE(second.run_semaphore, screen.run_semaphore);
        EXPECT_EQ(acquire(registry, "screen", &second), CliRunStatusTaken);

        // Each run is given back with the copy it was acquired with. For screen and rpc this is
        // the last use of semaphores that the registry no longer lists; second returns the token
        // of the current entry. Only after all three can the heap match its starting value.
        cli_registry_release_run(registry, &screen);
        cli_registry_release_run(registry, &rpc);
        cli_registry_release_run(registry, &second);
        cli_registry_free(registry);
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(CliRegistry, CommandsThatAreNotExclusiveHoldNothing) {
    molt::testing::run_ok([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "top", 0, handler_a, nullptr);
        CliRegistryCommand command{};
        ASSERT_TRUE(get(registry, "top", &command));
        EXPECT_EQ(acquire(registry, "top", &command), CliRunStatusTaken);
        // A second run is granted while the first is still going, as there is no token to take.
        // For the same reason a single release below is enough for both.
        EXPECT_EQ(acquire(registry, "top", &command), CliRunStatusTaken);
        cli_registry_release_run(registry, &command);
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, GivingBackATokenNotTakenCrashes) {
    molt::testing::run_crash(
        [] {
            CliRegistry* registry = cli_registry_alloc();
            cli_registry_add_command(registry, "screen", CliCommandFlagExclusive, handler_a,
                                     nullptr);
            CliRegistryCommand command{};
            get(registry, "screen", &command);
            // Nothing was acquired, so the semaphore still holds its one token and has no space
            // for another. The release must hit molt_check rather than go through quietly.
            cli_registry_release_run(registry, &command);
        },
        "molt_check failed");
}

TEST(CliRegistry, WalkListsNamesInOrder) {
    molt::testing::run_ok([] {
        CliRegistry* registry = cli_registry_alloc();
        for (const char* name : {"top", "free", "uptime", "free_blocks", "?"}) {
            cli_registry_add_command(registry, name, 0, handler_a, nullptr);
        }
        std::vector<std::string> names;
        // Held for the whole walk so that the map cannot change under the loop. The names are
        // copied out, so they can be compared after unlocking.
        cli_registry_lock(registry);
        for (const auto& [name, command] : cli_registry_get_commands(registry)) {
            names.emplace_back(name.c_str());
        }
        cli_registry_unlock(registry);
        // Byte order, not the order of adding: '?' sorts before the letters, and "free" before the
        // longer "free_blocks".
        EXPECT_EQ(names, (std::vector<std::string>{"?", "free", "free_blocks", "top", "uptime"}));
        cli_registry_free(registry);
    });
}

// A handler may add commands while the registry lock is held by its own thread (recursive).
TEST(CliRegistry, LockIsRecursive) {
    molt::testing::run_ok([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_lock(registry);
        // Made while this thread already holds the lock; with a plain lock the call would wait for
        // itself forever.
        cli_registry_add_command(registry, "a", 0, handler_a, nullptr);
        cli_registry_unlock(registry);
        EXPECT_EQ(cli_registry_count(registry), 1u);
        cli_registry_free(registry);
    });
}

// One forbidden call and its label. The body is a plain function pointer, so the lambdas in the
// table cannot capture anything and get the registry as an argument instead.
struct MisuseCase {
    const char* what;
    void (*body)(CliRegistry*);
};

const MisuseCase kMisuse[] = {
    {"blank in the name",
     [](CliRegistry* r) { cli_registry_add_command(r, "two words", 0, handler_a, nullptr); }},
    {"no name",
     [](CliRegistry* r) { cli_registry_add_command(r, nullptr, 0, handler_a, nullptr); }},
    {"no callback", [](CliRegistry* r) { cli_registry_add_command(r, "x", 0, nullptr, nullptr); }},
    {"stdio and shell thread",
     [](CliRegistry* r) {
         cli_registry_add_command(r, "x",
                                  CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread,
                                  handler_a, nullptr);
     }},
    {"no registry",
     [](CliRegistry*) { cli_registry_add_command(nullptr, "x", 0, handler_a, nullptr); }},
};

// Found by GoogleTest through the parameter's namespace. Without it, a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.what;
}

class CliRegistryMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(CliRegistryMisuse, Crashes) {
    const MisuseCase& c = GetParam();
    molt::testing::run_crash(
        [&c] {
            // Created inside the crashing body, and not freed there because the misuse is expected
            // to end the run.
            CliRegistry* registry = cli_registry_alloc();
            c.body(registry);
        },
        "molt_check failed");
}

// GoogleTest accepts only letters, digits and underscores in these names, so "blank in the name"
// becomes "blank_in_the_name". Labels must stay different after this change, since duplicate names
// are rejected.
INSTANTIATE_TEST_SUITE_P(Cases, CliRegistryMisuse, ::testing::ValuesIn(kMisuse),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name) {
                                 // The cast is needed because isalnum() is undefined for negative
                                 // values other than EOF, which a signed char may hold.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
