// One emulated board for one test: a guest of its own, with its sockets,
// disk image and logs in a fresh folder that goes with it.
#pragma once

#include "harness.h"
#include "qemu_guest.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

namespace qrv_vm {

// Generous: two cores shared with other builds, every guest instruction
// emulated.
constexpr int kBootTimeout = 300;
constexpr int kTraceTimeout = 600;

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
