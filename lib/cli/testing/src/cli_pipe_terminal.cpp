/*
 * Plays the user's end of a shell's pipe. type() pushes bytes in and settle() lets time pass. Both
 * gather replies through drain(), which feeds a Screen if there is one, adds to output_ and
 * returns just the newly read part.
 */
#include <cli/testing/cli_testing.h>
#include <molt/core/kernel.h>
#include <toolbox/pipe.h>

namespace cli_testing {

PipeTerminal::PipeTerminal(PipeSide* side, Screen* screen) : side_(side), screen_(screen) {}

std::string PipeTerminal::drain() {
    std::string got;
    char buffer[256];
    size_t available;
    while ((available = pipe_bytes_available(side_)) > 0) {
        size_t n = available < sizeof(buffer) ? available : sizeof(buffer);
        size_t read = pipe_receive(side_, buffer, n);
        // Leaves the loop when a read yields nothing, since the same byte count could otherwise
        // keep it spinning.
        if (read == 0) {
            break;
        }
        got.append(buffer, read);
    }
    if (screen_) {
        screen_->feed(got);
    }
    output_ += got;
    return got;
}

std::string PipeTerminal::settle(uint32_t ms) {
    std::string got;
    // Short steps so that a full pipe never stalls the shell while time passes.
    for (uint32_t waited = 0; waited < ms; waited += 5) {
        molt_delay_ms(4);
        got += drain();
    }
    got += drain();
    return got;
}

std::string PipeTerminal::type(const std::string& bytes, uint32_t settle_ms, uint32_t gap_ms) {
    std::string got;
    if (gap_ms == 0) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // Sends no more than the pipe has room for. With 64 bytes free, 100 bytes go as 64 and
            // then 36. While there is no room, settle() gives the shell time to read.
            size_t room = pipe_spaces_available(side_);
            size_t n = bytes.size() - sent;
            if (room == 0) {
                got += settle(5);
                continue;
            }
            if (n > room) {
                n = room;
            }
            sent += pipe_send(side_, bytes.data() + sent, n);
            got += drain();
        }
    } else {
        for (char c : bytes) {
            pipe_send(side_, &c, 1);
            got += settle(gap_ms);
        }
    }
    got += settle(settle_ms);
    return got;
}

}  // namespace cli_testing
