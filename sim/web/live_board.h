// What the front panel server needs from a board that runs on its own: the
// latest picture and status, and commands in. Every member may be called
// from any thread and returns without waiting for simulated time to pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/analog_sources.h"
#include "devices/panel.h"
#include "machine.h"
#include "web/line_recorder.h"

namespace sim::web {

// One picture of the glass, as the PNG writer would read it at `at`.
struct Frame {
    uint64_t sequence = 0;  // grows by one for every picture that differs from the one before
    Picos at = 0;
    Glass glass{};
};

struct LiveStatus {
    Picos now = 0;
    double speed = 1.0;        // the asked pace: simulated seconds per wall second, 0 = as fast as possible
    double actual_speed = 0;   // the pace kept over the last second of wall time
    bool paused = false;
    std::string view;          // the view of the latest capture cycle ("sweep", "roll", "spectrum"), or empty
    std::string mic, wave;     // the sources' specs as given
    uint64_t capture_cycles = 0;
    uint64_t timing_faults = 0;
    std::string buttons;       // the buttons whose line is held low now ("OK L"), empty for none
    bool fault = false;        // the machine stopped on a fault; the board runs no more
    std::string fault_message;
    std::string halted_in;     // the image stopped itself (an error handler) in this function; empty: it did not
    Picos halted_at = 0;
    // Duty of the generator output PA1 per PWM period over the last simulated
    // second, oldest first, each 0..255 (255 = high all period).
    std::vector<uint8_t> duty;
};

// Called on the board's own thread; must return at once (queue, never block).
class LiveListener {
public:
    virtual ~LiveListener() = default;
    virtual void frame_changed(const Frame& frame) = 0;
    virtual void status_changed(const LiveStatus& status) = 0;
};

class LiveBoard {
public:
    virtual ~LiveBoard() = default;

    // Listener of frames and status (null: none). Set before the board starts.
    virtual void set_listener(LiveListener* listener) = 0;

    virtual Frame frame() const = 0;
    virtual LiveStatus status() const = 0;

    // `channel` is the ADC channel (0 "Wave", 4 "Mic"); the new source takes
    // over at the current simulated time.
    virtual void set_input(int channel, SignalSource source, const std::string& spec) = 0;
    // A press of the default kind: down now, up after `hold` of simulated time.
    virtual void press(const std::string& button, Picos hold) = 0;
    // Live use: down or up now (a mouse button held on the page).
    virtual void drive_button(const std::string& button, bool down) = 0;

    virtual void pause() = 0;
    virtual void resume() = 0;
    // Simulated seconds per wall second; 0 = as fast as possible.
    virtual void set_speed(double factor) = 0;
    // Paused: runs on to the end of the next capture cycle, then pauses.
    virtual void single_cycle() = 0;

    // The summary of the run so far, as --stats writes it; empty when the
    // board does not answer within a few seconds.
    virtual std::string summary_json() = 0;

    // The board's recent lines, as far as they have been handed over (a
    // tenth of a second behind while running; up to now once paused).
    // Empty for a board that keeps none.
    virtual LineRecording recording() const { return {}; }
};

}  // namespace sim::web
