// The whole firmware booted once, then every fuzz input run on a copy of that moment.
//
// The booted device is kept in this process and never runs again; each input runs in a child
// made by fork(), which starts from exactly the booted state (the simulated core, its tasks'
// stacks, the chip and the board are all plain memory of this process) and ends with the child.
// That is the reset between inputs, and it costs one fork: no second boot.
//
// Two things do not come with fork for free and are handed back by hand:
//  - the flash is shared memory (it is mapped twice, for the firmware's read window): the sectors
//    a child touched are put back from the copy taken at the snapshot;
//    (the copy itself is not handed to the children: a fork's cost grows with the memory it
//    copies);
//  - libFuzzer's coverage counters: the child's are copied into this process after it ends, so
//    that libFuzzer sees what the input reached.
// A child that fails an invariant, halts or dies is reported here with its message, and this
// process aborts, which makes libFuzzer keep the input.
//
// The child of an input is forked before the input exists, while the one before runs (a fork
// is most of the cost of an input, and this process has nothing else to do meanwhile); it waits
// on a pipe, takes the input from shared memory and begins after the flash has been put back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sim/board/ap_master.h>

#include "system_fixture.h"

namespace firmware_fuzz {

// What a child makes of one input: empty is success.
using Check = std::function<std::string(const uint8_t* data, size_t size)>;

class Snapshot {
public:
    // Boots the firmware and runs it until the application processor's link answers. `check`
    // runs every input, each in its own child.
    explicit Snapshot(Check check);
    system_test::Device& device() { return *device_; }
    // Runs the check on this input in a child that starts from the booted state. Aborts on any
    // failure.
    void run(const uint8_t* data, size_t size);

private:
    struct Spare {
        pid_t pid = -1;
        int go = -1;  // the pipe the child waits on for its input
    };
    // A child forked ahead, waiting for the next input: the fork of the next input's child
    // happens while this one runs.
    Spare fork_spare();

    Check check_;
    std::unique_ptr<system_test::Device> device_;
    uint8_t* flash_copy_ = nullptr;  // kept out of the children (they never need it)
    size_t flash_size_ = 0;
    struct Shared;
    Shared* shared_ = nullptr;
    uint8_t* input_ = nullptr;  // shared with the children: the input of the one running
    bool huge_pages_ = false;
    Spare spare_;
};

// The application processor's side of the link, at byte level.
class Link {
public:
    explicit Link(system_test::Device& device) : device_(device) {}
    using Op = sim::ApI2cMaster::Op;
    using Result = sim::ApI2cMaster::Result;
    // Runs the ops (every op, a refusal does not stop them); empty optional: the master never
    // finished (a hung bus).
    std::optional<Result> run(std::vector<Op> ops);
    // One clean transaction each (start, address, ..., stop); false when it failed.
    bool read(uint16_t reg, size_t n, std::vector<uint8_t>& out);
    bool write(uint16_t reg, const std::vector<uint8_t>& bytes);
    bool read16(uint16_t reg, uint16_t& value);
    bool interrupt_asserted();
    bool in_transaction();

private:
    system_test::Device& device_;
};

// The invariants every input must leave: the core runs, no crash report in the log, the link
// answers with its constant register and the running version, and the interrupt line says what
// the status register says. Empty: all hold. With `own_reset_allowed` (keys were pressed: the
// menus may lead to one) a reset the firmware asked for ends the check as passed.
std::string check_device(system_test::Device& device, Link& link, bool own_reset_allowed = false);

}  // namespace firmware_fuzz
