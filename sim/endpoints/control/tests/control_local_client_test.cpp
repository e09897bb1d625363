// A client inside the simulator (the device page) reaches the control endpoint the socket's way:
// its lines are handled in order with one reply each, they are written to a recording under the
// socket's name, and a replay plays them back without the live client's input, whose replies
// then go nowhere. Its own binary: a replay, once started, lasts for the rest of the process.
#include <gtest/gtest.h>
#include <kernel/simcore.h>
#include <sim/board/board.h>
#include <sim/chip/chip.h>
#include <sim/core/input_log.h>
#include <sim/endpoints/control_endpoint.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim::ControlEndpoint;

struct World {
    explicit World(const std::string& path) {
        sim::ChipConfig config;
        config.map_flash_window = false;
        chip = std::make_unique<sim::Chip>(config);
        chip->prepare_boot();
        board = sim::Board::attach(*chip, sim::BoardConfig{});
        endpoint = std::make_unique<ControlEndpoint>(*chip, board.get(), nullptr, path);
    }
    bool ok_pressed() const { return !board->expander_control().level(9); }
    std::unique_ptr<sim::Chip> chip;
    std::unique_ptr<sim::Board> board;
    std::unique_ptr<ControlEndpoint> endpoint;
};

void run(std::function<void()> body) {
    const simcore::TaskRun result = simcore::run_task(std::move(body));
    ASSERT_TRUE(result.finished) << result.message;
    ASSERT_FALSE(result.halted) << result.message;
}

// Lets the core take its input until `done` holds (bounded by host time, so that a broken
// endpoint fails instead of hanging).
bool spin_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        simcore::switch_point();
        simcore::busy_wait_us(100);
    }
    return true;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The recorded inputs of one channel, decoded: "l1 key OK press", "c1", ...
std::vector<std::string> recorded(const std::string& text, const std::string& channel) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, take, time, name, hex, data;
        words >> kind >> take >> time >> name >> hex;
        if (kind == "in" && name == channel && simcore::input_log::from_hex(hex, &data)) {
            out.push_back(data);
        }
    }
    return out;
}

TEST(ControlLocalClient, GoesTheSocketsWayIntoARecordingAndOutOfAReplay) {
    char templ[] = "/tmp/control_local_client_test.XXXXXX";
    const char* made = mkdtemp(templ);
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    const std::string path = dir + "/control.sock";
    const std::string recording = dir + "/session.rec";

    run([&] {
        std::string error;
        ASSERT_TRUE(simcore::input_log::start_recording(recording, false, {}, &error)) << error;
        World w(path);
        ASSERT_TRUE(w.endpoint->start(&error)) << error;
        std::vector<std::string> replies;
        const uint64_t client =
            w.endpoint->open_client([&](const std::string& r) { replies.push_back(r); });
        ASSERT_NE(client, 0u);
        EXPECT_TRUE(w.endpoint->post(client, "key OK press"));
        EXPECT_TRUE(w.endpoint->post(client, "bogus"));
        EXPECT_TRUE(w.endpoint->post(client, std::string(2000, 'x')));
        EXPECT_TRUE(w.endpoint->post(client, "time"));
        EXPECT_FALSE(w.endpoint->post(client, "key Up press\nkey Down press"));
        EXPECT_FALSE(w.endpoint->post(client, "  "));
        EXPECT_FALSE(w.endpoint->post(client + 1000, "key Up press"));  // nobody's
        ASSERT_TRUE(spin_until([&] { return replies.size() == 4; })) << replies.size();
        EXPECT_EQ(replies[0], "ok");
        EXPECT_EQ(replies[1], "error unknown command bogus");
        EXPECT_EQ(replies[2], "error line too long");
        EXPECT_EQ(replies[3].rfind("ok ", 0), 0u) << replies[3];
        EXPECT_TRUE(w.ok_pressed());
        w.endpoint->close_client(client);
        EXPECT_FALSE(w.endpoint->post(client, "key OK press"));  // gone
        ASSERT_TRUE(spin_until([&] {
            return recorded(read_all(recording), "control.sock").size() == 5;
        }));
        // The segment is left without its end: a replay that reached a recorded stop would
        // hold the clock there, and this one goes on after its input.
    });
    const std::string id = "1";  // the first client of a fresh endpoint
    const std::vector<std::string> expected = {
        "l" + id + " key OK press", "l" + id + " bogus", "o" + id, "l" + id + " time",
        "c" + id};
    EXPECT_EQ(recorded(read_all(recording), "control.sock"), expected);

    // The replay presses OK as the client did; the live client of the same number is not heard
    // and gets none of the replies.
    run([&] {
        std::string error;
        ASSERT_TRUE(simcore::input_log::start_replay(recording, 0, &error)) << error;
        World w(path);
        ASSERT_TRUE(w.endpoint->start(&error)) << error;
        std::vector<std::string> replies;
        const uint64_t client =
            w.endpoint->open_client([&](const std::string& r) { replies.push_back(r); });
        EXPECT_EQ(client, 1u);
        EXPECT_FALSE(w.endpoint->post(client, "key Up press"));
        ASSERT_TRUE(spin_until([] { return simcore::input_log::replay_remaining() == 0; }));
        EXPECT_TRUE(w.ok_pressed());
        EXPECT_TRUE(replies.empty()) << replies.front();
        EXPECT_TRUE(w.board->expander_control().level(11));  // Up was never pressed
    });
    unlink(recording.c_str());
    rmdir(dir.c_str());
}

}  // namespace
