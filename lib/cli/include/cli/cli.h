// The command line's shared vocabulary: the command registry, command flags and handlers, the
// argument helpers command handlers use, the Ctrl+C poll and the terminal key decoder.
#pragma once

#include <cli/cli_ansi.h>
#include <cli/cli_args.h>
#include <cli/cli_registry.h>
