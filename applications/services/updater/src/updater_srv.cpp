// The firmware updater service.
#include <updater/crc16.h>
#include <updater/updater.h>

#include <molt/core/check.h>
#include <molt/core/event_loop.h>
#include <molt/core/kernel.h>
#include <molt/core/log.h>
#include <molt/core/memmgr.h>
#include <molt/core/message_queue.h>
#include <molt/core/record.h>
#include <molt_hal/flash.h>
#include <platform/rp2350/ram_func.h>

#include <cstring>

namespace {

constexpr const char* kTag = "Updater";
// Each frame takes two entries, a start and a done message, so four frames fit before a put fails
// and the update ends in a protocol error.
constexpr uint32_t kQueueLength = 8;
constexpr uint32_t kIsrErrorQueueFull = 1u << 1;
constexpr uint32_t kIsrErrorProtocol = 1u << 2;
constexpr uint32_t kCustomEventIsrError = 1u << 0;
constexpr uint32_t kBlocksPerSector = MOLT_HAL_FLASH_SECTOR_SIZE / UPDATER_BLOCK_SIZE;  // 16
constexpr uint32_t kBlockStartMarker = 0xFFFFDED3u;

enum UpdaterMessageType : uint8_t {
    UpdaterMessageSetCrc = 0,
    UpdaterMessageSetSize = 1,
    UpdaterMessageStartUpdate = 2,
    UpdaterMessageAbortUpdate = 3,
    UpdaterMessageWriteBlockStart = 4,
    UpdaterMessageWriteBlockDone = 5,
};

// One fixed-size queue item, so a one-word command takes as much room as a whole block. `type`
// tells which union member holds data; start, abort and block-start messages carry none.
struct UpdaterMessage {
    UpdaterMessageType type;
    union {
        uint16_t fw_crc;
        uint16_t fw_blocks;
        struct {
            uint16_t block_idx;
            uint16_t block_crc;
            uint8_t data[UPDATER_BLOCK_SIZE];
        } block;
    };
};

// The flags tell a value that was sent from one left at zero, since 0 is a possible image CRC;
// start_update demands both.
struct UpdateParams {
    uint16_t crc;
    uint16_t blocks;
    bool crc_set;
    bool size_set;
};

struct UpdaterI2cRx {
    uint8_t frame[UPDATER_FRAME_SIZE];
    uint16_t offset;  // the next expected offset
};

}  // namespace

// Shared by the service thread and the interrupt callbacks. The callbacks write only `i2c_rx` and
// `isr_error` and otherwise talk through the queue; state, parameters and flash work belong to the
// service thread.
struct Updater {
    MoltEventLoop* event_loop;
    MoltMessageQueue* message_queue;
    UpdaterState state;
    UpdaterError error;
    UpdateParams update_params;
    uint16_t current_block;
    FlashPartitionId active_partition;
    FlashPartitionId inactive_partition;
    ImageVersion current_version;
    uint32_t inactive_partition_address;
    uint32_t inactive_partition_size;
    // Blocks 0 to 15 wait here until the image CRC has passed, so the slot's first sector stays
    // erased, without a start marker, throughout the transfer.
    uint8_t first_sector_buf[MOLT_HAL_FLASH_SECTOR_SIZE];
    volatile uint32_t isr_error;
    bool update_supported;
    UpdaterStateCallback state_callback;
    void* state_callback_context;
    UpdaterI2cRx i2c_rx;
};

namespace {

// A repeated state is dropped whole, error code included, so the first error stays until an abort
// leads back to Idle. An error passed with a state other than Error is replaced by None. The
// callback runs before this returns.
void set_state(Updater* updater, UpdaterState state, UpdaterError error = UpdaterErrorNone) {
    if (state == updater->state) {
        return;
    }
    updater->state = state;
    updater->error = state == UpdaterStateError ? error : UpdaterErrorNone;
    if (updater->state_callback) {
        updater->state_callback(state, updater->error, updater->state_callback_context);
    }
}

void forget_params(Updater* updater) {
    updater->update_params = UpdateParams{};
}

// Interrupt side: zeroing and copying by hand, since the C library's memset and memcpy run
// from flash.
PLATFORM_RAM_FUNC void zero_bytes(void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    for (size_t i = 0; i < n; i++) {
        p[i] = 0;
        __asm__ volatile("" ::: "memory");  // kept a loop, never turned into a memset call
    }
}

PLATFORM_RAM_FUNC void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; i++) {
        to[i] = from[i];
        __asm__ volatile("" ::: "memory");  // kept a loop, never turned into a memcpy call
    }
}

// Zeroes the whole message through zero_bytes, where `UpdaterMessage{}` could turn into a memset
// call into flash. Unused union bytes are thus zero too.
PLATFORM_RAM_FUNC UpdaterMessage isr_message(UpdaterMessageType type) {
    UpdaterMessage message;
    zero_bytes(&message, sizeof message);
    message.type = type;
    return message;
}

// Interrupt side: a message put without waiting; a full queue is reported to the loop. The
// interrupt-side functions live in RAM: they run while a page is being programmed.
PLATFORM_RAM_FUNC void put_from_isr(Updater* updater, const UpdaterMessage& message) {
    if (molt_message_queue_put(updater->message_queue, &message, 0) != MoltStatusOk) {
        // The message is lost; the bit makes the loop end the update instead of carrying on with a
        // gap.
        updater->isr_error = updater->isr_error | kIsrErrorQueueFull;
        molt_event_loop_set_custom_event(updater->event_loop, kCustomEventIsrError);
    }
}

// Takes and clears the interrupt side's error bits; true when there were any (the update then
// ends in a protocol error).
bool take_isr_error(Updater* updater) {
    uint32_t error;
    {
        // Read and clear must be one step: a bit set by an interrupt between them would be wiped
        // without having been seen.
        molt::CriticalSection critical;
        error = updater->isr_error;
        updater->isr_error = 0;
    }
    if (error == 0) {
        return false;
    }
    MOLT_LOG_E(kTag, "I2C protocol error");
    forget_params(updater);
    if (updater->state != UpdaterStateError) {
        set_state(updater, UpdaterStateError, UpdaterErrorProtocolError);
    }
    return true;
}

// Declared early because the calls form a ring: handle_message runs start_update, which runs
// erase_slot, which handles messages in turn.
void handle_message(Updater* updater, const UpdaterMessage& message);

// Erases the slot's sectors the image needs, taking messages between sectors: blocks are
// discarded, anything else (an abort) is handled and may end the erase. True when the erase ran
// to the end with the state still Busy.
bool erase_slot(Updater* updater) {
    MOLT_LOG_I(kTag, "Erase start");
    UpdaterMessage message;
    // Rounds up to whole sectors: 64 blocks erase sectors 0 to 3, while 65 blocks also erase
    // sector 4, since 16 * 4 < 65.
    for (uint32_t sector = 0; kBlocksPerSector * sector < updater->update_params.blocks;
         sector++) {
        while (molt_message_queue_get(updater->message_queue, &message, 0) == MoltStatusOk) {
            // An abort still goes through after an error, as it is what moves the fresh Error
            // state back to Idle.
            if (take_isr_error(updater) && message.type != UpdaterMessageAbortUpdate) {
                continue;
            }
            if (message.type == UpdaterMessageWriteBlockStart ||
                message.type == UpdaterMessageWriteBlockDone) {
                continue;
            }
            // This can recurse: an abort followed by new parameters and a start runs a whole
            // start_update inside this call. That leaves a state other than Busy, so the check
            // below then ends this older erase.
            handle_message(updater, message);
        }
        take_isr_error(updater);
        if (updater->state != UpdaterStateBusy) {
            MOLT_LOG_I(kTag, "Erase interrupted");
            return false;
        }
        molt_hal_flash_erase_sector(updater->inactive_partition_address +
                                    sector * MOLT_HAL_FLASH_SECTOR_SIZE);
        molt_delay_ms(1);
    }
    MOLT_LOG_I(kTag, "Erase done");
    return updater->state == UpdaterStateBusy;
}

void start_update(Updater* updater) {
    if (!updater->update_supported) {
        MOLT_LOG_E(kTag, "Update not supported: inactive partition unavailable");
        set_state(updater, UpdaterStateError, UpdaterErrorNotStarted);
        return;
    }
    const UpdateParams& params = updater->update_params;
    if (!params.crc_set || !params.size_set) {
        MOLT_LOG_E(kTag, "Start without CRC/blocks parameters");
        set_state(updater, UpdaterStateError, UpdaterErrorFwParamsError);
        return;
    }
    // The minimum of 64 blocks (16384 bytes) guarantees a full first sector: finalise_checked
    // reads all 4096 bytes of first_sector_buf and subtracts that size from the image size, which
    // would underflow for a shorter image. The product is taken in 32 bits; 65535 blocks give
    // 16776960.
    if (params.blocks < UPDATER_MIN_BLOCKS ||
        uint32_t{params.blocks} * UPDATER_BLOCK_SIZE > updater->inactive_partition_size) {
        set_state(updater, UpdaterStateError, UpdaterErrorSizeError);
        return;
    }
    // Busy has to be set before the erase, because erase_slot gives up at the first check that
    // finds another state.
    set_state(updater, UpdaterStateBusy);
    updater->current_block = 0;
    // An image left in the slot by an earlier update loses its start marker first: an erase cut
    // short by a power loss sets bytes to 0xFF at random and could otherwise leave the markers
    // standing around a version item torn to a higher number.
    if (molt_hal_flash_fw_partition_is_valid(updater->inactive_partition) &&
        !molt_hal_flash_fw_partition_invalidate(updater->inactive_partition)) {
        set_state(updater, UpdaterStateError, UpdaterErrorFwInvalidateError);
        return;
    }
    // Nothing is set when the erase was cut short: the abort or error that ended it has already
    // changed the state.
    if (erase_slot(updater) && updater->state == UpdaterStateBusy) {
        set_state(updater, UpdaterStateRunning);
    }
}

uint16_t crc_of_flash(uint16_t crc, uint32_t address, uint32_t size) {
    return updater_crc16_update(crc, molt_hal_flash_get_read_ptr(address), size);
}

// Where the image block's start marker lies in the first sector (found by the version lookup,
// so there is one).
uint32_t start_marker_offset(const uint8_t* sector) {
    for (uint32_t offset = 0; offset + 4 <= MOLT_HAL_FLASH_IMAGE_SCAN_SIZE; offset += 4) {
        uint32_t word;
        std::memcpy(&word, sector + offset, 4);
        if (word == kBlockStartMarker) {
            return offset;
        }
    }
    return UINT32_MAX;
}

// Programs the first sector so that a power loss at any point leaves no valid block: the whole
// sector first with the start marker left erased, then the marker's page again, which only
// clears the marker's bits.
bool program_first_sector(Updater* updater) {
    const uint32_t base = updater->inactive_partition_address;
    uint8_t* sector = updater->first_sector_buf;
    const uint32_t marker = start_marker_offset(sector);
    if (marker == UINT32_MAX) {
        return false;
    }
    // 0xFF leaves the flash bits erased, since programming can only turn ones into zeros. The
    // second write can then put the marker in place without another erase.
    std::memset(sector + marker, 0xFF, 4);
    const bool body = molt_hal_flash_write(base, sector, MOLT_HAL_FLASH_SECTOR_SIZE);
    std::memcpy(sector + marker, &kBlockStartMarker, 4);
    if (!body) {
        return false;
    }
    // Rounds down to the page start: with 256-byte pages, a marker at 0x150 gives page 0x100. The
    // page's other bytes are programmed again with the values they already hold, which changes
    // nothing.
    const uint32_t page = marker - marker % MOLT_HAL_FLASH_PAGE_SIZE;
    return molt_hal_flash_write(base + page, sector + page, MOLT_HAL_FLASH_PAGE_SIZE);
}

// Proves the new slot through the read window: it holds a valid block, its version item reads
// back as stamped, and the image as programmed, with the stamp undone, has the image CRC.
// `first_sector_buf` serves as scratch space afterwards.
bool prove_new_slot(Updater* updater, const uint16_t stamped[2], const uint16_t original[2]) {
    const uint32_t base = updater->inactive_partition_address;
    if (!molt_hal_flash_fw_partition_is_valid(updater->inactive_partition)) {
        MOLT_LOG_E(kTag, "New slot holds no valid image block");
        return false;
    }
    uint16_t read_back[2] = {};
    // Checked apart from the CRC, because the CRC below is taken with the original version put
    // back and so cannot see a bad stamp.
    if (!molt_hal_flash_get_image_version(molt_hal_flash_get_read_ptr(base),
                                          MOLT_HAL_FLASH_SECTOR_SIZE, read_back) ||
        read_back[0] != stamped[0] || read_back[1] != stamped[1]) {
        MOLT_LOG_E(kTag, "New slot version reads back %04X/%u", read_back[0], read_back[1]);
        return false;
    }
    uint8_t* copy = updater->first_sector_buf;
    std::memcpy(copy, molt_hal_flash_get_read_ptr(base), MOLT_HAL_FLASH_SECTOR_SIZE);
    // The image CRC sent by the host covers the unstamped image. With the stamp left in, a good
    // image would be refused whenever the stamp had changed the sum.
    if (!molt_hal_flash_set_image_version(copy, MOLT_HAL_FLASH_SECTOR_SIZE, original)) {
        return false;
    }
    uint16_t crc = updater_crc16_update(0, copy, MOLT_HAL_FLASH_SECTOR_SIZE);
    crc = crc_of_flash(crc, base + MOLT_HAL_FLASH_SECTOR_SIZE,
                       uint32_t{updater->update_params.blocks} * UPDATER_BLOCK_SIZE -
                           MOLT_HAL_FLASH_SECTOR_SIZE);
    if (crc != updater->update_params.crc) {
        MOLT_LOG_E(kTag, "New slot CRC reads back %04X, expected %04X", crc,
                   updater->update_params.crc);
        return false;
    }
    return true;
}

// The order matters: image CRC, version choice, stamp, first sector, proof by reading back, and
// last the old slot. Until the first sector is programmed the new slot has no valid block, and the
// running slot is invalidated only when a proved replacement exists.
void finalise_checked(Updater* updater) {
    const uint32_t base = updater->inactive_partition_address;
    const uint32_t size = uint32_t{updater->update_params.blocks} * UPDATER_BLOCK_SIZE;
    // The first sector is still only in RAM, so its part of the sum comes from the buffer. This
    // must precede the stamping, which changes bytes the CRC covers.
    uint16_t crc = updater_crc16_update(0, updater->first_sector_buf, MOLT_HAL_FLASH_SECTOR_SIZE);
    crc = crc_of_flash(crc, base + MOLT_HAL_FLASH_SECTOR_SIZE, size - MOLT_HAL_FLASH_SECTOR_SIZE);
    if (crc != updater->update_params.crc) {
        MOLT_LOG_E(kTag, "Image CRC mismatch: expected %04X, got %04X", updater->update_params.crc,
                   crc);
        set_state(updater, UpdaterStateError, UpdaterErrorFwCrcError);
        return;
    }
    ImageVersion image{};
    if (!molt_hal_flash_get_image_version(updater->first_sector_buf, MOLT_HAL_FLASH_SECTOR_SIZE,
                                          image.words)) {
        MOLT_LOG_E(kTag, "Update image missing version information");
        set_state(updater, UpdaterStateError, UpdaterErrorFwVersionError);
        return;
    }
    const ImageVersion current = updater->current_version;
    ImageVersion stamped{};
    stamped.version = image.version;
    bool downgrade;
    // With version 0x0102 and counter 3 running, image 0x0101 is a downgrade and 0x0103 an
    // upgrade, both stamped with counter 0; image 0x0102 again is stamped with counter 4, so that
    // it outranks the running copy.
    if (image.version < current.version) {
        downgrade = true;
        stamped.counter = 0;
    } else if (image.version > current.version) {
        downgrade = false;
        stamped.counter = 0;
    } else if (current.counter < 0xFFFF) {
        downgrade = false;
        stamped.counter = static_cast<uint16_t>(current.counter + 1);
    } else {
        // Same version with the counter at 0xFFFF: adding 1 would wrap to 0 and rank below the
        // running slot, so this is handled as a downgrade.
        downgrade = true;
        stamped.counter = 0;
    }
    MOLT_LOG_I(kTag, "ver: %04X->%04X, cnt: %u->%u, downgrade: %s", current.version,
               image.version, current.counter, stamped.counter, downgrade ? "YES" : "no");
    // The version item was found in this same buffer above, so a failure here is a programming
    // error and not a bad image.
    molt_check(molt_hal_flash_set_image_version(updater->first_sector_buf,
                                                MOLT_HAL_FLASH_SECTOR_SIZE, stamped.words));
    if (!program_first_sector(updater)) {
        set_state(updater, UpdaterStateError, UpdaterErrorFwWriteError);
        return;
    }
    if (!prove_new_slot(updater, stamped.words, image.words)) {
        // A slot that cannot be proved must not be booted.
        (void)molt_hal_flash_fw_partition_invalidate(updater->inactive_partition);
        set_state(updater, UpdaterStateError, UpdaterErrorFwWriteError);
        return;
    }
    // A lower stamp would lose against the running slot at the next boot, so the old slot must go.
    // It goes last: an earlier failure leaves the running slot untouched.
    if (downgrade && !molt_hal_flash_fw_partition_invalidate(updater->active_partition)) {
        MOLT_LOG_E(kTag, "Failed to invalidate active partition");
        set_state(updater, UpdaterStateError, UpdaterErrorFwInvalidateError);
        return;
    }
    set_state(updater, UpdaterStateDone);
    MOLT_LOG_I(kTag, "Done");
}

// Wraps finalise_checked so that the cache flush happens on each of its exits, failed ones
// included.
void finalise(Updater* updater) {
    finalise_checked(updater);
    molt_hal_flash_flush_cache();
}

// Runs only in Busy, that is, after a frame's start message. Blocks of the first sector are
// collected in RAM, later ones are programmed at once, and the last one leads into finalise.
void write_block(Updater* updater, const UpdaterMessage& message) {
    const uint16_t index = message.block.block_idx;
    const uint16_t crc = updater_crc16_update(0, message.block.data, UPDATER_BLOCK_SIZE);
    MOLT_LOG_D(kTag, "block %u/%u", index, updater->update_params.blocks);
    // The CRC covers the 256 data bytes only. A damaged index is caught by the check below, which
    // accepts a single value.
    if (crc != message.block.block_crc) {
        MOLT_LOG_E(kTag, "Block %u CRC mismatch: expected %04X, got %04X", index,
                   message.block.block_crc, crc);
        set_state(updater, UpdaterStateError, UpdaterErrorBlockCrcError);
        return;
    }
    // No block may be skipped or repeated: after block 5 the expected index is 6, so a second
    // block 5 ends the update.
    if (index >= updater->update_params.blocks || index != updater->current_block) {
        MOLT_LOG_E(kTag, "Block %u out of order: expected %u", index, updater->current_block);
        set_state(updater, UpdaterStateError, UpdaterErrorBlockIndexError);
        return;
    }
    const bool last = index + 1u == updater->update_params.blocks;
    // Block 3 goes to buffer offset 768. With at least 64 blocks in an image, the last block never
    // takes this branch.
    if (index < kBlocksPerSector) {
        std::memcpy(updater->first_sector_buf + uint32_t{index} * UPDATER_BLOCK_SIZE,
                    message.block.data, UPDATER_BLOCK_SIZE);
    } else {
        // The block is checked and its bytes are ours: the host may send the next one while this
        // one is programmed (the link is served meanwhile). A failed program still ends the
        // update, in the status the host reads after its next block. The last block is answered
        // only by the outcome of the whole image.
        if (!last) {
            set_state(updater, UpdaterStateRunning);
        }
        if (!molt_hal_flash_write(updater->inactive_partition_address +
                                      uint32_t{index} * UPDATER_BLOCK_SIZE,
                                  message.block.data, UPDATER_BLOCK_SIZE)) {
            set_state(updater, UpdaterStateError, UpdaterErrorFwWriteError);
            return;
        }
    }
    updater->current_block++;
    if (last) {
        finalise(updater);
    } else if (updater->state == UpdaterStateBusy) {
        set_state(updater, UpdaterStateRunning);
    }
}

// The state machine. A message that does not fit the current state is dropped without an error, so
// parameters cannot change in the middle of an update, and a start after Done or Error has no
// effect until an abort returns to Idle.
void handle_message(Updater* updater, const UpdaterMessage& message) {
    switch (message.type) {
        case UpdaterMessageSetCrc:
            if (updater->state == UpdaterStateIdle) {
                updater->update_params.crc = message.fw_crc;
                updater->update_params.crc_set = true;
            }
            break;
        case UpdaterMessageSetSize:
            if (updater->state == UpdaterStateIdle) {
                updater->update_params.blocks = message.fw_blocks;
                updater->update_params.size_set = true;
            }
            break;
        case UpdaterMessageStartUpdate:
            if (updater->state == UpdaterStateIdle) {
                start_update(updater);
            }
            break;
        case UpdaterMessageAbortUpdate:
            // Abort is the only way back to Idle, also from Done. CRC and size must then be sent
            // anew before the next start.
            if (updater->state != UpdaterStateIdle) {
                forget_params(updater);
                set_state(updater, UpdaterStateIdle);
            }
            break;
        case UpdaterMessageWriteBlockStart:
            if (updater->state == UpdaterStateRunning) {
                set_state(updater, UpdaterStateBusy);
            }
            break;
        case UpdaterMessageWriteBlockDone:
            // A frame whose start message was discarded during the erase can complete while the
            // state is Running; its done message is then ignored here.
            if (updater->state == UpdaterStateBusy) {
                write_block(updater, message);
            }
            break;
        default:
            molt_crash("Invalid message type");
    }
}

void queue_callback(void* object, void* context) {
    auto* updater = static_cast<Updater*>(context);
    UpdaterMessage message;
    const MoltStatus status =
        molt_message_queue_get(static_cast<MoltMessageQueue*>(object), &message, 0);
    molt_check(status == MoltStatusOk);
    if (take_isr_error(updater) && message.type != UpdaterMessageAbortUpdate) {
        return;
    }
    handle_message(updater, message);
}

// Covers an error with no message behind it, such as a frame byte out of sequence. If
// queue_callback or erase_slot has already taken the bits, this finds 0 and does nothing.
void custom_callback(uint32_t, void* context) {
    take_isr_error(static_cast<Updater*>(context));
}

}  // namespace

// Sets up the queue and callbacks, works out both slots and the running version, and only then
// publishes the record, so that a client opening it finds these fields filled in. After that all
// flash work runs inside the event loop on this thread.
extern "C" int32_t updater_srv(void*) {
    auto* updater = static_cast<Updater*>(molt_malloc(sizeof(Updater)));
    updater->event_loop = molt_event_loop_alloc();
    updater->message_queue = molt_message_queue_alloc(kQueueLength, sizeof(UpdaterMessage));
    molt_event_loop_subscribe_message_queue(updater->event_loop, updater->message_queue,
                                            MoltEventLoopEventIn, queue_callback, updater);
    molt_event_loop_set_custom_event_callback(updater->event_loop, custom_callback, updater);

    FlashPartitionId active{};
    if (molt_hal_flash_get_active_fw_partition(&active)) {
        updater->active_partition = active;
        updater->inactive_partition =
            active == FlashPartitionIdFwA ? FlashPartitionIdFwB : FlashPartitionIdFwA;
        uint32_t base = 0, size = 0;
        // Erasing works on whole sectors counted from the base address, so a slot whose base is
        // off the sector grid cannot be used and leaves updates disabled.
        if (molt_hal_flash_get_partition_info(updater->inactive_partition, &base, &size) &&
            base % MOLT_HAL_FLASH_SECTOR_SIZE == 0) {
            updater->inactive_partition_address = base;
            updater->inactive_partition_size = size;
            updater->update_supported = true;
        }
    }
    if (!updater->update_supported) {
        MOLT_LOG_E(kTag, "Inactive partition unavailable, updates disabled");
    }
    uint32_t active_base = 0;
    ImageVersion version{};
    if (updater->update_supported &&
        molt_hal_flash_get_partition_info(updater->active_partition, &active_base, nullptr) &&
        molt_hal_flash_get_image_version(molt_hal_flash_get_read_ptr(active_base),
                                         MOLT_HAL_FLASH_SECTOR_SIZE, version.words)) {
        MOLT_LOG_I(kTag, "Current FW slot: %c, version: %04X, counter: %u",
                   updater->active_partition == FlashPartitionIdFwA ? 'A' : 'B', version.version,
                   version.counter);
    } else {
        MOLT_LOG_W(kTag, "Active image has no version information, assuming version 0");
        // Clears what a failed lookup may have left. Against version 0, counter 0, an image with a
        // higher version is an upgrade and one with version 0 is stamped with counter 1.
        version = ImageVersion{};
    }
    updater->current_version = version;
    molt_record_create(RECORD_UPDATER, updater);
    molt_event_loop_run(updater->event_loop);
    molt_crash("Service threads MUST NOT return");
}

extern "C" uint16_t updater_get_current_fw_version(Updater* updater) {
    molt_check(updater != nullptr);
    // Set before the record exists and not changed by an update, so it needs no lock and still
    // names the running image after Done.
    return updater->current_version.version;
}

extern "C" void updater_set_state_callback(Updater* updater, UpdaterStateCallback callback,
                                           void* context) {
    molt_check(updater != nullptr);
    // Null switches the reports off. The present state is not reported, only the next change.
    updater->state_callback = callback;
    updater->state_callback_context = context;
}

extern "C" PLATFORM_RAM_FUNC void updater_on_i2c_crc_reg_write(void* context, uint16_t,
                                                               uint16_t value) {
    UpdaterMessage message = isr_message(UpdaterMessageSetCrc);
    message.fw_crc = value;
    put_from_isr(static_cast<Updater*>(context), message);
}

// Counts blocks, not bytes: 64 means 16384 bytes. The range is checked at the start command, not
// here.
extern "C" PLATFORM_RAM_FUNC void updater_on_i2c_blocks_reg_write(void* context, uint16_t,
                                                                  uint16_t value) {
    UpdaterMessage message = isr_message(UpdaterMessageSetSize);
    message.fw_blocks = value;
    put_from_isr(static_cast<Updater*>(context), message);
}

extern "C" PLATFORM_RAM_FUNC void updater_on_i2c_command_reg_write(void* context, uint16_t,
                                                                   uint16_t value) {
    UpdaterMessageType type;
    if (value == UPDATER_COMMAND_START) {
        type = UpdaterMessageStartUpdate;
    } else if (value == UPDATER_COMMAND_ABORT) {
        type = UpdaterMessageAbortUpdate;
    } else {
        return;
    }
    const UpdaterMessage message = isr_message(type);
    put_from_isr(static_cast<Updater*>(context), message);
}

// Assembles a frame byte by byte. Offset 0 opens a new frame at any time, dropping an unfinished
// one; each further byte must have exactly the next offset, and offset 259 completes the frame. A
// sequence error still returns true and is reported through isr_error.
extern "C" PLATFORM_RAM_FUNC bool updater_on_i2c_data_write(void* context, uint16_t offset,
                                                            uint8_t byte) {
    auto* updater = static_cast<Updater*>(context);
    UpdaterI2cRx& rx = updater->i2c_rx;
    if (offset >= UPDATER_FRAME_SIZE) {
        return false;
    }
    if (offset == 0) {
        zero_bytes(rx.frame, sizeof rx.frame);
        UpdaterMessage start = isr_message(UpdaterMessageWriteBlockStart);
        put_from_isr(updater, start);
        rx.frame[0] = byte;
        rx.offset = 1;
        return true;
    }
    if (offset != rx.offset) {
        updater->isr_error = updater->isr_error | kIsrErrorProtocol;
        molt_event_loop_set_custom_event(updater->event_loop, kCustomEventIsrError);
        // With 0 expected, the remaining bytes of this broken frame fail the same test; only a
        // byte at offset 0 starts afresh.
        rx.offset = 0;
        return true;
    }
    rx.frame[offset] = byte;
    rx.offset = static_cast<uint16_t>(offset + 1);
    if (rx.offset == UPDATER_FRAME_SIZE) {
        // Not built with isr_message: all members of `block` are filled below, so zeroing them
        // first would only lengthen the interrupt.
        UpdaterMessage done;
        done.type = UpdaterMessageWriteBlockDone;
        // Low byte first: bytes 0x34, 0x12 at offsets 256 and 257 give index 0x1234.
        done.block.block_idx = static_cast<uint16_t>(rx.frame[256] | rx.frame[257] << 8);
        done.block.block_crc = static_cast<uint16_t>(rx.frame[258] | rx.frame[259] << 8);
        copy_bytes(done.block.data, rx.frame, UPDATER_BLOCK_SIZE);
        put_from_isr(updater, done);
        rx.offset = 0;
    }
    return true;
}
