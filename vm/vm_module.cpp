// The simulated module through a QEMU socket chardev: one thread reads what
// the tool sends and writes the trace as the socket takes it.
#include "vm_module.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "frames.h"
#include "sim_base.h"

namespace qrv_vm {

// The sender is built from config_, not from the parameter, which has been moved from by then.
// That works because the header declares config_ before sender_, and members are built in the
// order of their declaration.
VmModule::VmModule(ModuleConfig config)
    : config_(std::move(config)), sender_(config_.bytes, config_.rate, config_.buffer)
{
    modem_sim::ReceiverFiles files;
    files.record = config_.record;
    receiver_.open(files);
    receiver_.expect_rule(config_.rule);
}

// Ends loop() by making the pipe's read end readable, which wakes poll() at once. With no thread
// running and both ends at -1 it does nothing, so the destructor and reconnect() can call it in
// any state.
void VmModule::stop_thread()
{
    if (thread_.joinable()) {
        char c = 0;
        while (write(stop_pipe_[1], &c, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int &fd : stop_pipe_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

VmModule::~VmModule()
{
    // The thread goes first: loop() uses both the receiver and fd_.
    stop_thread();
    receiver_.close();
    if (fd_ >= 0)
        close(fd_);
}

bool VmModule::reconnect(int timeout_s)
{
    // Only the thread, pipe and socket are replaced. The sender, receiver and stats_ stay, so if
    // tracing was on, the new thread goes on generating without waiting for the rule file.
    stop_thread();
    close(fd_);
    fd_ = -1;
    return connect(timeout_s);
}

bool VmModule::connect(int timeout_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    // Tries every 50 ms, with a new socket each time, since QEMU may not be listening yet. The
    // deadline is checked after an attempt, so even a timeout of 0 tries once.
    for (;;) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", config_.socket.c_str());
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            break;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(50000);
    }
    // Set only once connected, so connect() itself may block. Afterwards loop() writes while
    // holding lock_, and a blocking write would hold up stats() and pause() too.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    // A small socket buffer makes a guest that stops reading show at once.
    if (config_.socket_buffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &config_.socket_buffer, sizeof config_.socket_buffer);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void VmModule::loop()
{
    std::vector<uint8_t> buf(16384);
    for (;;) {
        bool want_out;
        {
            std::lock_guard<std::mutex> g(lock_);
            int64_t t = modem_sim::now_us();
            // After rearm() this branch is taken again, but trace_start_us is already set, so the
            // sender resumes instead of starting anew.
            if (!stats_.tracing && receiver_.rule_arrived()) {
                stats_.tracing = true;
                stats_.rule_arrived = true;
                if (stats_.trace_start_us < 0) {
                    stats_.trace_start_us = t;
                    sender_.start(t);
                } else {
                    sender_.resume(t);
                }
            }
            if (stats_.tracing) {
                sender_.generate(t);
                sender_.write_some(fd_);
            }
            // POLLOUT is asked for only with data waiting; an idle socket is nearly always
            // writable, and poll() would return at once, over and over.
            want_out = stats_.tracing && sender_.has_data();
        }
        pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                       {stop_pipe_[0], POLLIN, 0}};
        // Paced, the buffer fills with time: wake up often enough. The
        // guest gets the trace of each period in a burst.
        int r = poll(p, 2, config_.period_ms);
        if (r < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            return;
        // Input is looked at before a hang-up, so bytes QEMU sent before closing are still read;
        // the end then shows as a read of 0.
        if (p[0].revents & POLLIN) {
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n > 0) {
                std::lock_guard<std::mutex> g(lock_);
                int64_t t = modem_sim::now_us();
                receiver_.consume(buf.data(), static_cast<size_t>(n), t);
                for (size_t i = 0; i < beats_.feed(buf.data(), static_cast<size_t>(n)).size(); i++)
                    stats_.heartbeat_us.push_back(t);
                note_rules(buf.data(), static_cast<size_t>(n), t);
            } else if (n == 0) {
                return;  // QEMU went
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            return;
        }
    }
}

// Called with lock_ held. Appends to rx_tail_ so that a frame and rule file split over several
// reads are still found. If the two make 100 bytes and the tail has grown to 120, the first 21 go
// and 99 stay: too few to hold a match already counted.
void VmModule::note_rules(const uint8_t *p, size_t n, int64_t t)
{
    // Without a rule, every bare heartbeat frame would match.
    if (config_.rule.empty())
        return;
    const std::string whole =
        std::string(reinterpret_cast<const char *>(modem_sim::kHeartbeatFrame), sizeof modem_sim::kHeartbeatFrame) +
        config_.rule;
    rx_tail_.append(reinterpret_cast<const char *>(p), n);
    for (size_t at = rx_tail_.find(whole); at != std::string::npos; at = rx_tail_.find(whole, at + 1))
        stats_.rule_us.push_back(t);
    // Kept: what could still begin a frame and rule file not yet whole.
    if (rx_tail_.size() >= whole.size())
        rx_tail_.erase(0, rx_tail_.size() - (whole.size() - 1));
}

bool VmModule::wait(const std::function<bool(const ModuleStats &)> &cond, int timeout_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        // cond gets a copy and runs without lock_, so it may call the module's other methods. A
        // state that comes and goes between two looks, 20 ms apart, can be missed.
        if (cond(stats()))
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(20000);
    }
}

uint64_t VmModule::unread() const
{
    int n = 0;
    // The largest value, not 0, so that wait_all_taken() does not take a failed query for a
    // drained socket.
    if (ioctl(fd_, SIOCOUTQ, &n) != 0)
        return UINT64_MAX;
    return static_cast<uint64_t>(n);
}

bool VmModule::wait_all_taken(int timeout_s)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        bool sent;
        {
            std::lock_guard<std::mutex> g(lock_);
            // While paused there may be trace left to generate, so an empty buffer is enough. The
            // sender is checked before the socket: the other way round, loop() could write more
            // after the socket was seen empty.
            sent = sender_.all_sent() || (paused_ && !sender_.has_data());
        }
        if (sent && unread() == 0)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(20000);
    }
}

void VmModule::pause()
{
    std::lock_guard<std::mutex> g(lock_);
    paused_ = true;
    sender_.quiet();
}

void VmModule::resume()
{
    std::lock_guard<std::mutex> g(lock_);
    paused_ = false;
    sender_.set_rate(config_.rate, modem_sim::now_us());
}

void VmModule::rearm()
{
    std::lock_guard<std::mutex> g(lock_);
    // Cleared under the same lock as tracing; otherwise loop() would see the earlier arrival and
    // start tracing again at once.
    receiver_.rearm_rule();
    stats_.tracing = false;
    stats_.rule_arrived = false;
    sender_.stop(modem_sim::now_us());
}

ModuleStats VmModule::stats() const
{
    // One lock for all the counters, so they belong to the same moment.
    std::lock_guard<std::mutex> g(lock_);
    ModuleStats s = stats_;
    s.sent_bytes = sender_.sent_bytes();
    s.sent_frames = sender_.sent_frames();
    s.generated_frames = sender_.generated_frames();
    s.generated_bytes = sender_.generated_bytes();
    s.dropped_frames = sender_.dropped_frames();
    s.discarded_bytes = sender_.discarded_bytes();
    s.max_gap_us = sender_.max_gap_us();
    s.rx_bytes = receiver_.bytes();
    s.heartbeats = receiver_.heartbeats();
    return s;
}

}  // namespace qrv_vm
