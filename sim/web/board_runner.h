// A Board on a thread of its own, paced to the wall clock (board/pacer.h): the live board
// behind the front panel server. The thread runs short slices of simulated
// time; between slices it takes the commands queued by other threads and
// publishes the glass (when it changed, at most about 60 times a second of
// wall time) and the status (about 10 times a second while running).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/pacer.h"
#include "web/live_board.h"

namespace sim::web {

class BoardRunner : public LiveBoard {
public:
    // `mic`, `wave`: the specs the inputs were set up with (for the status).
    BoardRunner(std::unique_ptr<Board> board, std::string mic, std::string wave);
    ~BoardRunner() override;

    void start();
    void stop();

    void set_listener(LiveListener* listener) override;
    Frame frame() const override;
    LiveStatus status() const override;
    void set_input(int channel, SignalSource source, const std::string& spec) override;
    void press(const std::string& button, Picos hold) override;
    void drive_button(const std::string& button, bool down) override;
    void pause() override;
    void resume() override;
    void set_speed(double factor) override;
    void single_cycle() override;
    std::string summary_json() override;
    LineRecording recording() const override;

private:
    class DutyMeter;
    class ButtonLines;
    using Clock = std::chrono::steady_clock;

    void run();
    bool run_once(bool& changed);  // one look at the queue and one slice; false once stopping
    void post(std::function<void()> command);
    void publish_frame(bool force);
    void publish_status();
    uint64_t capture_cycles(const ProbeStats& stats);
    void reanchor();  // pacing (and the measure of the pace kept) from here

    std::unique_ptr<Board> board_;
    std::unique_ptr<DutyMeter> duty_;
    std::unique_ptr<ButtonLines> buttons_;
    std::unique_ptr<LineRecorder> lines_;
    LiveListener* listener_ = nullptr;
    std::thread thread_;
    const Clock::time_point started_ = Clock::now();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> commands_;
    bool stopping_ = false;
    Frame frame_;
    LiveStatus status_;

    // The board thread's own state.
    double speed_ = 1.0;  // 0: as fast as possible
    bool paused_ = false;
    bool stepping_ = false;
    uint64_t step_from_ = 0;
    bool fault_ = false;
    std::string fault_message_;
    std::string halted_in_;  // the function the image halted itself in, or empty
    Picos halted_when_ = 0;
    std::string mic_, wave_, view_;
    std::vector<uint64_t> view_counts_;
    Pacer pacer_{1.0};
    Clock::time_point last_frame_check_, last_status_;
    // For the pace actually kept: simulated time and wall time a second ago.
    Picos pace_sim_ = 0;
    Clock::time_point pace_wall_;
    double actual_speed_ = 0;
};

}  // namespace sim::web
