/*
 * Serves each connection on a pool thread: the library queues a job, the job reaches
 * process_and_close_socket(), and serve() runs the requests one after another over a Stream that
 * enforces the byte and time limits. Replayed bytes go through the same serve(), with a memory
 * stream in place of the socket. Two thread-local variables carry the current connection to the
 * handlers and the pool's refusal to the socket handling. The set of open sockets, guarded by the
 * server's mutex, lets close_connections() wake threads that are waiting on a client.
 */
#include "web/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace sim::web {
namespace {

using Clock = std::chrono::steady_clock;

thread_local Connection* g_current = nullptr;
// Set while a connection the pool has no room for is handed over: it is
// answered 503 and closed, on the listening thread.
thread_local bool g_refusing = false;

// Never negative, since poll() takes a negative timeout as no limit.
int milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

constexpr int kIoTimeoutMs = static_cast<int>(std::chrono::milliseconds(kIoTimeout).count());
// After a refusal, the rest of what the client sends is dropped for this long, this much at most.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerBytes = 32u << 20;

// A thread for each connection, up to a limit; beyond it the connection is
// refused at once. Threads wait for the next connection once theirs ends.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t limit) : limit_(limit) {}
    ~ConnectionPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::unique_lock lock(mutex_);
            // busy_ counts queued connections too, so those waiting for a thread also use up the
            // limit.
            if (!stopping_ && busy_ < limit_) {
                ++busy_;
                jobs_.push_back(std::move(fn));
                // idle_ drops only once a woken worker has the lock, so queued jobs are weighed
                // against it: with two idle workers and three jobs queued, 3 > 2 starts one more
                // thread.
                if (jobs_.size() > idle_) workers_.emplace_back([this] { work(); });
                lock.unlock();
                wake_.notify_one();
                return;
            }
        }
        // The job runs on the calling thread, which goes on to take other connections, so the flag
        // must be cleared afterwards.
        g_refusing = true;
        fn();
        g_refusing = false;
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so that a worker cannot check the condition, miss the change and
            // then sleep through the notification.
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) {
            if (worker.joinable()) worker.join();
        }
        workers_.clear();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Stopping alone does not end a worker: jobs still queued are run first, so that their
            // sockets get closed.
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            --busy_;
        }
    }

    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    size_t busy_ = 0;  // connections queued or being served
    size_t idle_ = 0;  // workers waiting for one
    bool stopping_ = false;
};

std::string address_text(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    return text;
}

}  // namespace

Connection* current_connection() { return g_current; }

// A connection as the request handling reads it: the header deadline, the
// body allowance, the close after the response.
class PanelHttpServer::Stream : public httplib::Stream, public Connection {
public:
    // Waits for the first byte of the next request; false when the
    // connection ends first (or idles too long).
    virtual bool wait_for_request() = 0;

    // Starts the clock and both budgets afresh; close_ is left alone, as a connection told to end
    // does not go back on it. The largest size_t means no body limit until the handler sets one.
    void begin_request(std::chrono::milliseconds deadline) {
        in_headers_ = true;
        deadline_ = Clock::now() + deadline;
        header_left_ = kMaxHeaderBytes;
        body_left_ = std::numeric_limits<size_t>::max();
        exhausted_ = false;
    }
    void headers_done() { in_headers_ = false; }
    // The request's headers were whole and in time (else the connection ends).
    bool headers_came() const { return !in_headers_; }
    bool closing() const { return close_; }

    void close_after() override { close_ = true; }
    void limit_body(size_t bytes) override { body_left_ = bytes; }
    bool body_exhausted() const override { return exhausted_; }

    ssize_t read(char* ptr, size_t size) override {
        // The request line and the headers have a budget of their own: the
        // library reads a line however long it is.
        size_t& left = in_headers_ ? header_left_ : body_left_;
        // After limit_body(100), a read of 4096 is cut to 100 bytes; once those have come, the
        // next read fails here and body_exhausted() turns true. Running out of header budget fails
        // too, but leaves that flag false.
        if (left == 0) {
            exhausted_ = !in_headers_;
            return -1;
        }
        size = std::min(size, left);
        const ssize_t n = read_some(ptr, size);
        if (n > 0 && left != std::numeric_limits<size_t>::max()) left -= static_cast<size_t>(n);
        return n;
    }

protected:
    virtual ssize_t read_some(char* ptr, size_t size) = 0;

    // How long a read may wait now: to the header deadline while the
    // headers come, else one I/O timeout; -1: no more.
    int wait_ms() const {
        // The headers share one deadline, so a client sending a byte now and then gains no time; a
        // body read gets the full timeout each time.
        if (!in_headers_) return kIoTimeoutMs;
        const auto left = deadline_ - Clock::now();
        return left.count() <= 0 ? -1 : milliseconds(left);
    }

private:
    bool in_headers_ = false;
    Clock::time_point deadline_{};
    size_t header_left_ = kMaxHeaderBytes;
    size_t body_left_ = std::numeric_limits<size_t>::max();
    bool exhausted_ = false;
    bool close_ = false;
};

class PanelHttpServer::SocketStream : public Stream {
public:
    // poll() does the waiting, with a timeout, so recv() and send() must not block on their own.
    explicit SocketStream(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

    bool replayed() const override { return false; }
    // Bytes of a following request may already sit in buffer_, where poll() cannot see them.
    bool wait_for_request() override { return begin_ < end_ || wait(POLLIN, milliseconds(kIdleTimeout)); }
    bool is_readable() const override { return begin_ < end_ || wait(POLLIN, wait_ms()); }
    bool is_writable() const override { return wait(POLLOUT, kIoTimeoutMs); }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
            // action of SIGPIPE would end the process.
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A page that stops reading is let go after one I/O timeout.
                if (!wait(POLLOUT, kIoTimeoutMs)) return done > 0 ? static_cast<ssize_t>(done) : -1;
            } else {
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { name(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { name(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

protected:
    ssize_t read_some(char* ptr, size_t size) override {
        while (begin_ == end_) {
            // Asked again on each turn, so retries after an interruption or an empty wake-up do
            // not stretch the header deadline.
            const int ms = wait_ms();
            if (ms < 0 || !wait(POLLIN, ms)) return -1;  // the deadline passed
            const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (n == 0) return 0;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return -1;
            }
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    bool wait(short events, int ms) const {
        if (ms < 0) return false;
        pollfd fds{fd_, events, 0};
        for (;;) {
            const int n = ::poll(&fds, 1, ms);
            if (n < 0 && errno == EINTR) continue;
            // An error or hang-up also counts as ready; the recv() or send() that follows then
            // reports it.
            return n > 0;
        }
    }
    void name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        port = 0;
        ip.clear();
        if (get(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) ip = address_text(address, port);
    }

    // Not owned: process_and_close_socket() closes it after the stream is gone.
    int fd_;
    char buffer_[4096];
    size_t begin_ = 0, end_ = 0;
};

class PanelHttpServer::MemoryStream : public Stream {
public:
    MemoryStream(std::string_view in, size_t limit) : in_(in), limit_(limit) {}

    bool replayed() const override { return true; }
    bool wait_for_request() override { return at_ < in_.size(); }
    bool is_readable() const override { return at_ < in_.size(); }
    bool is_writable() const override { return out_.size() < limit_; }
    ssize_t write(const char* ptr, size_t size) override {
        if (out_.size() >= limit_) return -1;
        // With a limit of 10 and 8 bytes held, a write of 5 takes 2 and returns 2; the next
        // returns -1.
        const size_t n = std::min(size, limit_ - out_.size());
        out_.append(ptr, n);
        return static_cast<ssize_t>(n);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string take() { return std::move(out_); }

protected:
    ssize_t read_some(char* ptr, size_t size) override {
        const size_t n = std::min(size, in_.size() - at_);
        std::memcpy(ptr, in_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    // A view, so the caller's bytes must outlive the stream.
    std::string_view in_;
    size_t at_ = 0;
    std::string out_;
    size_t limit_;
};

PanelHttpServer::PanelHttpServer() {
    // The library calls this when it starts listening, and deletes the pool when it is done.
    new_task_queue = [] { return new ConnectionPool(kMaxConnections); };
}

PanelHttpServer::~PanelHttpServer() = default;

void PanelHttpServer::serve(Stream& stream) {
    g_current = &stream;
    for (size_t count = 0; count < kRequestsPerConnection; ++count) {
        if (!stream.wait_for_request()) break;
        stream.begin_request(header_deadline_);
        bool closed = false;
        // Told beforehand that this request is the last (count 999), the library can say so in the
        // response's Connection header.
        const bool last = count + 1 == kRequestsPerConnection;
        const bool ok = process_request(stream, last, closed, [&](httplib::Request&) { stream.headers_done(); });
        // Headers that never completed leave no known place where a next request would start, so
        // they end the connection too.
        if (!ok || closed || stream.closing() || !stream.headers_came()) break;
    }
    // The stream is about to be destroyed, and the thread may go on to serve another connection.
    g_current = nullptr;
}

bool PanelHttpServer::process_and_close_socket(socket_t sock) {
    bool refused = g_refusing;
    {
        std::lock_guard lock(mutex_);
        refused = refused || closing_;
        // Checked and inserted under one lock: either close_connections() finds this socket in the
        // set, or closing_ is seen here.
        if (!refused) sockets_.insert(sock);
    }
    if (refused) {
        static const std::string kBusy = [] {
            const std::string reason = "too many connections to this board at once: close a page and try again\n";
            return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                   std::to_string(reason.size()) + "\r\nConnection: close\r\n\r\n" + reason;
        }();
        // A single send that does not wait: this may be the listening thread, and one slow client
        // must not hold up the others.
        const ssize_t ignored = ::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        ::shutdown(sock, SHUT_WR);
        ::close(sock);
        return true;
    }
    bool refused_a_request = false;
    {
        SocketStream stream(sock);
        serve(stream);
        refused_a_request = stream.closing();
    }
    if (refused_a_request) {
        // The client may still be sending the body that was refused: what it
        // sends is read and dropped a little longer (within bounds), so that
        // it reads the answer instead of a reset connection.
        ::shutdown(sock, SHUT_WR);
        const auto until = Clock::now() + kLinger;
        size_t dropped = 0;
        char sink[16384];
        for (pollfd fds{sock, POLLIN, 0}; dropped < kLingerBytes && ::poll(&fds, 1, milliseconds(until - Clock::now())) > 0;) {
            const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
            if (n > 0) dropped += static_cast<size_t>(n);
            // With the time up, poll() is given 0 and still succeeds while data is waiting, so a
            // fast sender needs this check to be cut off after kLinger.
            if (Clock::now() >= until) break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Must come before the close: a closed descriptor's number can go to a new connection at
        // once, and this erase would then drop that one's entry.
        sockets_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

std::string PanelHttpServer::serve_bytes(std::string_view requests, size_t output_limit) {
    // Runs on the caller's thread, outside the pool and sockets_, so neither the connection limit
    // nor close_connections() touches it.
    MemoryStream stream(requests, output_limit);
    serve(stream);
    return stream.take();
}

void PanelHttpServer::close_connections() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Shut down, not closed: each thread still owns its descriptor, wakes from poll() and goes
    // through its own cleanup.
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace sim::web
