// Child processes for the system tests (scope-sim, gdb, openocd), with
// their output in files and a time limit on waiting for them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs other programs for the tests with their standard streams bound to files. Child spawns in
// its constructor, wait() polls until the process ends or the deadline passes, and the destructor
// kills and reaps one that was never waited for, so a failed test leaves no process behind. The
// stored status links these steps: once set, the pid has been reaped and is not signalled again.
// on_path() tells beforehand whether a program can be found, and read_file() fetches the output
// afterwards.
extern char** environ;

namespace sim::gdb::testing {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A child process with its output in files (and its input from one).
class Child {
public:
    Child(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& err,
          const std::filesystem::path& in = "/dev/null") {
        std::vector<char*> argv;
        // posix_spawnp wants non-const pointers; they point into the strings of `args`, which
        // outlive the call.
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // One file for both streams is opened once and duplicated, so they share a write offset;
        // two separate opens would overwrite each other's text.
        if (err == out) {
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        // The error comes back as the return value, and pid_ is unspecified then, so it is set
        // back to -1 for started().
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status, or -1 if it has not ended within `seconds` (then it is killed).
    int wait(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Death by a signal is reported as a shell does it: SIGKILL, 9, gives 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    // Empty until the child is reaped; a later wait() returns the stored value at once.
    std::optional<int> status_;
};

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    // An empty PATH entry leaves the bare program name, looked up in the current directory.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace sim::gdb::testing
