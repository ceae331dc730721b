// A stand-in for the live board behind the front panel server: it records
// the commands that reach it and serves a picture the test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "web/live_board.h"

namespace simtest {

// Takes the place of the live board: control calls become lines of text in a list, and the picture
// and status come from public fields the test fills in. The mutex lets a server thread log while
// the test thread reads or clears the list. It covers only that list, so listener, frame_ and
// status_ must not be changed while another thread reads them.
class StandInBoard : public sim::web::LiveBoard {
public:
    void set_listener(sim::web::LiveListener* l) override { listener = l; }
    sim::web::Frame frame() const override { return frame_; }
    sim::web::LiveStatus status() const override { return status_; }
    void set_input(int channel, sim::SignalSource source, const std::string& spec) override {
        // The source is neither kept nor called; the text only tells whether it has an input
        // function.
        log("input " + std::to_string(channel) + " " + spec + (source.input ? "" : " (no source)"));
    }
    void press(const std::string& button, sim::Picos hold) override {
        log("press " + button + " " + std::to_string(hold / sim::kPicosPerMs) + "ms");
    }
    void drive_button(const std::string& button, bool down) override { log(button + (down ? " down" : " up")); }
    void pause() override { log("pause"); }
    void resume() override { log("resume"); }
    // std::to_string prints six decimals, so a factor of 0.5 is logged as "speed 0.500000".
    void set_speed(double factor) override { log("speed " + std::to_string(factor)); }
    void single_cycle() override { log("step"); }
    std::string summary_json() override { return "{}"; }

    std::vector<std::string> commands() {
        // Returns a copy made under the lock, so the caller can walk it while more commands
        // arrive.
        std::lock_guard lock(mutex_);
        return commands_;
    }
    void forget_commands() {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }

    sim::web::LiveListener* listener = nullptr;
    sim::web::Frame frame_;
    sim::web::LiveStatus status_;

private:
    void log(const std::string& text) {
        std::lock_guard lock(mutex_);
        commands_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> commands_;
};

}  // namespace simtest
