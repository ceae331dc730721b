// Output files that are written whole or not at all. The bytes go to a
// temporary file in the destination's folder; commit() checks every write,
// the flush and the close, and renames the temporary over the destination,
// so a failed run (a full disk, an error, a crash) leaves the old file as it
// was. A destination that is not a regular file (a device such as /dev/null,
// a pipe) cannot be replaced: it is written directly, errors still checked.
// The name "-" is the standard output, written directly too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sim {

class AtomicFile {
public:
    // Null and "cannot write 'PATH': reason" in `error` if the temporary
    // cannot be made.
    static std::unique_ptr<AtomicFile> create(const std::string& path, std::string& error);
    ~AtomicFile();  // without commit(): the temporary is removed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends all of `bytes`. On failure the file stays open for
    // truncate_to() and commit(); `error` has the system's reason.
    bool write(std::string_view bytes, std::string& error);
    // Bytes written so far.
    uint64_t size() const { return size_; }
    // Cuts the file back to `length` bytes (to end it at a record boundary
    // after a failed write); false where the destination is not a file.
    bool truncate_to(uint64_t length);
    // Flushes to the disk, closes, and renames into place.
    bool commit(std::string& error);

    const std::string& path() const { return path_; }

private:
    AtomicFile(std::string path, std::string temp, int fd);
    std::string fail(const std::string& why) const;

    std::string path_;  // the destination
    std::string temp_;  // empty when writing the destination directly
    int fd_;
    uint64_t size_ = 0;
    void* listed_ = nullptr;  // its slot among the temporaries a fatal signal removes
};

// Removes the temporary file of every AtomicFile not yet committed or
// destroyed: for a handler of a signal that ends the program, so that no
// hidden file is left behind. Async-signal-safe.
void remove_temporary_files() noexcept;

// The whole file at once, atomically.
bool write_file_atomically(const std::string& path, std::string_view bytes, std::string& error);

// Whether `path` can be written as an output: an existing file or device
// that may be written, or a new name in a folder that may be written, or
// "-" with a standard output open. Not a folder. `error` says why not.
bool check_output_path(const std::string& path, std::string& error);

// The name of the standard output for outputs (and of the standard input
// for the scenario file).
inline constexpr const char* kStandardStream = "-";

// A name under /dev/ (/dev/stdout, /dev/null): a device, written directly
// whatever it leads to (/dev/stdout may lead to the file the output was
// redirected to, which a rename would replace).
bool is_device_name(const std::string& path);

// A path as messages name it: "standard output" for "-", else quoted.
std::string output_name(const std::string& path);

}  // namespace sim
