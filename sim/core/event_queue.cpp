/*
 * Keeps callbacks in a heap ordered by time and then by id, and runs them up to a given time.
 * Cancelling leaves the heap entry in place: a handler's entry is live while its id is in the map,
 * a timer's while the timer still holds that id. Dead entries are dropped only once they reach the
 * top.
 */
#include "event_queue.h"

namespace sim {

EventQueue::Id EventQueue::schedule(Picos when, Handler handler) {
    Id id = next_id_++;
    handlers_.emplace(id, std::move(handler));
    heap_.push({when, id, nullptr});
    if (when < next_) next_ = when;
    return id;
}

EventQueue::Id EventQueue::schedule_timer(Picos when, Timer* timer) {
    Id id = next_id_++;
    timer->id_ = id;
    heap_.push({when, id, timer});
    // A re-armed timer may have held the earliest entry.
    refresh_next();
    return id;
}

void EventQueue::cancel(Id id) {
    handlers_.erase(id);
    refresh_next();
}

bool EventQueue::live(const Entry& e) const {
    return e.timer != nullptr ? e.timer->id_ == e.id : handlers_.find(e.id) != handlers_.end();
}

void EventQueue::refresh_next() {
    while (!heap_.empty() && !live(heap_.top())) heap_.pop();
    next_ = heap_.empty() ? kNever : heap_.top().when;
}

void EventQueue::run_due(Picos until) {
    refresh_next();
    while (next_ <= until) {
        const Entry entry = heap_.top();
        heap_.pop();
        if (entry.timer != nullptr) {
            Timer* t = entry.timer;
            // Disarmed before the call, so that a handler arming its own timer again is not
            // undone.
            t->id_ = 0;
            t->handler_(entry.when);
        } else {
            auto it = handlers_.find(entry.id);
            Handler handler = std::move(it->second);
            handlers_.erase(it);
            handler(entry.when);
        }
        refresh_next();
    }
}

}  // namespace sim
