// Benchmark (not a test): RPC frames over the modelled USB link, as a host meets it: the whole firmware boots, the host opens the USB serial port, types
// "rpc", and then speaks length-delimited messages (encoded by Google protobuf) over the
// modelled full-speed USB link: screen frames come back with the fixed header, keys arrive as
// input events, a close request gives the shell back.
#include <kernel/simcore.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cpp/rpc.pb.h"
#include "rpc_host.h"
#include "system_fixture.h"

namespace {

using namespace rpc_host;

// Frames per second over the modelled full-speed link: each cycle is a start request, one whole
// frame back, and a stop request. Also the time one frame takes on the wire, from its first
// byte to its last, against the link's own ceiling (19 bulk packets of 64 bytes per 1 ms frame).
int run() {
    Session s;
    if (!s.open()) { std::printf("no session\n"); return 1; }
    Host& host = s.host;
    std::vector<double> cycle_ms;
    std::vector<double> wire_ms;
    for (int i = 0; i < 8; i++) {
        host.text.clear();
        const uint64_t t0 = simcore::now_us();
        host.send(delimited(start()));
        if (!host.wait_bytes(1)) return 1;
        const uint64_t t1 = simcore::now_us();
        if (!host.wait_bytes(kFrameWire)) return 1;
        const uint64_t t2 = simcore::now_us();
        if (host.text.substr(0, kHeader) != kFixedHeader) return 1;
        host.send(delimited(stop()));
        s.device.run_for(20'000);
        host.collect();
        cycle_ms.push_back(double(t2 - t0) / 1000.0);
        wire_ms.push_back(double(t2 - t1) / 1000.0);
    }
    std::sort(cycle_ms.begin(), cycle_ms.end());
    std::sort(wire_ms.begin(), wire_ms.end());
    const double ceiling_fps = 19.0 * 64.0 * 1000.0 / double(kFrameWire);
    std::printf("frame on the wire: min %.2f ms, median %.2f ms, max %.2f ms -> %.1f fps "
                "(link ceiling %.1f fps)\n",
                wire_ms.front(), wire_ms[wire_ms.size() / 2], wire_ms.back(),
                1000.0 / wire_ms[wire_ms.size() / 2], ceiling_fps);
    std::printf("start-to-frame cycle: min %.2f ms, median %.2f ms, max %.2f ms\n",
                cycle_ms.front(), cycle_ms[cycle_ms.size() / 2], cycle_ms.back());
    return 0;
}

}  // namespace

int main() { return run(); }
