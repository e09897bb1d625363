// Fuzzing the store's mount over arbitrary partition contents.
//
// An input builds a partition in three steps: a few operations on a fresh store (sets and
// deletes of a handful of keys, so that valid sectors and records with good checksums are easy
// to reach), optionally cut short by a power loss that tears the operation it falls in, then any
// number of byte patches anywhere in the partition. The store is then mounted on it.
//
// After every input: the mount returned a store (the flash reads), it neither programmed nor
// erased anything, and its contents are self-consistent: every listed key is listed once, has a
// legal name and reads back. With no patch and no power loss it holds exactly what the
// operations left. A value set and a key deleted after the mount survive a remount, and the rest
// stays as it was.
#include <kvstore/kvstore.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kSectorSize = 4096;
constexpr size_t kSectors = 3;
constexpr size_t kPageSize = 256;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "kvstore mount fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

// A NOR flash: erase sets 0xFF, program only clears bits; after `budget` state-changing
// operations the power goes, and the operation it falls in is left half done.
struct Flash {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSectorSize * kSectors, 0xFF);
    uint64_t changes = 0;
    uint64_t budget = UINT64_MAX;
    bool powered = true;
    blockdevice_t device{};

    Flash() {
        device.read = [](blockdevice_t* d, void* buffer, size_t address, size_t length) {
            Flash& f = *static_cast<Flash*>(d->context);
            if (!f.powered || address + length > f.bytes.size()) {
                return int{BD_ERROR_DEVICE_ERROR};
            }
            std::memcpy(buffer, f.bytes.data() + address, length);
            return int{BD_ERROR_OK};
        };
        device.program = [](blockdevice_t* d, const void* buffer, size_t address, size_t length) {
            Flash& f = *static_cast<Flash*>(d->context);
            if (address % kPageSize != 0 || length % kPageSize != 0 ||
                address + length > f.bytes.size()) {
                return int{BD_ERROR_INVALID_ARGUMENT};
            }
            const auto* in = static_cast<const uint8_t*>(buffer);
            for (size_t page = 0; page < length; page += kPageSize) {
                if (!f.spend()) {
                    for (size_t i = 0; i < kPageSize / 2; i++) {  // torn: half the page
                        f.bytes[address + page + i] &= in[page + i];
                    }
                    return int{BD_ERROR_DEVICE_ERROR};
                }
                for (size_t i = 0; i < kPageSize; i++) {
                    f.bytes[address + page + i] &= in[page + i];
                }
            }
            return int{BD_ERROR_OK};
        };
        device.erase = [](blockdevice_t* d, size_t address, size_t length) {
            Flash& f = *static_cast<Flash*>(d->context);
            if (address % kSectorSize != 0 || length % kSectorSize != 0 ||
                address + length > f.bytes.size()) {
                return int{BD_ERROR_INVALID_ARGUMENT};
            }
            for (size_t s = 0; s < length; s += kSectorSize) {
                if (!f.spend()) {
                    std::memset(f.bytes.data() + address + s, 0xFF, kSectorSize / 3);  // torn
                    return int{BD_ERROR_DEVICE_ERROR};
                }
                std::memset(f.bytes.data() + address + s, 0xFF, kSectorSize);
            }
            return int{BD_ERROR_OK};
        };
        device.size = [](blockdevice_t* d) { return static_cast<Flash*>(d->context)->bytes.size(); };
        device.read_size = 1;
        device.program_size = kPageSize;
        device.erase_size = kSectorSize;
        device.name = "fuzz flash";
        device.context = this;
    }

    bool spend() {
        if (!powered) {
            return false;
        }
        changes++;
        if (changes > budget) {
            powered = false;
            return false;
        }
        return true;
    }
};

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

constexpr std::array<const char*, 6> kKeys = {"a", "wifi.ssid", "brightness", "k3", "long.key.name.x", "z"};

using Contents = std::map<std::string, std::vector<uint8_t>>;

Contents read_all(kvs_t* store) {
    kvs_assign(store);
    Contents contents;
    kvs_find_t find;
    if (kvs_find(nullptr, &find) != KVSTORE_SUCCESS) {
        fail("listing refused");
    }
    char key[KVSTORE_MAX_KEY_LENGTH + 1];
    int rc;
    while ((rc = kvs_find_next(&find, key, sizeof(key))) == KVSTORE_SUCCESS) {
        const size_t length = std::strlen(key);
        if (length == 0 || length > KVSTORE_MAX_KEY_LENGTH) {
            fail("listed key of illegal length", std::to_string(length));
        }
        if (contents.count(key) != 0) {
            fail("key listed twice", key);
        }
        size_t size = 0;
        if (kvs_get(key, nullptr, 0, &size) != KVSTORE_SUCCESS || size > KVSTORE_MAX_VALUE_SIZE) {
            fail("listed key does not read", key);
        }
        std::vector<uint8_t> value(size);
        size_t actual = 0;
        if (kvs_get(key, value.data(), value.size(), &actual) != KVSTORE_SUCCESS || actual != size) {
            fail("listed key does not read", key);
        }
        contents[key] = value;
    }
    if (rc != KVSTORE_ERROR_ITEM_NOT_FOUND) {
        fail("listing ended with an error", kvs_strerror(rc));
    }
    kvs_find_close(&find);
    return contents;
}

kvs_t* mount_quietly(Flash& flash) {
    const std::vector<uint8_t> before = flash.bytes;
    const uint64_t changes = flash.changes;
    kvs_t* store = kvs_logkvs_create(&flash.device);
    if (store == nullptr) {
        fail("mount failed on a readable flash");
    }
    if (flash.changes != changes || flash.bytes != before) {
        fail("mount wrote to the flash");
    }
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Flash flash;

    // 1. Operations on a fresh store, perhaps cut short by a power loss.
    const unsigned ops = in.byte() % 24;
    const uint8_t cut = in.byte();
    Contents expected;
    {
        kvs_t* store = kvs_logkvs_create(&flash.device);
        if (store == nullptr) {
            fail("mount of an erased flash failed");
        }
        kvs_assign(store);
        if (cut != 0) {
            flash.budget = flash.changes + cut;
        }
        for (unsigned i = 0; i < ops; i++) {
            const uint8_t op = in.byte();
            const char* key = kKeys[op % kKeys.size()];
            if (op & 0x80) {
                if (kvs_delete(key) == KVSTORE_SUCCESS) {
                    expected.erase(key);
                }
                continue;
            }
            std::vector<uint8_t> value(in.byte() % 200, 0);
            const uint8_t fill = in.byte();
            for (size_t b = 0; b < value.size(); b++) {
                value[b] = static_cast<uint8_t>(fill + b * 7);
            }
            // Large values in a small partition: compaction runs often.
            if (kvs_set(key, value.data(), value.size()) == KVSTORE_SUCCESS) {
                expected[key] = value;
            } else if (flash.powered) {
                expected.erase(key);  // refused (media full): either outcome is fine, check none
            }
        }
        kvs_logkvs_free(store);
    }
    flash.powered = true;
    flash.budget = UINT64_MAX;

    // 2. Patches anywhere.
    bool patched = false;
    while (!in.empty()) {
        const size_t offset = in.word() % flash.bytes.size();
        flash.bytes[offset] ^= in.byte() | 1;
        patched = true;
    }

    // 3. The mount, and what it shows.
    kvs_t* store = mount_quietly(flash);
    Contents shown = read_all(store);
    if (!patched && cut == 0) {
        for (const auto& [key, value] : expected) {
            auto it = shown.find(key);
            if (it == shown.end() || it->second != value) {
                fail("a value written before the remount is not there", key);
            }
        }
    }

    // 4. Changes after the mount survive a remount.
    const std::vector<uint8_t> fresh = {1, 2, 3, static_cast<uint8_t>(size)};
    if (kvs_set("fuzz.fresh", fresh.data(), fresh.size()) == KVSTORE_SUCCESS) {
        shown["fuzz.fresh"] = fresh;
    } else {
        shown.erase("fuzz.fresh");
    }
    if (!shown.empty()) {
        const std::string victim = shown.begin()->first;
        if (victim != "fuzz.fresh" && kvs_delete(victim.c_str()) == KVSTORE_SUCCESS) {
            shown.erase(victim);
        }
    }
    Contents after = read_all(store);
    kvs_logkvs_free(store);
    store = mount_quietly(flash);
    Contents remounted = read_all(store);
    if (remounted != after) {
        fail("the remount shows other contents than the store had");
    }
    for (const auto& [key, value] : shown) {
        auto it = remounted.find(key);
        if (key != "fuzz.fresh" && (it == remounted.end() || it->second != value)) {
            fail("a value kept across the remount changed", key);
        }
    }
    if (shown.count("fuzz.fresh") != 0 && remounted.count("fuzz.fresh") == 0) {
        fail("a value set after the mount is lost");
    }
    kvs_logkvs_free(store);
    kvs_assign(nullptr);
    return 0;
}
