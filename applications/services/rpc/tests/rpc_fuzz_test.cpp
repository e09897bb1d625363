// The session decoder under a bounded, deterministic stream of random inputs: well-formed
// messages of every member with random values (enums out of range too), mutated copies
// (flipped bytes, cut short, huge or bogus length prefixes) and plain noise, each fed as a flaky
// stream to a fresh session (rpc_fuzz_core.h). Nothing may crash, every session must end once
// and the heap must come back each time.
#include <gtest/gtest.h>
#include <molt/core/testing/testing.h>
#include <molt/core/thread.h>

#include <cli/testing/cli_testing.h>

#include <string>
#include <vector>

#include "rpc_fuzz_core.h"

namespace {

using Bytes = std::vector<uint8_t>;

void varint(Bytes& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

Bytes member(uint64_t& s) {
    Bytes body;
    const unsigned tag = 1 + rpc_fuzz::next(s) % 7;  // 7: no such member
    Bytes inner;
    const unsigned fields = rpc_fuzz::next(s) % 5;
    for (unsigned f = 0; f < fields; f++) {
        inner.push_back(static_cast<uint8_t>(((1 + rpc_fuzz::next(s) % 5) << 3)));
        varint(inner, rpc_fuzz::next(s) % 4 == 0 ? rpc_fuzz::next(s) : rpc_fuzz::next(s) % 20);
    }
    if (tag == 1 && rpc_fuzz::next(s) % 2) {
        const size_t n = rpc_fuzz::next(s) % 300;
        inner.push_back(0x2A);
        varint(inner, n);
        for (size_t i = 0; i < n; i++) {
            inner.push_back(static_cast<uint8_t>(rpc_fuzz::next(s)));
        }
    }
    body.push_back(static_cast<uint8_t>((tag << 3) | 2));
    varint(body, inner.size());
    body.insert(body.end(), inner.begin(), inner.end());
    Bytes out;
    varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes input(uint64_t& s) {
    Bytes out;
    const unsigned kind = rpc_fuzz::next(s) % 10;
    if (kind == 0) {  // noise
        const size_t n = rpc_fuzz::next(s) % 200;
        for (size_t i = 0; i < n; i++) {
            out.push_back(static_cast<uint8_t>(rpc_fuzz::next(s)));
        }
        return out;
    }
    const unsigned count = 1 + rpc_fuzz::next(s) % 12;
    for (unsigned i = 0; i < count; i++) {
        Bytes m = member(s);
        out.insert(out.end(), m.begin(), m.end());
    }
    if (kind <= 4) {  // mutations
        const unsigned flips = 1 + rpc_fuzz::next(s) % 4;
        for (unsigned i = 0; i < flips && !out.empty(); i++) {
            out[rpc_fuzz::next(s) % out.size()] ^= static_cast<uint8_t>(1 + rpc_fuzz::next(s) % 255);
        }
    }
    if (kind == 5 && !out.empty()) {
        out.resize(rpc_fuzz::next(s) % out.size());
    }
    if (kind == 6) {  // a prefix far above the cap, or at it
        Bytes big;
        varint(big, rpc_fuzz::next(s) % 2 ? 0xFFFFFFFFull : RPC_MESSAGE_SIZE_MAX + 1);
        out.insert(out.begin(), big.begin(), big.end());
    }
    if (kind == 7) {  // an eleven-byte varint
        out.insert(out.begin(), 11, 0xFF);
    }
    return out;
}

TEST(RpcFuzz, RandomStreamsNeitherCrashNorLeak) {
    molt::testing::run_ok(
        [] {
            cli_testing::start_runtime();
            rpc_fuzz::setup();
            Rpc* rpc = rpc_alloc();
            uint64_t s = 0x5EED5EED12345678ull;
            for (int i = 0; i < 2000; i++) {
                const Bytes bytes = input(s);
                rpc_fuzz::run_one(rpc, bytes.data(), bytes.size());
            }
            rpc_free(rpc);
        },
        molt::testing::kDefaultPriority, 600'000'000);
}

}  // namespace
