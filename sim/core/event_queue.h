// The one event queue of the chip: every timed behaviour (conversions, timer
// compares and updates, the tick, edges from outside) is an entry here at a
// point of virtual time. Entries due at the same time run in the order they
// were scheduled, so a run is the same every time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <vector>

#include "machine.h"

namespace sim {

inline constexpr Picos kNever = std::numeric_limits<Picos>::max();

class Timer;

class EventQueue {
public:
    using Id = uint64_t;
    using Handler = std::function<void(Picos when)>;

    Id schedule(Picos when, Handler handler);
    void cancel(Id id);

    // Time of the earliest live entry, or kNever.
    Picos next_time() const { return next_; }

    // Runs every entry due at or before `until`, earliest first; an entry may
    // schedule more, which run too if they are due.
    void run_due(Picos until);

private:
    friend class Timer;
    struct Entry {
        Picos when;
        Id id;
        Timer* timer;  // a model's timer (no allocation per event), or null for a handler
        bool operator>(const Entry& other) const {
            return when != other.when ? when > other.when : id > other.id;
        }
    };
    Id schedule_timer(Picos when, Timer* timer);
    bool live(const Entry& e) const;
    void refresh_next();

    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
    std::unordered_map<Id, Handler> handlers_;
    Id next_id_ = 1;
    Picos next_ = kNever;
};

// One timed action a model owns: arming it again replaces the earlier time.
// The queue must outlive the timer's last run (the chip owns both).
class Timer {
public:
    Timer(EventQueue& queue, EventQueue::Handler handler) : queue_(&queue), handler_(std::move(handler)) {}
    ~Timer() { id_ = 0; }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void arm(Picos when) {
        when_ = when;
        queue_->schedule_timer(when, this);
    }
    void cancel() {
        if (id_ == 0) return;
        id_ = 0;
        queue_->refresh_next();
    }
    bool armed() const { return id_ != 0; }
    Picos when() const { return when_; }

private:
    friend class EventQueue;
    EventQueue* queue_;
    EventQueue::Handler handler_;
    EventQueue::Id id_ = 0;
    Picos when_ = 0;
};

}  // namespace sim
