// The ring buffer: plain and overwrite writes, reads, peeking by saving the read position, lock.
#include <toolbox/circular_buffer.h>

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include <molt/core/testing/testing.h>

namespace {

using molt::testing::run_crash;
using molt::testing::run_ok;
using Bytes = std::vector<uint8_t>;

size_t write(CircularBuffer* b, const Bytes& data) {
    return circular_buffer_write(b, data.data(), data.size());
}
Bytes read(CircularBuffer* b, size_t n) {
    // The vector is sized for the request, then cut to the returned count, so comparing vectors
    // checks both the count and the bytes.
    Bytes out(n);
    out.resize(circular_buffer_read(b, out.data(), n));
    return out;
}

TEST(CircularBufferTest, OverwriteKeepsTheNewestBytes) {
    run_ok([] {
        CircularBuffer* b = circular_buffer_alloc(4, true);
        // The return value counts all six bytes although the first two are pushed out of the
        // four-byte buffer.
        EXPECT_EQ(write(b, {1, 2, 3, 4, 5, 6}), 6u);
        EXPECT_TRUE(b->full);
        EXPECT_EQ(circular_buffer_bytes_available(b), 4u);
        EXPECT_EQ(read(b, 10), (Bytes{3, 4, 5, 6}));
        EXPECT_FALSE(b->full);
        EXPECT_EQ(circular_buffer_bytes_available(b), 0u);

        EXPECT_EQ(write(b, {1, 2, 3}), 3u);
        EXPECT_EQ(write(b, {4, 5}), 2u);  // drops 1
        EXPECT_EQ(read(b, 10), (Bytes{2, 3, 4, 5}));
        EXPECT_EQ(write(b, {7, 8, 9, 10}), 4u);
        EXPECT_EQ(write(b, {11}), 1u);  // full: the oldest goes
        EXPECT_EQ(read(b, 2), (Bytes{8, 9}));
        EXPECT_EQ(read(b, 2), (Bytes{10, 11}));
        circular_buffer_free(b);
    });
}

TEST(CircularBufferTest, PlainModeTakesOnlyWhatFits) {
    run_ok([] {
        CircularBuffer* b = circular_buffer_alloc(4, false);
        EXPECT_EQ(write(b, {1, 2, 3}), 3u);
        // One byte is free, so 4 is stored and 5 is turned away; the stored bytes stay as they
        // were.
        EXPECT_EQ(write(b, {4, 5}), 1u);
        EXPECT_TRUE(b->full);
        EXPECT_EQ(write(b, {6}), 0u);
        EXPECT_EQ(read(b, 2), (Bytes{1, 2}));
        EXPECT_EQ(write(b, {7, 8, 9}), 2u);  // wraps around the end of storage
        EXPECT_EQ(read(b, 10), (Bytes{3, 4, 7, 8}));
        EXPECT_EQ(read(b, 10), Bytes{});
        circular_buffer_free(b);
    });
}

TEST(CircularBufferTest, SavedReadPositionLetsAReaderPeek) {
    run_ok([] {
        CircularBuffer* b = circular_buffer_alloc(8, true);
        write(b, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        // The tail must be saved before the reads move it. Ten bytes into eight places dropped 1
        // and 2, so it stands at 3.
        const size_t tail = circular_buffer_get_index_tail(b);
        EXPECT_EQ(read(b, 3), (Bytes{3, 4, 5}));
        EXPECT_EQ(read(b, 10), (Bytes{6, 7, 8, 9, 10}));
        circular_buffer_set_index_tail(b, tail);
        // Reading everything cleared the full state; putting the tail back must restore it as
        // well, or the eight bytes would look like an empty buffer.
        EXPECT_TRUE(b->full);
        EXPECT_EQ(read(b, 10), (Bytes{3, 4, 5, 6, 7, 8, 9, 10}));
        circular_buffer_free(b);
    });
}

TEST(CircularBufferTest, MatchesAModelUnderRandomUse) {
    const unsigned seed = std::random_device{}();
    // A failure shows the seed, which can then be put in place of the random one to repeat the
    // run.
    SCOPED_TRACE("seed " + std::to_string(seed));
    run_ok([seed] {
        std::mt19937 rng(seed);
        for (bool overwrite : {false, true}) {
            // Sizes run from 1 to 13, so the smallest buffer, where each stored byte fills it, can
            // come up too.
            const size_t size = 1 + rng() % 13;
            CircularBuffer* b = circular_buffer_alloc(size, overwrite);
            std::deque<uint8_t> model;
            uint8_t next = 0;
            for (int step = 0; step < 2000; step++) {
                if (rng() % 2) {
                    // Lengths run from 1 to twice the capacity, so one write can replace the whole
                    // content. Zero is left out because a zero-length write is a misuse that
                    // crashes.
                    Bytes data(1 + rng() % (2 * size));
                    for (uint8_t& byte : data) {
                        // The counter wraps after 255, but at most 13 bytes are stored at once, so
                        // neighbours stay distinct.
                        byte = next++;
                    }
                    size_t taken = 0;
                    for (uint8_t byte : data) {
                        // The model works byte by byte: a free place takes the byte, overwrite
                        // mode trades the oldest for it, and plain mode skips it. Thus taken
                        // equals the full length when overwriting and only the free space
                        // otherwise.
                        if (model.size() < size) {
                            model.push_back(byte);
                            taken++;
                        } else if (overwrite) {
                            model.pop_front();
                            model.push_back(byte);
                            taken++;
                        }
                    }
                    ASSERT_EQ(write(b, data), taken);
                } else {
                    // Asks for up to two bytes more than the capacity, to cover short reads and
                    // reads from an empty buffer.
                    const size_t n = 1 + rng() % (size + 2);
                    Bytes expected;
                    while (expected.size() < n && !model.empty()) {
                        expected.push_back(model.front());
                        model.pop_front();
                    }
                    ASSERT_EQ(read(b, n), expected);
                }
                ASSERT_EQ(circular_buffer_bytes_available(b), model.size());
            }
            circular_buffer_free(b);
        }
    });
}

TEST(CircularBufferTest, LockWaitsInThreadsAndFailsInInterrupts) {
    run_ok([] {
        CircularBuffer* b = circular_buffer_alloc(16, false);
        EXPECT_TRUE(circular_buffer_acquire(b));
        // Starts as true, so the check below passes only if the interrupt body ran and the acquire
        // failed while the thread held the lock.
        bool in_isr = true;
        molt::testing::in_interrupt(5, [&] { in_isr = circular_buffer_acquire(b); });
        EXPECT_FALSE(in_isr);
        circular_buffer_release(b);
        circular_buffer_free(b);
    });
}

struct MisuseCase {
    const char* name;
    void (*body)(CircularBuffer*);
};
void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

// The buffer holds 4 bytes, so tail 4 is one past the last valid index. The write cases each break
// one argument and keep the other valid.
const MisuseCase kMisuse[] = {
    {"TailAtSize", [](CircularBuffer* b) { circular_buffer_set_index_tail(b, 4); }},
    {"WriteZeroLength", [](CircularBuffer* b) { circular_buffer_write(b, (const uint8_t*)"x", 0); }},
    {"WriteNoData", [](CircularBuffer* b) { circular_buffer_write(b, nullptr, 1); }},
    {"ReadNoBuffer", [](CircularBuffer* b) { circular_buffer_read(b, nullptr, 1); }},
};

class CircularBufferMisuseTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(CircularBufferMisuseTest, Crashes) {
    // Static storage lets the lambda below use the body without capturing it.
    static void (*body)(CircularBuffer*) = nullptr;
    body = GetParam().body;
    run_crash([] { body(circular_buffer_alloc(4, false)); }, "molt_check failed");
}

INSTANTIATE_TEST_SUITE_P(Misuse, CircularBufferMisuseTest, ::testing::ValuesIn(kMisuse),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
