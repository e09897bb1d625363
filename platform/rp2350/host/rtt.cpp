// The debugger channel in the simulation: every write goes straight to the installed sink.
#include <platform/rtt.h>
#include <platform/rtt_host.h>

#include <atomic>
#include <vector>

namespace {

struct Sink {
    RttHostSink sink;
    void* context;
};
std::atomic<Sink*> current_sink{nullptr};

}  // namespace

extern "C" void rtt_host_set_sink(RttHostSink sink, void* context) {
    // Sinks are installed rarely (at start and by tests); an old one is kept alive, since a
    // writer may still be using it.
    static auto* const installed = new std::vector<Sink*>();
    Sink* next = sink ? new Sink{sink, context} : nullptr;
    if (next) {
        installed->push_back(next);
    }
    current_sink.store(next, std::memory_order_release);
}

extern "C" size_t rtt_write(unsigned channel, const void* data, size_t size) {
    if (channel >= RTT_UP_CHANNELS || data == nullptr) {
        return 0;
    }
    if (Sink* s = current_sink.load(std::memory_order_acquire)) {
        s->sink(channel, data, size, s->context);
    }
    return size;
}
