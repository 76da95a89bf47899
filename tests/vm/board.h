// One emulated board for one test: a guest of its own, with its sockets,
// disk image and logs in a fresh folder that goes with it.
#pragma once

#include "frames.h"
#include "harness.h"
#include "qemu_guest.h"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qrv_vm {

// Generous: two cores shared with other builds, every guest instruction
// emulated.
constexpr int kBootTimeout = 300;
constexpr int kTraceTimeout = 600;

// How many of the first bytes of log are the module's stream (of
// stream_bytes) byte for byte; the whole frames among them go to *frames.
inline uint64_t stream_prefix(const std::string &log, uint64_t stream_bytes, uint64_t *frames = nullptr)
{
    modem_sim::FrameGen gen(stream_bytes);
    std::vector<uint8_t> frame(modem_sim::kMaxGenFrame);
    uint64_t exact = 0, whole = 0;
    while (exact < log.size()) {
        size_t n = gen.next_frame(frame.data());
        if (n == 0)
            break;
        size_t same = 0;
        while (same < n && exact + same < log.size() &&
               static_cast<uint8_t>(log[exact + same]) == frame[same])
            same++;
        exact += same;
        if (same < n)
            break;
        whole++;
    }
    if (frames != nullptr)
        *frames = whole;
    return exact;
}

class Board {
public:
    // disk: the files the log disk holds at boot, by name (guest.sh is run
    // by the guest's rcS before the start-up scripts).
    explicit Board(GuestConfig config, const std::map<std::string, std::string> &disk = {})
    {
        config.work = dir_.path();
        config.disk_dir = dir_.file("disk");
        mkdir(config.disk_dir.c_str(), 0755);
        for (const auto &f : disk)
            harness::write_file(config.disk_dir + "/" + f.first, f.second);
        guest_ = std::make_unique<QemuGuest>(std::move(config));
    }
    QemuGuest &guest() { return *guest_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

    // The console's last lines, for a failure's message.
    std::string console_tail() const
    {
        std::string c = guest_->console();
        return c.size() > 6000 ? c.substr(c.size() - 6000) : c;
    }

private:
    harness::TempDir dir_;
    std::unique_ptr<QemuGuest> guest_;
};

}  // namespace qrv_vm
