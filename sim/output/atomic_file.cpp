/*
 * Puts a regular output file in place with a rename as the last step. create() checks the name,
 * then opens either a hidden temporary beside the target or, for the standard output and
 * non-regular files, the destination itself; an empty temp_ marks that second kind from then on.
 * write() and truncate_to() work on the open descriptor, and commit() has to come last, because
 * the destructor deletes a temporary that was not renamed. A fixed table shared by all objects
 * lets a signal handler find the temporaries in flight.
 */
#include "output/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace sim {
namespace {

std::string reason(int error_number) { return std::strerror(error_number); }

// The temporary files in flight, for remove_temporary_files(): fixed slots a
// signal handler can read while other threads add and drop theirs. A name
// too long for a slot, or a slot short, is not listed (the file is still
// removed on every ordinary way out).
struct TemporarySlot {
    // A slot goes from Free to Filling to Listed and back to Free. Filling keeps the handler off a
    // name still being copied and other threads off the slot.
    enum : int { Free, Filling, Listed };
    std::atomic<int> state{Free};
    char path[4096];
};
TemporarySlot g_temporaries[16];

TemporarySlot* list_temporary(const std::string& path) {
    if (path.size() >= sizeof TemporarySlot::path) return nullptr;
    for (TemporarySlot& slot : g_temporaries) {
        // Set anew for each slot, because a failed exchange overwrites it with the state it found.
        int free = TemporarySlot::Free;
        if (!slot.state.compare_exchange_strong(free, TemporarySlot::Filling)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.state = TemporarySlot::Listed;
        return &slot;
    }
    return nullptr;
}

void unlist_temporary(void* slot) {
    if (slot) static_cast<TemporarySlot*>(slot)->state = TemporarySlot::Free;
}

// The file a path names once symbolic links are followed, so the rename
// replaces the file the link points at and not the link.
std::string resolved(const std::string& path) {
    // canonical() fails for a name that does not exist yet; the path then stands for itself.
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    return ec ? path : target.string();
}

// "out.png" has no parent and gives ".", while "/tmp/out.png" gives "/tmp".
std::string folder_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent.string();
}

}  // namespace

bool is_device_name(const std::string& path) { return path.rfind("/dev/", 0) == 0; }

std::string output_name(const std::string& path) {
    return path == kStandardStream ? std::string("standard output") : "'" + path + "'";
}

std::string AtomicFile::fail(const std::string& why) const { return "cannot write " + output_name(path_) + ": " + why; }

AtomicFile::AtomicFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {
    if (!temp_.empty()) listed_ = list_temporary(temp_);
}

void remove_temporary_files() noexcept {
    for (TemporarySlot& slot : g_temporaries) {
        // Slots in Filling are passed over, as their names may be incomplete.
        if (slot.state.load() == TemporarySlot::Listed) ::unlink(slot.path);
    }
}

std::unique_ptr<AtomicFile> AtomicFile::create(const std::string& path, std::string& error) {
    if (!check_output_path(path, error)) return nullptr;
    if (path == kStandardStream) {
        // A duplicate, so that closing this object leaves the real standard output open; 3 as the
        // lowest number keeps it clear of descriptors 0 to 2.
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            error = "cannot write to standard output: " + reason(errno);
            return nullptr;
        }
        return std::unique_ptr<AtomicFile>(new AtomicFile(path, "", fd));
    }
    struct stat st {};
    if (is_device_name(path) || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot write '" + path + "': " + reason(errno);
            return nullptr;
        }
        return std::unique_ptr<AtomicFile>(new AtomicFile(path, "", fd));
    }
    const std::string target = resolved(path);
    const std::filesystem::path name = std::filesystem::path(target).filename();
    // The temporary sits in the target's own folder because rename() cannot cross file systems.
    // mkostemp() replaces the X's in place, so temp holds the real name afterwards.
    std::string temp = folder_of(target);
    temp.append("/.").append(name.string()).append(".tmp-XXXXXX");
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write '" + path + "': " + reason(errno);
        return nullptr;
    }
    // A new file gets the usual mode; an existing one keeps its own.
    if (::stat(target.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        // The mask can only be read by setting it, so the old value is put back at once. A mask of
        // 022 gives a new file the mode 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    return std::unique_ptr<AtomicFile>(new AtomicFile(path, temp, fd));
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    // Unlinked before the slot is freed, so that a signal between the two still finds the name.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    unlist_temporary(listed_);
}

bool AtomicFile::write(std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A short write goes round again with the rest. A return of 0 would repeat without
        // progress, so it is reported as a full disk.
        if (n <= 0) {
            error = fail(reason(n < 0 ? errno : ENOSPC));
            return false;
        }
        size_ += static_cast<uint64_t>(n);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool AtomicFile::truncate_to(uint64_t length) {
    if (temp_.empty() || ::ftruncate(fd_, static_cast<off_t>(length)) != 0) return false;
    size_ = length;
    // ftruncate() does not move the file offset; without the seek the next write would leave a gap
    // of zero bytes.
    return ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) >= 0;
}

bool AtomicFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = fail("already closed");
        return false;
    }
    // The data must reach the disk before the rename, or a system crash could leave the new name
    // on incomplete contents. EINVAL means the descriptor cannot be synced, which is not counted
    // as a failure.
    const bool synced = temp_.empty() || ::fsync(fd_) == 0 || errno == EINVAL;
    const int sync_errno = errno;
    const bool closed = ::close(fd_) == 0;
    const int close_errno = errno;
    // Keeps the destructor from closing the same number twice. On the failures below temp_ stays
    // set, so the destructor still removes the temporary.
    fd_ = -1;
    if (!synced || !closed) {
        error = fail(reason(!synced ? sync_errno : close_errno));
        return false;
    }
    if (temp_.empty()) return true;
    if (std::rename(temp_.c_str(), resolved(path_).c_str()) != 0) {
        error = fail(reason(errno));
        return false;
    }
    temp_.clear();
    unlist_temporary(listed_);
    listed_ = nullptr;
    return true;
}

bool write_file_atomically(const std::string& path, std::string_view bytes, std::string& error) {
    auto file = AtomicFile::create(path, error);
    return file && file->write(bytes, error) && file->commit(error);
}

bool check_output_path(const std::string& path, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = "cannot write '" + path + "': " + why;
        return false;
    };
    if (path.empty()) return fail("empty file name");
    if (path == kStandardStream) {
        if (::fcntl(STDOUT_FILENO, F_GETFL) < 0) {
            error = "cannot write to standard output: " + reason(errno);
            return false;
        }
        return true;
    }
    if (is_device_name(path)) {
        if (::access(path.c_str(), W_OK) != 0) return fail(reason(errno));
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail("is a directory");
        if (S_ISREG(st.st_mode)) {
            // Replaced by a rename: the folder must be writable.
            if (::access(folder_of(resolved(path)).c_str(), W_OK) != 0) return fail(reason(errno));
            return true;
        }
        if (::access(path.c_str(), W_OK) != 0) return fail(reason(errno));
        return true;
    }
    // Only a name that does not exist goes on to the folder checks; a missing folder gives ENOENT
    // here too and is reported by the next stat().
    if (errno != ENOENT) return fail(reason(errno));
    const std::string folder = folder_of(path);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0) return fail(reason(errno));
    if (!S_ISDIR(dir.st_mode)) return fail(reason(ENOTDIR));
    if (::access(folder.c_str(), W_OK) != 0) return fail(reason(errno));
    return true;
}

}  // namespace sim
