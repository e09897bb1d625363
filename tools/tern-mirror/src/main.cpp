// tern-mirror: the device's screen on a PC over the command line's USB serial port (the
// simulator's RUN_DIR/usb or a real device's /dev/ttyACM*). It starts "rpc" on the command line,
// asks for the screen stream, decodes every frame with Google protobuf, checks each frame's fixed
// header, shows the screen in the terminal and writes PNG files on request, and sends keys and
// touches. Closing sends the session close request and waits for the shell's prompt.
#include <fcntl.h>
#include <sys/stat.h>
#include <png.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpp/rpc.pb.h"

namespace {

namespace gpb = ::Quarlo::Tern;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 258;
constexpr uint32_t kHeight = 144;
// The length is given because the bytes include zeros; without it the string would stop at the
// first one, after 14 of the 21 bytes. The comparison in main starts at a message's length prefix,
// so these bytes cover the prefix as well.
const std::string kFixedHeader("\xB2\xA2\x02\x0A\xAE\xA2\x02\x08\x82\x02\x10\x90\x01\x18\x00\x20"
                               "\x00\x2A\xA0\xA2\x02",
                               21);

void usage() {
    std::fprintf(stderr,
                 "usage: tern-mirror [options] PORT\n"
                 "  PORT               the USB serial port (the simulator's RUN_DIR/usb, /dev/ttyACM0)\n"
                 "  --frames N         stop after N frames (default: run until q or Ctrl+C)\n"
                 "  --seconds S        stop after S seconds\n"
                 "  --png DIR          write every frame as DIR/frame-NNNNN.png\n"
                 "  --snapshot FILE    write the last frame as FILE (PNG) at the end\n"
                 "  --key NAME[:ACTION] send a key after the first frame (ACTION press, release or\n"
                 "                     tap, the default); NAME: OK BACK KEY_1 KEY_2 POWER KEY_4 KEY_5\n"
                 "                     SW DOWN RIGHT LEFT UP PTT (repeatable)\n"
                 "  --touch TYPE:X:Y:P send a touch (TYPE START, MOVE or END; repeatable)\n"
                 "  --quiet            no picture in the terminal\n"
                 "Keys while it runs: arrows, Enter (OK), Backspace (BACK), 1 2 4 5 (KEY_n),\n"
                 "p (POWER), s (SW), t (PTT), c (PNG snapshot into the current directory), q (quit).\n");
}

struct Port {
    int fd = -1;
    bool open(const std::string& path) {
        // O_NOCTTY keeps the port from becoming the controlling terminal of this process.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            std::perror(path.c_str());
            return false;
        }
        termios t{};
        // Terminal settings apply only if the port is a terminal; for anything else tcgetattr
        // fails and the descriptor is used as it is. Raw mode is essential for the binary stream,
        // since echo or line-end translation would alter message bytes. CLOCAL ignores the modem
        // control lines.
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            t.c_cflag |= CLOCAL | CREAD;
            cfsetspeed(&t, B1500000);
            tcsetattr(fd, TCSANOW, &t);
        }
        return true;
    }
    // write may accept only part of the bytes, so the loop continues from `done` until all are
    // out.
    bool write_all(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                return false;
            }
            done += size_t(n);
        }
        return true;
    }
    // Appends what arrives within `timeout_ms`; false when the port closed.
    bool read_some(std::string& into, int timeout_ms) const {
        pollfd p{fd, POLLIN, 0};
        // A timeout also returns true, with nothing appended. Callers must look at the buffer and
        // keep their own time limit; true does not mean that data came.
        if (poll(&p, 1, timeout_ms) <= 0) {
            return true;
        }
        char buffer[16384];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        into.append(buffer, size_t(n));
        return true;
    }
};

// Frames a message for the stream as a varint length followed by the body. A body of 300 bytes
// gets the prefix AC 02: the low seven bits, 0x2C, with the continuation bit, then 2. The main
// loop takes incoming messages apart by the same rule.
std::string delimited(const gpb::Rpc::RpcMessage& message) {
    const std::string body = message.SerializeAsString();
    std::string out;
    {
        // The inner scope matters: the coded stream hands back its unused buffer space when
        // destroyed, and only then does `out` hold just the prefix.
        google::protobuf::io::StringOutputStream raw(&out);
        google::protobuf::io::CodedOutputStream coded(&raw);
        coded.WriteVarint32(uint32_t(body.size()));
    }
    return out + body;
}

bool parse_button(const std::string& name, gpb::Input::Button* button) {
    return gpb::Input::Button_Parse(name, button);
}

// Writes 8-bit grey, one byte per pixel, rows from top to bottom. `pixels` must hold at least
// width * height bytes, which main ensures by checking the size of a frame before keeping it.
bool write_png(const std::string& path, const std::string& pixels, uint32_t width,
               uint32_t height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so the branch cleans up both after a
    // failed creation and after an error in any of the png calls below.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(pixels.data() + size_t(y) * width));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose writes out what is still buffered, so a disk that fills up at the end is noticed only
    // through its result.
    return std::fclose(file) == 0;
}

// Two by two pixels per half cell: 129 columns, 36 rows of upper-half blocks in 24-bit grey.
void draw(const std::string& pixels, uint32_t width, uint32_t height, const std::string& status) {
    // Moves the cursor home and paints over the old picture; clearing the screen for each frame
    // would make it flicker.
    std::string out = "\033[H";
    // Averages a square of two by two pixels. The min calls repeat the last column or row for odd
    // sizes; at 258 by 144 the highest indices are 257 and 143, so they change nothing.
    auto grey = [&](uint32_t x, uint32_t y) {
        unsigned sum = 0;
        for (uint32_t dy = 0; dy < 2; dy++) {
            for (uint32_t dx = 0; dx < 2; dx++) {
                const uint32_t px = std::min(x + dx, width - 1);
                const uint32_t py = std::min(y + dy, height - 1);
                // char may be signed, and a bright pixel such as 0xFF would then be added as -1
                // without the cast.
                sum += uint8_t(pixels[size_t(py) * width + px]);
            }
        }
        return sum / 4;
    };
    char cell[96];
    for (uint32_t y = 0; y < height; y += 4) {
        for (uint32_t x = 0; x < width; x += 2) {
            const unsigned top = grey(x, y);
            // One character shows two squares: the upper-half block is drawn in the foreground
            // colour for `top`, and the background colour fills the lower half. Hence the steps of
            // 4 pixels down and 2 across.
            const unsigned bottom = grey(x, y + 2);
            std::snprintf(cell, sizeof cell, "\033[38;2;%u;%u;%um\033[48;2;%u;%u;%um\xE2\x96\x80", top,
                          top, top, bottom, bottom, bottom);
            out += cell;
        }
        // Resets the colours so they do not run past the picture. The carriage return is explicit
        // because raw mode turns off the terminal's own line-end translation.
        out += "\033[0m\r\n";
    }
    out += status + "\033[K\r\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// A negative `frames` or `seconds` means no limit. Both must be negative for the keyboard to be
// used.
struct Options {
    std::string port;
    long frames = -1;
    double seconds = -1;
    std::string png_dir;
    std::string snapshot;
    std::vector<std::string> keys;
    std::vector<std::string> touches;
    bool quiet = false;
};

bool parse_args(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument and moves `i` past it. With none left it returns false, the
        // option matches no other branch and the whole command line is refused.
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) {
                return false;
            }
            *into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--frames" && value(&v)) {
            o->frames = std::strtol(v.c_str(), nullptr, 10);
        } else if (a == "--seconds" && value(&v)) {
            o->seconds = std::strtod(v.c_str(), nullptr);
        } else if (a == "--png" && value(&v)) {
            o->png_dir = v;
        } else if (a == "--snapshot" && value(&v)) {
            o->snapshot = v;
        } else if (a == "--key" && value(&v)) {
            o->keys.push_back(v);
        } else if (a == "--touch" && value(&v)) {
            o->touches.push_back(v);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (!a.empty() && a[0] != '-' && o->port.empty()) {
            // Only the first word without a dash becomes the port; a second one falls through to
            // the usage error.
            o->port = a;
        } else {
            return false;
        }
    }
    return !o->port.empty();
}

gpb::Rpc::RpcMessage button(gpb::Input::Button b, gpb::Input::ButtonAction action) {
    gpb::Rpc::RpcMessage m;
    m.mutable_button_event()->set_button(b);
    m.mutable_button_event()->set_action(action);
    return m;
}

// "NAME[:ACTION]" into one or two messages (a tap is a press and a release).
bool key_messages(const std::string& arg, std::string* out) {
    // Without a colon, substr(0, npos) is the whole text and the action is "tap": "OK" gives a
    // press and a release, "OK:press" only the press. An unknown action appends nothing and
    // returns false.
    const size_t colon = arg.find(':');
    const std::string name = arg.substr(0, colon);
    const std::string action = colon == std::string::npos ? "tap" : arg.substr(colon + 1);
    gpb::Input::Button b;
    if (!parse_button(name, &b)) {
        return false;
    }
    if (action == "press" || action == "tap") {
        *out += delimited(button(b, gpb::Input::PRESS));
    }
    if (action == "release" || action == "tap") {
        *out += delimited(button(b, gpb::Input::RELEASE));
    }
    return action == "press" || action == "release" || action == "tap";
}

bool touch_message(const std::string& arg, std::string* out) {
    char type[16] = {};
    unsigned x = 0, y = 0, p = 0;
    // The width 15 leaves room for the terminating zero in `type`, and all four fields must
    // convert. "START:10:20:5" gives x 10, y 20 and pressure 5; the type name is checked against
    // the enum afterwards.
    if (std::sscanf(arg.c_str(), "%15[A-Z]:%u:%u:%u", type, &x, &y, &p) != 4) {
        return false;
    }
    gpb::Input::TouchType t;
    if (!gpb::Input::TouchType_Parse(type, &t)) {
        return false;
    }
    gpb::Rpc::RpcMessage m;
    m.mutable_touch_event()->set_type(t);
    m.mutable_touch_event()->set_x(x);
    m.mutable_touch_event()->set_y(y);
    m.mutable_touch_event()->set_pressure(p);
    *out += delimited(m);
    return true;
}

// Keys typed on the PC's terminal.
const std::map<std::string, gpb::Input::Button>& terminal_keys() {
    // Each key is the exact byte sequence a terminal sends, matched against one whole read. Arrows
    // are three bytes starting with escape. BACK appears twice because terminals differ in what
    // Backspace sends, 0x7F or 0x08.
    static const std::map<std::string, gpb::Input::Button> keys = {
        {"\033[A", gpb::Input::UP},   {"\033[B", gpb::Input::DOWN},  {"\033[C", gpb::Input::RIGHT},
        {"\033[D", gpb::Input::LEFT}, {"\r", gpb::Input::OK},        {"\x7f", gpb::Input::BACK},
        {"\b", gpb::Input::BACK},     {"1", gpb::Input::KEY_1},      {"2", gpb::Input::KEY_2},
        {"4", gpb::Input::KEY_4},     {"5", gpb::Input::KEY_5},      {"p", gpb::Input::POWER},
        {"s", gpb::Input::SW},        {"t", gpb::Input::PTT},
    };
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, &o)) {
        usage();
        return 2;
    }
    // Keys and touches are encoded before the port is opened, so a mistyped one ends with status 2
    // before the device sees anything. The bytes wait here until the first good frame.
    std::string queued;
    for (const std::string& k : o.keys) {
        if (!key_messages(k, &queued)) {
            std::fprintf(stderr, "tern-mirror: bad key \"%s\"\n", k.c_str());
            return 2;
        }
    }
    for (const std::string& t : o.touches) {
        if (!touch_message(t, &queued)) {
            std::fprintf(stderr, "tern-mirror: bad touch \"%s\"\n", t.c_str());
            return 2;
        }
    }
    // The result is ignored, so a directory that already exists is simply used. Missing parent
    // directories are not created.
    if (!o.png_dir.empty()) {
        ::mkdir(o.png_dir.c_str(), 0755);
    }
    Port port;
    if (!port.open(o.port)) {
        return 1;
    }

    // The command line: a fresh prompt, then "rpc"; everything up to the session's first byte
    // (0xFD) is the shell's echo.
    std::string in;
    port.write_all("\r");
    // Reads in steps of at most 100 ms, so the 5-second limit is checked even when the port stays
    // silent.
    for (auto t0 = Clock::now(); in.find(">: ") == std::string::npos;) {
        if (!port.read_some(in, 100) || Clock::now() - t0 > std::chrono::seconds(5)) {
            std::fprintf(stderr, "tern-mirror: no command-line prompt on %s\n", o.port.c_str());
            return 1;
        }
    }
    // Drops the prompt, so that the error text below shows only what came after "rpc".
    in.clear();
    port.write_all("rpc\r");
    for (auto t0 = Clock::now(); in.find('\xFD') == std::string::npos;) {
        if (!port.read_some(in, 100) || Clock::now() - t0 > std::chrono::seconds(5)) {
            std::fprintf(stderr, "tern-mirror: no RPC session (got \"%s\")\n", in.c_str());
            return 1;
        }
    }
    // Removes the echo and the marker but keeps what follows, since the same read may already have
    // brought the start of the first message.
    in.erase(0, in.find('\xFD') + 1);
    gpb::Rpc::RpcMessage start;
    // Calling the mutable accessor marks the field as present; the request needs no contents of
    // its own.
    start.mutable_start_virtual_display_request();
    port.write_all(delimited(start));

    // A run with a frame or time limit leaves the terminal settings and the keyboard alone, which
    // suits scripts.
    const bool interactive = isatty(STDIN_FILENO) && o.frames < 0 && o.seconds < 0;
    termios saved{};
    if (interactive) {
        // The old settings are kept for the restore after the loop. In raw mode keys arrive
        // without waiting for Enter, and Ctrl+C arrives as byte 0x03 and raises no signal, so the
        // loop handles it and can still close the session.
        tcgetattr(STDIN_FILENO, &saved);
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    if (!o.quiet) {
        (void)!::write(STDOUT_FILENO, "\033[2J", 4);
    }

    long frames = 0;
    long bad_headers = 0;
    long other_messages = 0;
    std::string last;
    const auto started = Clock::now();
    auto first_frame = started;
    bool quit = false;
    bool port_closed = false;
    while (!quit) {
        // The 20 ms wait sets the pace of the loop: with no data coming, the time limit and the
        // keyboard are still looked at about that often.
        if (!port.read_some(in, 20)) {
            port_closed = true;
            break;
        }
        // Whole messages at the front of what arrived.
        for (;;) {
            google::protobuf::io::ArrayInputStream raw(in.data(), int(in.size()));
            google::protobuf::io::CodedInputStream coded(&raw);
            uint32_t length = 0;
            // Fails while the length prefix is incomplete; the bytes stay in `in` until the next
            // read adds more.
            if (!coded.ReadVarint32(&length)) {
                break;
            }
            const size_t prefix = size_t(coded.CurrentPosition());
            // `prefix` is the number of bytes the length took. Nothing is removed until the whole
            // body is there, so a message split over several reads is parsed once, complete.
            if (in.size() < prefix + length) {
                break;
            }
            gpb::Rpc::RpcMessage message;
            const bool ok = message.ParseFromArray(in.data() + prefix, int(length));
            // Has to come before the erase, which removes the bytes being compared.
            const bool header_ok = in.compare(0, kFixedHeader.size(), kFixedHeader) == 0;
            in.erase(0, prefix + length);
            // A message that does not parse lands in this count too. Its length was known, so the
            // stream stays in step and the next message can be read.
            if (!ok || !message.has_frame()) {
                other_messages++;
                continue;
            }
            const gpb::Frame::Frame& f = message.frame();
            // The size check protects the later code, which indexes the data as kWidth * kHeight
            // bytes, 37152 in all. A rejected frame is neither shown nor saved, and a single one
            // makes the exit status 1.
            if (!header_ok || f.width() != kWidth || f.height() != kHeight ||
                f.data().size() != size_t(kWidth) * kHeight) {
                bad_headers++;
                continue;
            }
            // The first good frame proves that the session is running, so the queued input goes
            // out now. The frame rate is also counted from here, leaving out the start-up time.
            if (frames == 0) {
                first_frame = Clock::now();
                if (!queued.empty()) {
                    port.write_all(queued);
                    queued.clear();
                }
            }
            frames++;
            last = f.data();
            if (!o.png_dir.empty()) {
                char name[64];
                std::snprintf(name, sizeof name, "/frame-%05ld.png", frames);
                write_png(o.png_dir + name, last, kWidth, kHeight);
            }
            if (!o.quiet) {
                const double s = std::chrono::duration<double>(Clock::now() - first_frame).count();
                char status[160];
                // The rate counts the gaps between frames: 21 frames in one second have 20 gaps
                // and show 20.0 fps. The first frame has no gap and may have no elapsed time,
                // hence the test for s > 0.
                std::snprintf(status, sizeof status,
                              "frames %ld  %.1f fps  bad headers %ld  other messages %ld  "
                              "(q quit, c snapshot)",
                              frames, s > 0 ? double(frames - 1) / s : 0.0, bad_headers,
                              other_messages);
                draw(last, kWidth, kHeight, status);
            }
            // The break leaves only the inner loop; `quit` ends the outer one. Messages still in
            // the buffer are not looked at.
            if (o.frames >= 0 && frames >= o.frames) {
                quit = true;
                break;
            }
        }
        if (o.seconds >= 0 &&
            std::chrono::duration<double>(Clock::now() - started).count() >= o.seconds) {
            quit = true;
        }
        if (interactive) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // A zero timeout, so checking the keyboard never holds up the frames.
            if (poll(&p, 1, 0) > 0) {
                char typed[16];
                const ssize_t n = ::read(STDIN_FILENO, typed, sizeof typed);
                const std::string k(typed, n > 0 ? size_t(n) : 0);
                // 0x03 is Ctrl+C in raw mode. Both keys leave through the normal end of the loop,
                // so the terminal is restored and the session closed.
                if (k == "q" || k == "\x03") {
                    quit = true;
                } else if (k == "c" && !last.empty()) {
                    char name[64];
                    std::snprintf(name, sizeof name, "snapshot-%05ld.png", frames);
                    write_png(name, last, kWidth, kHeight);
                } else if (auto it = terminal_keys().find(k); it != terminal_keys().end()) {
                    // A terminal reports no key release, so one keystroke is sent as a press and a
                    // release together.
                    port.write_all(delimited(button(it->second, gpb::Input::PRESS)) +
                                   delimited(button(it->second, gpb::Input::RELEASE)));
                }
            }
        }
    }
    if (interactive) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }

    bool shell_back = false;
    // With the port gone there is nobody to send the close request to, and the final status does
    // not then ask for a prompt.
    if (!port_closed) {
        gpb::Rpc::RpcMessage close;
        close.mutable_rpc_session_close_request();
        port.write_all(delimited(close));
        // Frames still in flight, then the shell: a prompt after a return.
        std::string rest;
        for (auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::seconds(5);) {
            if (!port.read_some(rest, 100)) {
                break;
            }
            // Frames still arriving can be large, and only a short prompt at the end is of
            // interest, so the last 1000 bytes are enough.
            if (rest.size() > 200000) {
                rest.erase(0, rest.size() - 1000);
            }
            // The first 300 ms only drain the stream. After that each pass sends a return and
            // looks for the prompt, until it appears or the 5 seconds are over.
            if (Clock::now() - t0 > std::chrono::milliseconds(300)) {
                port.write_all("\r");
                std::string prompt;
                port.read_some(prompt, 300);
                // Appended before the search, so a prompt split between two reads is still found.
                rest += prompt;
                if (rest.find(">: ") != std::string::npos) {
                    shell_back = true;
                    break;
                }
            }
        }
    }
    if (!o.snapshot.empty() && !last.empty()) {
        write_png(o.snapshot, last, kWidth, kHeight);
    }
    const double s = std::chrono::duration<double>(Clock::now() - first_frame).count();
    std::printf("\r\nframes %ld, bad headers %ld, other messages %ld, %.1f fps; shell %s\n",
                frames, bad_headers, other_messages,
                frames > 1 && s > 0 ? double(frames - 1) / s : 0.0,
                shell_back ? "back" : "not seen");
    // Success needs at least one good frame, no rejected one, and an orderly end: either the port
    // closed by itself or the shell's prompt came back.
    return (bad_headers == 0 && frames > 0 && (port_closed || shell_back)) ? 0 : 1;
}
