/*
 * Logs the outside input that reaches named channels as text lines, and plays one boot segment of
 * such a log back into channels of the same names. Live data goes from Channel::post through the
 * core's queue to a lambda that writes an "in" line, when recording, and then calls the channel's
 * handler. In a replay, start_replay loads the segment and installs a tap, through which the core
 * itself asks for the input at its take moments, while live posts are refused. Both directions
 * share the state in g and the registry of channels by name.
 */
#include <sim/core/input_log.h>
#include <sim/core/simcore.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace simcore::input_log {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<Channel*>> channels;  // the last one of a name is heard

    // The lock is released on return, so deliver() runs the handler without it; a handler that
    // creates a channel would otherwise deadlock on the mutex.
    Channel* find(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = channels.find(name);
        return it == channels.end() || it->second.empty() ? nullptr : it->second.back();
    }
    static void deliver(const std::string& name, const std::string& data);
};

namespace {

Registry& registry() {
    static auto* r = new Registry();  // never destroyed: channels may outlive static teardown
    return *r;
}

struct Input {
    uint64_t index = 0;
    uint64_t time_us = 0;
    std::string channel;
    std::string data;
};

// next is the position of the first input not yet delivered. stop_us stays at UINT64_MAX when the
// segment has no "stop" line.
struct State {
    FILE* out = nullptr;
    bool replay = false;
    bool replay_virtual = true;
    std::vector<Input> inputs;
    size_t next = 0;
    uint64_t stop_us = UINT64_MAX;
} g;

// A log line is split at whitespace, so a name must be one non-empty printable word: "my port"
// becomes "my_port", and an empty name becomes "_".
std::string sanitize_name(std::string name) {
    for (char& c : name) {
        if (c <= ' ' || c > '~') {
            c = '_';
        }
    }
    return name.empty() ? std::string("_") : name;
}

void write_line(const std::string& line) {
    if (g.out) {
        fputs(line.c_str(), g.out);
        fputc('\n', g.out);
        fflush(g.out);  // a crash of the host process keeps what came before it
    }
}

// Virtual time matches by take index, real time by clock. With inputs at indexes 5, 5 and 9,
// take(5) delivers the first two in file order and stops at the third.
void take(uint64_t index) {
    while (g.next < g.inputs.size()) {
        const Input& in = g.inputs[g.next];
        const bool due = g.replay_virtual ? in.index <= index : in.time_us <= simcore::now_us();
        if (!due) {
            break;
        }
        // Stepping on before delivery means a handler that asks replay_remaining() no longer
        // counts this input.
        g.next++;
        Registry::deliver(in.channel, in.data);
    }
}

// The same test as in take(), without side effects; the core asks it first and skips take() when
// nothing is due.
bool due(uint64_t index) {
    if (g.next >= g.inputs.size()) {
        return false;
    }
    const Input& in = g.inputs[g.next];
    return g.replay_virtual ? in.index <= index : in.time_us <= simcore::now_us();
}

bool nothing_due(uint64_t) { return false; }

// In virtual time a waiting input is placed by index, not by time, so it gives no limit for an
// idle jump. Once the inputs are used up, the recorded stop time is the limit in both modes.
uint64_t next_due() {
    if (g.next >= g.inputs.size()) {
        return g.stop_us;
    }
    return g.replay_virtual ? UINT64_MAX : g.inputs[g.next].time_us;
}

// In virtual time this keeps an idle core with nothing scheduled from blocking on live input while
// recorded input remains.
bool more() { return g.next < g.inputs.size(); }

void record_take(uint64_t) {}

}  // namespace

// Input for a name that has no channel at this moment is dropped, and the replay goes on.
void Registry::deliver(const std::string& name, const std::string& data) {
    if (Channel* c = registry().find(name)) {
        c->handler_(data);
    }
}

// A newer channel of the same name takes over replayed input; when it is destroyed, the one before
// it is heard again.
Channel::Channel(std::string name, Handler handler)
    : name_(sanitize_name(std::move(name))),
      handler_(std::move(handler)),
      self_(std::make_shared<Channel*>(this)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.channels[name_].push_back(this);
}

Channel::~Channel() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto& list = r.channels[name_];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == this) {
            list.erase(it);
            break;
        }
    }
}

// Callable while the core runs: the data is only queued here, and both the log line and the
// handler call wait for the take moment. Returns false in a replay, where live input would make
// the run differ from the recorded one.
bool Channel::post(std::string data) {
    if (g.replay) {
        return false;
    }
    // A weak reference lets the queued function notice that the channel was destroyed in the
    // meantime; a plain pointer would dangle.
    std::weak_ptr<Channel*> target = self_;
    simcore::post([target, name = name_, data = std::move(data)] {
        const std::shared_ptr<Channel*> channel = target.lock();
        if (!channel) {
            return;  // the source went away before the core took its input
        }
        if (g.out) {
            // Taken now: the take moment is the one being run (the index was counted already).
            std::ostringstream line;
            // The core steps its counter before it drains the queue: input taken at moment 7 sees
            // input_take_index() return 8 and is logged as 7, the index a replay passes to take().
            line << "in " << simcore::input_take_index() - 1 << ' ' << simcore::now_us() << ' '
                 << name << ' ' << to_hex(data);
            // Written before the handler runs, so input that crashes the process is already in the
            // log.
            write_line(line.str());
        }
        (*channel)->handler_(data);
    });
    return true;
}

// The new file is opened before the old one is closed, so a failed open leaves a running recording
// as it was.
bool start_recording(const std::string& path, bool append, const Segment& segment,
                     std::string* error) {
    FILE* f = fopen(path.c_str(), append ? "a" : "w");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (g.out) {
        fclose(g.out);
    }
    g.out = f;
    // start_replay expects the header on the first line, so appending to a file with content adds
    // just another "boot" segment.
    if (!append || ftell(f) == 0) {
        write_line("tern-sim recording " + std::to_string(kFormatVersion));
    }
    write_line(std::string("boot ") + (segment.virtual_time ? "virtual" : "real") + ' ' +
               std::to_string(segment.elapsed_us) + ' ' +
               (segment.cause.empty() ? std::string("power-on") : segment.cause));
    // The core counts take moments only while a tap with a take function is set. This one hands
    // over nothing, but it makes the recorded indexes agree with those of a replay.
    simcore::InputTap tap;
    tap.take = record_take;
    tap.due = nothing_due;
    simcore::set_input_tap(tap);
    return true;
}

// Segments count from 0, one for each "boot" line. Everything is parsed into locals first, so on
// failure g and the current tap stay unchanged.
bool start_replay(const std::string& path, unsigned index, std::string* error) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    std::vector<Input> inputs;
    uint64_t stop_us = UINT64_MAX;
    bool replay_virtual = true;
    int segment = -1;
    bool found = false;
    unsigned line_no = 0;
    char buffer[8192];
    std::string line;
    bool ok = true;
    auto fail = [&](const std::string& why) {
        *error = path + ":" + std::to_string(line_no) + ": " + why;
        ok = false;
    };
    while (ok && fgets(buffer, sizeof buffer, f)) {
        // 5000 bytes of data make 10000 hex digits, more than one buffer, so pieces are joined
        // until the newline arrives. A last line without a newline, as a cut-off write leaves, is
        // never parsed.
        line += buffer;
        if (line.empty() || line.back() != '\n') {
            continue;  // a long line, read on
        }
        line.pop_back();
        line_no++;
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (line_no == 1) {
            int version = 0;
            std::string what;
            in >> what >> version;
            if (word != "tern-sim" || what != "recording") {
                fail("not a tern-sim recording");
            } else if (version != kFormatVersion) {
                fail("recording format " + std::to_string(version) + ", this simulator reads " +
                     std::to_string(kFormatVersion));
            }
        } else if (word == "boot") {
            segment++;
            if (segment == static_cast<int>(index)) {
                found = true;
                std::string mode;
                in >> mode;
                replay_virtual = mode != "real";
            }
        } else if (segment == static_cast<int>(index)) {
            if (word == "in") {
                Input input;
                std::string hex;
                in >> input.index >> input.time_us >> input.channel >> hex;
                if (!in && !in.eof()) {
                    fail("a malformed input line");
                } else if (!from_hex(hex, &input.data)) {
                    fail("input data is not hex");
                } else {
                    inputs.push_back(std::move(input));
                }
            } else if (word == "stop") {
                in >> stop_us;
            }
            // "reset" and "halt" are reached by the replay itself.
        }
        line.clear();
    }
    fclose(f);
    if (!ok) {
        return false;
    }
    if (!found) {
        *error = path + ": the recording has no segment " + std::to_string(index);
        return false;
    }
    g.replay = true;
    g.replay_virtual = replay_virtual;
    g.inputs = std::move(inputs);
    g.next = 0;
    g.stop_us = stop_us;
    simcore::InputTap tap;
    tap.take = take;
    tap.due = due;
    tap.next_due_us = next_due;
    tap.more = more;
    simcore::set_input_tap(tap);
    return true;
}

bool recording() { return g.out != nullptr; }
bool replaying() { return g.replay; }

// Writes nothing unless recording. The file stays open afterwards.
void end_segment(const std::string& how) {
    write_line(how);
}

uint64_t replay_stop_us() { return g.stop_us; }
size_t replay_remaining() { return g.inputs.size() - g.next; }

// Two lowercase digits per byte, high half first: "A" gives "41". Empty data becomes "-", since an
// empty field would vanish from a line split at whitespace.
std::string to_hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2 + 1);
    // Unsigned, because a negative char would index outside the digit table.
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? std::string("-") : out;
}

// Reverses to_hex and also takes uppercase digits. On failure data may hold the bytes decoded so
// far: "41zz" returns false and leaves "A".
bool from_hex(const std::string& text, std::string* data) {
    data->clear();
    if (text == "-") {
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        data->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

}  // namespace simcore::input_log
