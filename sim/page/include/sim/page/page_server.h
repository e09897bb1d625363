// The device page: one web page on 127.0.0.1 that shows and drives the whole simulated device
// (docs/device-page.md). HTTP serves the page and its assets; one WebSocket per open page
// carries everything else.
//
// Nothing here touches the firmware directly. What the page asks for is a control request line
// that each page sends as a client of the control endpoint (ControlEndpoint::open_client, post):
// it takes the socket's input channel, as a tern-ctl line does, so recordings hold it and
// replays play it. The terminals are the USB and UART pseudo-terminals opened by their link
// paths, as picocom would. What the page shows is read in device context when timers of the
// server thread (host time) ask for it, never on events scheduled in the simulation: the panel's
// screen (once its bus has been quiet for 16 ms of simulated time after a change), the "leds"
// reply (after a LED or the backlight changed), the "world" reply (twice a second and after
// each request) and the debug log. So a run takes its input at the same moments with a page
// open as without one.
//
// While no page is open nothing is watched: the panel and LED listeners are unset, the
// terminals are closed (so USB DTR is low) and no event is scheduled; the server thread sleeps
// in accept.
//
// WebSocket messages. From the page: text "ctl ID LINE" (a control request; the answer comes
// back as text "reply ID LINE"), binary [1, bytes...] to the USB line and [2, bytes...] to the
// UART. To the page: binary [0, width lo, width hi, height lo, height hi, grey pixels...] (the
// screen), [1, bytes...] from the USB line, [2, bytes...] from the UART, [3, bytes...] the debug
// log; text "leds LINE" and "world LINE" (the replies of those requests) and "serial NAME
// open|closed".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class Board;
class ControlEndpoint;

class PageServer {
  public:
    struct Config {
        uint16_t port = 0;        // 0: one the system picks
        std::string assets_dir;   // index.html, page.js, page.css
        std::string xterm_dir;    // xterm.js and xterm.css (the npm package's built files)
        std::string usb_path;     // the pseudo-terminals' link paths
        std::string uart_path;
    };

    PageServer(ControlEndpoint& control, Board& board, Config config);
    ~PageServer();  // closes every page and stops the thread
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Listens on 127.0.0.1 and starts the server thread.
    bool start(std::string* error);
    uint16_t port() const;
    std::string url() const;

    // The debug log as it goes out (any thread). A bounded history is kept for pages opened
    // later.
    void log(const char* data, size_t size);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
