#include <cli/cli_registry.h>
#include <molt/core/allocator.h>
#include <molt/core/check.h>
#include <molt/core/mutex.h>
#include <string.h>

struct CliRegistry {
    CliRegistryCommandMap commands;
    MoltMutex* mutex;
};

namespace {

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

void release_command(CliRegistryCommand& command) {
    if (command.run_semaphore) {
        molt_semaphore_free(command.run_semaphore);
        command.run_semaphore = nullptr;
    }
}

}  // namespace

CliRegistry* cli_registry_alloc(void) {
    CliRegistry* registry = molt::make<CliRegistry>();
    registry->mutex = molt_mutex_alloc(MoltMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    molt_check(registry);
    for (auto& [name, command] : registry->commands) {
        release_command(command);
    }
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
    auto [it, inserted] = registry->commands.try_emplace(molt::String(name), command);
    if (!inserted) {
        release_command(it->second);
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
    release_command(it->second);
    registry->commands.erase(it);
    return true;
}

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

const CliRegistryCommandMap& cli_registry_get_commands(CliRegistry* registry) {
    molt_check(registry);
    return registry->commands;
}
