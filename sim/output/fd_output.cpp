/*
 * Collects a stream's bytes in a fixed buffer and hands them to a file descriptor when the buffer
 * is full, on a flush and on destruction. All three go through drain(), which records the first
 * error for write_error() to turn into text.
 */
#include "output/fd_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

FdOutputBuffer::~FdOutputBuffer() { drain(); }

bool FdOutputBuffer::drain() {
    const char* at = pbase();
    while (at < pptr()) {
        // Once a write has failed, no more are tried and the buffered bytes are dropped, so error_
        // keeps the first reason.
        if (error_ != 0) break;
        const ssize_t n = ::write(fd_, at, static_cast<size_t>(pptr() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            break;
        }
        at += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    // With eof as argument there is no character to store, and not_eof() gives a value that means
    // success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize FdOutputBuffer::xsputn(const char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        if (pptr() == epptr() && !drain()) return done;
        const std::streamsize room = epptr() - pptr();
        const std::streamsize part = room < n - done ? room : n - done;
        std::memcpy(pptr(), s + done, static_cast<size_t>(part));
        pbump(static_cast<int>(part));
        done += part;
    }
    return done;
}

int FdOutputBuffer::sync() { return drain() ? 0 : -1; }

std::string write_error(const std::ostream& out) {
    const auto* own = dynamic_cast<const FdOutputBuffer*>(out.rdbuf());
    const int error = own && own->error() != 0 ? own->error() : errno != 0 ? errno : EIO;
    return std::strerror(error);
}

}  // namespace sim
