/*
 * Keeps the table of commands by name and makes sure an Exclusive command runs in one place at a
 * time. A shell copies an entry out, takes its run semaphore, runs the command and gives the
 * semaphore back, while other threads may replace or delete that entry. A semaphore that is taken
 * when its entry goes is therefore parked in a retired list and freed on its return. One mutex
 * guards the table and the list, and also the taking and returning of semaphores.
 */
#include <cli/cli_registry.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/mutex.h>
#include <string.h>

struct CliRegistry {
    CliRegistryCommandMap commands;
    MoltMutex* mutex;
    // Run semaphores of replaced or deleted Exclusive commands that a shell still holds: freed
    // when it gives them back.
    molt::Vector<MoltSemaphore*> retired;
};

namespace {

// Holds the registry's mutex for a scope, so that each early return releases it. Copying is ruled
// out because two copies would release the mutex twice.
class RegistryLock {
  public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) {
        molt_check(molt_mutex_acquire(registry_->mutex, MoltWaitForever) == MoltStatusOk);
    }
    ~RegistryLock() { molt_check(molt_mutex_release(registry_->mutex) == MoltStatusOk); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    CliRegistry* registry_;
};

// The entry goes (replaced or deleted): its run semaphore is freed, unless a running instance
// holds it; then it is kept until that instance gives it back. Registry lock held.
void release_command(CliRegistry* registry, CliRegistryCommand& command) {
    if (command.run_semaphore) {
        // The semaphore has a single token, so count 0 means that a shell has it. The registry
        // lock keeps that from changing between this check and the free.
        if (molt_semaphore_get_count(command.run_semaphore) == 0) {
            registry->retired.push_back(command.run_semaphore);
        } else {
            molt_semaphore_free(command.run_semaphore);
        }
        command.run_semaphore = nullptr;
    }
}

}  // namespace

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = molt::make<CliRegistry>();
    // Recursive, so a thread inside cli_registry_lock can still call the functions here that lock
    // for themselves.
    registry->mutex = molt_mutex_alloc(MoltMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    molt_check(registry);
    for (auto& [name, command] : registry->commands) {
        // Freeing a registry while one of its commands runs is misuse.
        molt_check(!command.run_semaphore || molt_semaphore_get_count(command.run_semaphore) == 1);
        release_command(registry, command);
    }
    // A semaphore left here would mean that a shell is still running a command whose entry was
    // replaced or deleted.
    molt_check(registry->retired.empty());
    registry->commands.clear();
    molt_mutex_free(registry->mutex);
    molt::destroy(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, uint8_t flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context,
                                CLI_COMMAND_DEFAULT_STACK_SIZE);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, uint8_t flags,
                                 CliCommandExecuteCallback callback, void* context,
                                 size_t stack_depth) {
    molt_check(registry);
    molt_check(name);
    molt_check(callback);
    molt_check(strchr(name, ' ') == nullptr);
    molt_check(
        !((flags & CliCommandFlagDontAttachStdio) && (flags & CliCommandFlagUseShellThread)));

    CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_depth,
        .run_semaphore = (flags & CliCommandFlagExclusive) ? molt_semaphore_alloc(1, 1) : nullptr,
    };

    RegistryLock lock(registry);
    // If the name exists, try_emplace leaves the old entry as it is, so its semaphore can be dealt
    // with before the entry is overwritten.
    auto [it, inserted] = registry->commands.try_emplace(molt::String(name), command);
    if (!inserted) {
        release_command(registry, it->second);
        it->second = command;
    }
}

bool cli_registry_delete_command(CliRegistry* registry, const char* name) {
    molt_check(registry);
    molt_check(name);
    RegistryLock lock(registry);
    auto it = registry->commands.find(molt::String(name));
    if (it == registry->commands.end()) {
        return false;
    }
    // Has to come before the erase, which destroys the entry holding the semaphore pointer.
    release_command(registry, it->second);
    registry->commands.erase(it);
    return true;
}

// Called with the copy that cli_registry_get_command filled in. Taken lets the command run, Busy
// means another instance is running, and Gone means the entry was replaced or deleted since the
// copy was made. After Taken the same copy goes to cli_registry_release_run.
CliRunStatus cli_registry_acquire_run(CliRegistry* registry, const MoltString* name,
                                      CliRegistryCommand* command) {
    molt_check(registry);
    molt_check(name);
    molt_check(command);
    if (!command->run_semaphore) {
        return CliRunStatusTaken;  // not Exclusive: nothing to hold
    }
    RegistryLock lock(registry);
    // Only the semaphore the entry still has may be taken: one that was retired since the entry
    // was copied no longer guards anything.
    auto it = registry->commands.find(molt::String(molt_string_get_cstr(name)));
    // The pointers are compared before the semaphore is touched, because the one in the copy may
    // already have been freed.
    if (it == registry->commands.end() || it->second.run_semaphore != command->run_semaphore) {
        return CliRunStatusGone;
    }
    // The timeout is 0 because the registry lock is held: the running shell needs that lock to
    // give the token back, so waiting here would block both.
    if (molt_semaphore_acquire(command->run_semaphore, 0) != MoltStatusOk) {
        return CliRunStatusBusy;
    }
    return CliRunStatusTaken;
}

// Needs no lookup by name, so it also works when the entry is gone. Does nothing for a command
// that is not Exclusive.
void cli_registry_release_run(CliRegistry* registry, CliRegistryCommand* command) {
    molt_check(registry);
    molt_check(command);
    MoltSemaphore* semaphore = command->run_semaphore;
    if (!semaphore) {
        return;
    }
    RegistryLock lock(registry);
    molt_check(molt_semaphore_release(semaphore) == MoltStatusOk);  // it must have been taken
    // A match means the entry went away during the run. No entry refers to this semaphore any
    // more, so it is freed here.
    for (size_t i = 0; i < registry->retired.size(); i++) {
        if (registry->retired[i] == semaphore) {
            registry->retired.erase(registry->retired.begin() + static_cast<ptrdiff_t>(i));
            molt_semaphore_free(semaphore);
            break;
        }
    }
}

// Hands out a copy, so the caller can go on using the callback and flags after the lock is
// released, even if the entry changes.
bool cli_registry_get_command(CliRegistry* registry, const MoltString* name,
                              CliRegistryCommand* command) {
    molt_check(registry);
    molt_check(name);
    molt_check(command);
    RegistryLock lock(registry);
    auto it = registry->commands.find(molt::String(molt_string_get_cstr(name)));
    if (it == registry->commands.end()) {
        return false;
    }
    *command = it->second;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    molt_check(registry);
    molt_check(molt_mutex_acquire(registry->mutex, MoltWaitForever) == MoltStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    molt_check(registry);
    molt_check(molt_mutex_release(registry->mutex) == MoltStatusOk);
}

size_t cli_registry_count(CliRegistry* registry) {
    molt_check(registry);
    RegistryLock lock(registry);
    return registry->commands.size();
}

// Returns the live table without locking. The caller holds cli_registry_lock for as long as it
// reads from the reference, since another thread could otherwise change the table meanwhile.
const CliRegistryCommandMap& cli_registry_get_commands(CliRegistry* registry) {
    molt_check(registry);
    return registry->commands;
}
