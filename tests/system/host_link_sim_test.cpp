// The host link of the tern-sim program as the application processor meets it: bus requests on
// the run directory's ap.sock against the running firmware, once in real time (the clock of the
// wall, the firmware's interrupt handler and the processor's master interleaving as they may)
// and once in virtual time. A thousand mixed reads and writes over 0x0000-0x0110 and the mask
// register, reads that run across the interrupt register, each compared with a model of the
// register file; none may time out.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class TempDir {
  public:
    TempDir() {
        char templ[] = "/tmp/tern-host-link.XXXXXX";
        const char* dir = mkdtemp(templ);
        path_ = dir ? dir : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// tern-sim as a child process; its output goes to a file in the directory.
struct Simulator {
    pid_t pid = -1;
    explicit Simulator(const std::string& dir, bool virtual_time) {
        pid = fork();
        if (pid == 0) {
            const std::string log = dir + "/log.txt";
            FILE* f = freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            const std::string state = dir + "/state", run = dir + "/run";
            if (virtual_time) {
                execl(TERN_SIM_PATH, "tern-sim", "--virtual", "--state", state.c_str(),
                      "--run-dir", run.c_str(), static_cast<char*>(nullptr));
            } else {
                execl(TERN_SIM_PATH, "tern-sim", "--state", state.c_str(), "--run-dir",
                      run.c_str(), static_cast<char*>(nullptr));
            }
            _exit(127);
        }
    }
    ~Simulator() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// One connection to ap.sock, one request at a time.
class ApLink {
  public:
    bool connect_to(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
        return fd_ >= 0;
    }
    ~ApLink() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // The reply line (without the tag), or "(...)" when none came within the guard time.
    std::string ask(const std::string& body) {
        const std::string tag = std::to_string(++tag_);
        const std::string line = tag + " " + body + "\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            return "(send failed)";
        }
        const auto limit = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string reply = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (reply.rfind("* ", 0) == 0) {
                    continue;  // an event
                }
                if (reply.rfind(tag + " ", 0) != 0) {
                    return "(reply to another request: " + reply + ")";
                }
                return reply.substr(tag.size() + 1);
            }
            if (Clock::now() > limit) {
                return "(no reply)";
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    return "(connection closed)";
                }
                buffer_.append(buf, static_cast<size_t>(n));
            }
        }
    }

  private:
    int fd_ = -1;
    unsigned tag_ = 0;
    std::string buffer_;
};

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// The register file as the application processor sees it in 0x0000-0x0110 and at the mask
// register: 0x0080 reads 1, the writable mask at 0x0180 and the CPU state at 0x0040 keep what
// is written, everything else reads 0 (no interrupt pending, nothing writable).
class Model {
  public:
    uint8_t read(uint16_t a) const {
        if (a == 0x0080) {
            return 0x01;
        }
        if (a == 0x0180 || a == 0x0181) {
            return mask_[a - 0x0180];
        }
        if (a == 0x0040 || a == 0x0041) {
            return cpu_state_[a - 0x0040];
        }
        return 0;
    }
    void write(uint16_t a, uint8_t b) {
        if (a == 0x0180 || a == 0x0181) {
            mask_[a - 0x0180] = b;
        }
        if (a == 0x0040 || a == 0x0041) {
            cpu_state_[a - 0x0040] = b;
        }
    }

  private:
    uint8_t mask_[2] = {0, 0};
    uint8_t cpu_state_[2] = {0, 0};
};

// The firmware's complaints about the link (its once-a-second count of invalid accesses).
std::string log_of(const TempDir& dir) {
    FILE* f = fopen((dir.path() + "/log.txt").c_str(), "r");
    std::string out;
    char line[512];
    while (f && fgets(line, sizeof line, f)) {
        if (strstr(line, "I2CIntercom") || strstr(line, "tern-sim:")) {
            out += line;
        }
    }
    if (f) {
        fclose(f);
    }
    return out;
}

void run_mixed_traffic(bool virtual_time) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Simulator sim(dir.path(), virtual_time);
    ApLink ap;
    const std::string sock = dir.path() + "/run/ap.sock";
    const auto start_limit = Clock::now() + std::chrono::seconds(60);
    bool connected = false;
    while (!connected && Clock::now() < start_limit) {
        connected = std::filesystem::exists(sock) && ap.connect_to(sock);
        if (!connected) {
            usleep(20'000);
        }
    }
    ASSERT_TRUE(connected) << "no ap.sock";
    // The companion answers once its register map is complete.
    std::string reply;
    while (Clock::now() < start_limit) {
        reply = ap.ask("xfer 69 w0080 r2");
        if (reply == "ok 0100") {
            break;
        }
        usleep(20'000);
    }
    ASSERT_EQ(reply, "ok 0100");

    const unsigned seed = std::random_device{}();
    std::printf("mixed host-link traffic (%s time), seed %u\n", virtual_time ? "virtual" : "real",
                seed);
    std::mt19937 random(seed);
    Model model;
    unsigned reads = 0, writes = 0;
    for (int i = 0; i < 1000; i++) {
        SCOPED_TRACE("request " + std::to_string(i) + ", seed " + std::to_string(seed));
        const unsigned kind = random() % 10;
        if (kind < 2) {
            // A write somewhere in the range (nothing there is writable) or to the mask register.
            const uint16_t a = kind == 0 ? static_cast<uint16_t>(random() % 0x0111)
                                         : static_cast<uint16_t>(0x0180 + random() % 2);
            std::vector<uint8_t> data(1 + random() % 4);
            for (uint8_t& b : data) {
                b = static_cast<uint8_t>(random());
            }
            std::vector<uint8_t> frame(2 + data.size());
            frame[0] = uint8_t(a >> 8);
            frame[1] = uint8_t(a);
            std::copy(data.begin(), data.end(), frame.begin() + 2);
            ASSERT_EQ(ap.ask("xfer 69 w" + hex_bytes(frame)), "ok -") << log_of(dir);
            for (size_t k = 0; k < data.size(); k++) {
                model.write(static_cast<uint16_t>(a + k), data[k]);
            }
            writes++;
            continue;
        }
        // A read: often at or across the interrupt register, the rest anywhere in the range.
        uint16_t a;
        if (kind < 5) {
            a = static_cast<uint16_t>(0x00FC + random() % 8);
        } else if (kind < 6) {
            a = static_cast<uint16_t>(0x0180 + random() % 2);
        } else {
            a = static_cast<uint16_t>(random() % 0x0111);
        }
        const size_t n = 1 + random() % 8;
        std::vector<uint8_t> expect;
        for (size_t k = 0; k < n; k++) {
            expect.push_back(model.read(static_cast<uint16_t>(a + k)));
        }
        char request[64];
        snprintf(request, sizeof request, "xfer 69 w%04x r%zu", a, n);
        ASSERT_EQ(ap.ask(request), "ok " + hex_bytes(expect)) << request << "\n" << log_of(dir);
        reads++;
    }
    std::printf("%u reads and %u writes, every value right\n", reads, writes);
}

TEST(HostLinkSim, AThousandMixedRequestsInRealTime) {
    run_mixed_traffic(false);
}

TEST(HostLinkSim, AThousandMixedRequestsInVirtualTime) {
    run_mixed_traffic(true);
}

}  // namespace
