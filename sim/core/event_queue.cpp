#include "event_queue.h"

namespace sim {

EventQueue::Id EventQueue::schedule(Picos when, Handler handler) {
    Id id = next_id_++;
    handlers_.emplace(id, std::move(handler));
    heap_.push({when, id});
    if (when < next_) next_ = when;
    return id;
}

void EventQueue::cancel(Id id) {
    handlers_.erase(id);
    refresh_next();
}

void EventQueue::refresh_next() {
    while (!heap_.empty() && handlers_.find(heap_.top().id) == handlers_.end()) heap_.pop();
    next_ = heap_.empty() ? kNever : heap_.top().when;
}

void EventQueue::run_due(Picos until) {
    refresh_next();
    while (next_ <= until) {
        Entry entry = heap_.top();
        heap_.pop();
        auto it = handlers_.find(entry.id);
        Handler handler = std::move(it->second);
        handlers_.erase(it);
        handler(entry.when);
        refresh_next();
    }
}

}  // namespace sim
