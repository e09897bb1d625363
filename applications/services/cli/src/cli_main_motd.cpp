/*
 * Writes a fixed picture and then one line of firmware details to the calling thread's output;
 * both transports hand it to their shells as the opening callback.
 */
#include <cli_service/cli_main_motd.h>
#include <molt/core/thread.h>
#include <stdio.h>
#include <version/version.h>

namespace {

constexpr const char kPicture[] =
    "\r\n"
    "       __\r\n"
    "   ___( o)>    Quarlo Tern\r\n"
    "   \\ <_. )     companion MCU\r\n"
    "    `---'\r\n"
    "\r\n";

void write_text(const char* text, size_t size) {
    molt_thread_stdout_write(text, size);
}

}  // namespace

void cli_main_motd(void*) {
    // The array's terminating zero is not sent.
    write_text(kPicture, sizeof(kPicture) - 1);
    const Version* version = version_get();
    if (!version) {
        return;
    }
    char line[192];
    int length = snprintf(
        line, sizeof(line), "Firmware version: %s %s (%s%s built on %s)\r\n",
        version_get_gitbranch(version), version_get_version(version), version_get_githash(version),
        version_get_dirty_flag(version) ? "-dirty" : "", version_get_builddate(version));
    // snprintf returns the length the full text needed, so a line of 200 characters is sent as the
    // 191 that fit before the terminator.
    if (length > 0) {
        write_text(line, static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length)
                                                                    : sizeof(line) - 1);
    }
}
