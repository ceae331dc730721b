// The standard output as the buffer of a std::ostream that keeps the
// system's reason for the first write that failed (a stream keeps only a
// flag), so that a full disk is reported as "No space left on device" and a
// closed pipe as "Broken pipe" rather than as an unknown error.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace sim {

class FdOutputBuffer : public std::streambuf {
public:
    explicit FdOutputBuffer(int fd);
    ~FdOutputBuffer() override;
    FdOutputBuffer(const FdOutputBuffer&) = delete;
    FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

    // errno of the first write that failed; 0 while none has.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool drain();

    int fd_;
    int error_ = 0;
    char buffer_[8192];
};

// Why writing to `out` failed: the reason its FdOutputBuffer kept, else the
// current errno, else "Input/output error".
std::string write_error(const std::ostream& out);

}  // namespace sim
