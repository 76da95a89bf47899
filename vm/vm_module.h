// The simulated module on the emulated board: the simulator's trace frames,
// pacing and send buffer (Sender) and its view of what the tool sends
// (Receiver), spoken through a QEMU socket chardev (the USB serial adapter
// or the second UART) from a thread of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "traffic.h"

namespace qrv_vm {

struct ModuleConfig {
    std::string socket;          // QEMU's chardev socket
    uint64_t bytes = 0;          // trace bytes to generate
    uint64_t rate = 0;           // bytes a second; 0: as fast as the guest takes them
    size_t buffer = 1 << 20;     // the module's send buffer
    std::string rule;            // the rule file: the trace starts once it came after a heartbeat frame
    std::string record;          // file for every byte the tool sent ("" : none)
    int socket_buffer = 0;       // the socket's send buffer (SO_SNDBUF); 0: the system's
    int period_ms = 5;           // paced, how often the trace made meanwhile is sent
};

// What the module has seen and sent so far.
struct ModuleStats {
    uint64_t sent_bytes = 0;        // trace bytes QEMU's socket took
    uint64_t sent_frames = 0;
    uint64_t generated_frames = 0;
    uint64_t generated_bytes = 0;
    uint64_t dropped_frames = 0;    // paced: did not fit the send buffer
    uint64_t discarded_bytes = 0;
    int64_t max_gap_us = 0;         // longest time the module held trace and the socket took none
    uint64_t rx_bytes = 0;          // what the tool sent
    uint64_t heartbeats = 0;
    bool rule_arrived = false;
    bool tracing = false;
    std::vector<int64_t> heartbeat_us;  // when each heartbeat frame arrived
    std::vector<int64_t> rule_us;       // when each rule file came whole right after a frame
    int64_t trace_start_us = -1;        // when the trace began
};

class VmModule {
public:
    explicit VmModule(ModuleConfig config);
    // Stops the thread and closes the socket.
    ~VmModule();
    VmModule(const VmModule &) = delete;
    VmModule &operator=(const VmModule &) = delete;

    // Connects to QEMU's chardev (which attaches the adapter) and starts the
    // module's thread. False if the socket did not answer in timeout_s.
    bool connect(int timeout_s = 60);

    // The module's end of the chardev closed and connected again, its
    // trace going on where it was: a module reset as a UART sees it. Pause
    // and wait_all_taken first: QEMU drops what it holds when its peer
    // closes.
    bool reconnect(int timeout_s = 60);

    // Waits until cond holds of the stats; false on a timeout.
    bool wait(const std::function<bool(const ModuleStats &)> &cond, int timeout_s);
    // Waits until every trace byte went out and QEMU has read all of them
    // from the socket.
    bool wait_all_taken(int timeout_s);
    // Bytes written to the socket that QEMU has not read yet.
    uint64_t unread() const;

    // The module stops generating (what is buffered still goes out) until
    // resume(), which goes on at the configured pace.
    void pause();
    void resume();
    // Waits for the rule file again after the next heartbeat frame, and
    // traces only once it came: a module after a reset.
    void rearm();

    ModuleStats stats() const;

private:
    void loop();
    // Times the rule files that the bytes just received completed.
    void note_rules(const uint8_t *p, size_t n, int64_t t);
    void stop_thread();

    ModuleConfig config_;
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex lock_;
    modem_sim::Sender sender_;
    modem_sim::Receiver receiver_;
    modem_sim::HeartbeatScanner beats_;
    std::string rx_tail_;  // the last bytes received, shorter than a frame and the rule file
    ModuleStats stats_;
    bool paused_ = false;
    std::thread thread_;
};

}  // namespace qrv_vm
