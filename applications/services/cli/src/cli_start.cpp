/*
 * Fills the command registry, then publishes it and turns on the two transports, so a shell finds
 * the complete command set from its first prompt.
 */
#include <applications/applications.h>
#include <cli_commands/cli_commands.h>
#include <cli_service/cli_start.h>
#include <cli_service/cli_uart.h>
#include <cli_service/cli_vcp.h>
#include <molt/core/record.h>

void cli_start_publish_and_enable(CliRegistry* registry) {
    // The UART service opens this record before it creates its own, and a USB session opens it on
    // connecting, so it is published ahead of both enable calls.
    molt_record_create(RECORD_CLI, registry);
    auto* vcp = static_cast<CliVcp*>(molt_record_open(RECORD_CLI_VCP));
    cli_vcp_enable(vcp);
    auto* uart = static_cast<CliUart*>(molt_record_open(RECORD_CLI_UART));
    cli_uart_enable(uart);
    molt_record_close(RECORD_CLI_VCP);
    molt_record_close(RECORD_CLI_UART);
}

int32_t cli_on_system_start(void*) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_register_system(registry);
    for (size_t i = 0; i < QUARLO_CLI_COMMANDS_COUNT; i++) {
        const QuarloInternalCommandApplication& row = QUARLO_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, row.name, row.flags, row.callback, nullptr,
                                    row.stack_size);
    }
    cli_start_publish_and_enable(registry);
    return 0;
}
