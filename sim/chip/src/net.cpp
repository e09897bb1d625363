/*
 * Works out the level of a simulated wire from its drivers and pulls, and tells watchers when that
 * level changes. Changes to a driver or to the external pull are stored first and then end in
 * resolve, which picks the level and runs the callbacks. An EdgeTime object overrides what
 * edge_time_ns reports for as long as it lives, so a watcher called within its scope can read the
 * edge's own nanosecond instead of the simulator's microsecond clock.
 */
#include <sim/chip/net.h>

#include <sim/core/simcore.h>

#include <stdexcept>
#include <utility>

namespace sim {

namespace {
uint64_t g_edge_ns = 0;  // 0: no edge time given
}  // namespace

uint64_t edge_time_ns() { return g_edge_ns ? g_edge_ns : simcore::now_us() * 1000; }

// Scopes nest: the outer time is kept here and put back by the destructor, so these objects must
// end in reverse order of creation.
EdgeTime::EdgeTime(uint64_t time_ns) : outer_(g_edge_ns) { g_edge_ns = time_ns; }
EdgeTime::~EdgeTime() { g_edge_ns = outer_; }

Net::Net(std::string name) : name_(std::move(name)) {}

Net::DriverId Net::add_driver(std::string name) {
    drivers_.push_back(Driver{std::move(name), Drive::Release});
    return static_cast<DriverId>(drivers_.size() - 1);
}

void Net::drive(DriverId id, Drive drive) {
    if (id >= drivers_.size()) {
        throw std::out_of_range("Net::drive: unknown driver");
    }
    if (drivers_[id].drive == drive) {
        return;
    }
    drivers_[id].drive = drive;
    resolve();
}

Drive Net::driver_state(DriverId id) const {
    if (id >= drivers_.size()) {
        throw std::out_of_range("Net::driver_state: unknown driver");
    }
    return drivers_[id].drive;
}

void Net::set_external_pull(Pull pull) {
    external_pull_ = pull;
    resolve();
}

// During notification a new watcher waits in added_, because growing watchers_ could move its
// elements under the running loop. It first hears the next change.
unsigned Net::watch(Watcher watcher) {
    const unsigned id = next_watch_++;
    (notifying_ ? added_ : watchers_).emplace_back(id, std::move(watcher));
    return id;
}

void Net::unwatch(unsigned id) {
    for (auto it = added_.begin(); it != added_.end(); ++it) {
        if (it->first == id) {
            added_.erase(it);
            return;
        }
    }
    if (notifying_) {
        removed_.push_back(id);
        return;
    }
    for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
        if (it->first == id) {
            watchers_.erase(it);
            return;
        }
    }
}

void Net::resolve() {
    // A watcher may change a driver (a device answering an edge): resolve again afterwards
    // instead of recursing.
    if (resolving_) {
        again_ = true;
        return;
    }
    resolving_ = true;
    do {
        again_ = false;
        bool low = false;
        bool high = false;
        for (const Driver& d : drivers_) {
            low |= d.drive == Drive::Low;
            high |= d.drive == Drive::High;
        }
        // Low wins when both levels are driven, and contention_ records the clash. Any driver
        // beats a pull, and the external pull beats the pad's.
        contention_ = low && high;
        bool level = level_;
        if (low) {
            level = false;
        } else if (high) {
            level = true;
        } else if (external_pull_ != Pull::None) {
            level = external_pull_ == Pull::Up;
        } else if (pad_pull_ != Pull::None) {
            level = pad_pull_ == Pull::Up;
        }  // else: floating or kept, the level stays
        if (level != level_) {
            level_ = level;
            // Every watcher there at the change, even one a watcher unwatches meanwhile.
            notifying_ = true;
            for (auto& [id, fn] : watchers_) {
                // If a watcher drives the net here, the remaining watchers still get this level;
                // the next pass reports the new one.
                fn(level);
            }
            notifying_ = false;
            for (unsigned id : removed_) {
                unwatch(id);
            }
            removed_.clear();
            for (auto& w : added_) {
                watchers_.push_back(std::move(w));
            }
            added_.clear();
        }
    } while (again_);
    resolving_ = false;
}

}  // namespace sim
