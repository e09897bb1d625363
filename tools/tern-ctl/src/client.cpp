/*
 * Turns command-line words into one line of text, sends it over a Unix stream socket and maps the
 * answer to an exit status. The argument handling peels off leading options, picks the socket path
 * from the run directory and has two special cases, a PNG of the screen and an absolute frame
 * directory, before the general join by spaces. The exchange opens a new connection for each call,
 * writes the line and collects bytes until the first line feed or a deadline. No state is kept
 * between calls, so the order of requests matters only to the simulator.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tern_ctl/client.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <sim/screen/screen.h>

namespace tern_ctl {
namespace {

// 1 << 18 is 262144 bytes. The limit is tested after the search for a line feed, so it stops a
// stream that never ends its line rather than cutting a finished reply.
constexpr size_t kMaxReply = 1 << 18;  // a screen is 74 kB of text

// Reads the monotonic clock, so a change of the wall-clock time neither shortens nor lengthens a
// wait measured with it.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Closes the descriptor on every way out.
struct Fd {
    // -1 means no descriptor; the destructor then closes nothing, which covers a failed socket
    // call.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

const char* usage() {
    return "usage: tern-ctl [--sim RUN_DIR] REQUEST...\n"
           "  sends one request to the simulator's control endpoint RUN_DIR/control.sock\n"
           "  (default RUN_DIR: run) and prints the reply, e.g.\n"
           "    tern-ctl --sim run key OK tap\n"
           "    tern-ctl --sim run usb unplug\n"
           "    tern-ctl --sim run usb plug 5V 3A\n"
           "    tern-ctl --sim run battery charge 40%\n"
           "    tern-ctl --sim run battery temp 50C\n"
           "    tern-ctl --sim run load ap on\n"
           "    tern-ctl --sim run headset insert\n"
           "    tern-ctl --sim run headset key 1\n"
           "    tern-ctl --sim run world\n"
           "    tern-ctl --sim run reset watchdog\n"
           "    tern-ctl --sim run i2c main 20 absent\n"
           "    tern-ctl --sim run leds\n"
           "    tern-ctl --sim run ap info\n"
           "    tern-ctl --sim run ap frames png DIR   (or numbered, pattern, off)\n"
           "    tern-ctl --sim run touch start 500 400\n"
           "    tern-ctl --sim run help\n"
           "    tern-ctl --sim run screen FILE.png   (the panel as it shows now, as a PNG)\n"
           "  exit status: 0 ok, 1 error reply, 2 usage or no answer\n";
}

}  // namespace

bool request(const std::string& socket_path, const std::string& line, std::string& reply,
             std::string& error, int timeout_ms) {
    // The line feed ends a request on the wire, so one inside the text would split it in two. The
    // check comes before the connection is made, and nothing is sent.
    if (line.find_first_of("\r\n") != std::string::npos) {
        error = "a request is one line";
        return false;
    }
    sockaddr_un addr{};
    // Equality is refused too because the copy below includes the terminating zero: with a
    // 108-byte sun_path, 107 characters are the longest path that fits.
    if (socket_path.size() >= sizeof addr.sun_path) {
        error = "socket path too long: " + socket_path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // A failed socket call skips connect, so errno below belongs to the call that failed.
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = socket_path + ": " + strerror(errno) +
                " (is tern-sim running with this run directory?)";
        return false;
    }
    const std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        // A stream socket may take only part of the data, hence the loop over `done`. MSG_NOSIGNAL
        // turns a closed peer into an error return; without it SIGPIPE would end the process.
        const ssize_t n = ::send(s.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = std::string("cannot send: ") + strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    std::string got;
    // The deadline is fixed once, after the request has gone out, so a reply that trickles in
    // cannot extend the wait with each piece.
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // Searching before reading lets a reply completed by the last recv return at once, even if
        // the deadline has just passed. Anything after the first line feed is dropped.
        const size_t nl = got.find('\n');
        if (nl != std::string::npos) {
            reply = got.substr(0, nl);
            return true;
        }
        if (got.size() > kMaxReply) {
            error = "reply too long";
            return false;
        }
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            error = "no reply";
            return false;
        }
        pollfd p{s.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            continue;  // the deadline check above ends the wait
        }
        char buf[1024];
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed. A partial line received before that is discarded, and
        // `reply` stays untouched.
        if (n <= 0) {
            error = "the simulator closed the connection without a reply";
            return false;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string run_dir = "run";
    size_t i = 0;
    // Options count only before the request: the first word without a leading "--" ends the loop,
    // and later words go to the simulator as they are.
    while (i < args.size() && args[i].rfind("--", 0) == 0) {
        if (args[i] == "--help") {
            out << usage();
            return 0;
        }
        // "--sim" as the last argument has no value, fails this test and is reported as an unknown
        // option.
        if (args[i] == "--sim" && i + 1 < args.size()) {
            run_dir = args[i + 1];
            i += 2;
            continue;
        }
        err << "tern-ctl: unknown option " << args[i] << "\n" << usage();
        return 2;
    }
    if (i == args.size()) {
        err << usage();
        return 2;
    }
    // "screen FILE.png": the panel as it shows now, written here as a PNG.
    if (args[i] == "screen" && i + 2 == args.size()) {
        std::string reply, error;
        if (!request(run_dir + "/control.sock", "screen", reply, error)) {
            err << "tern-ctl: " << error << "\n";
            return 2;
        }
        // Anything but "ok " is passed on as the simulator's own answer, on `out` with status 1,
        // and no file is written.
        if (reply.rfind("ok ", 0) != 0) {
            out << reply << "\n";
            return 1;
        }
        std::vector<uint8_t> pixels;
        uint32_t width = 0, height = 0;
        if (!sim::screen::from_text(reply.substr(3), pixels, width, height)) {
            err << "tern-ctl: the simulator's screen reply is malformed\n";
            return 2;
        }
        if (!sim::screen::write_png(args[i + 1], pixels, width, height, &error)) {
            err << "tern-ctl: " << error << "\n";
            return 2;
        }
        out << "ok " << args[i + 1] << "\n";
        return 0;
    }
    // "ap frames png DIR": the simulator may run elsewhere; it gets the directory absolute.
    std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());
    // A directory given as several words is joined again first: "ap frames png my dir" gives "my
    // dir", which is then made absolute as one path. Resizing to 3 keeps "ap frames png" and the
    // path follows as one word.
    if (words.size() >= 4 && words[0] == "ap" && words[1] == "frames" && words[2] == "png") {
        std::string dir;
        for (size_t w = 3; w < words.size(); w++) {
            dir += (w > 3 ? " " : "") + words[w];
        }
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
        words.resize(3);
        // If the current directory cannot be resolved, the name goes out as it was typed.
        words.push_back(ec ? dir : absolute.string());
    }
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += w;
    }
    std::string reply, error;
    if (!request(run_dir + "/control.sock", line, reply, error)) {
        err << "tern-ctl: " << error << "\n";
        return 2;
    }
    if (line == "leds" && reply.rfind("ok ", 0) == 0) {
        // One line per LED and one for the backlight.
        std::string rest = reply.substr(3);
        // Each pass prints up to "; " and erases it with the separator: "a; b; c" prints a and b
        // here, and c is left for the line after the loop.
        for (size_t at; (at = rest.find("; ")) != std::string::npos; rest.erase(0, at + 2)) {
            out << rest.substr(0, at) << "\n";
        }
        out << rest << "\n";
        return 0;
    }
    out << reply << "\n";
    // The bare word or the word with a space is required, so a reply that merely begins with the
    // letters "ok" does not count as success.
    if (reply == "ok" || reply.rfind("ok ", 0) == 0) {
        return 0;
    }
    return 1;
}

}  // namespace tern_ctl
