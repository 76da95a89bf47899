// The emulated board: a QEMU Malta (MIPS32r2) running the guest that
// vm/make_guest.sh makes, driven from the host. Its console and monitor are
// sockets the host talks to; the module's two attachments (the USB serial
// adapter and the second UART) are socket chardevs a VmModule connects to;
// the log folder lies on a virtio disk image read back on the host.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qrv_vm {

struct GuestConfig {
    std::string work;                 // folder for the sockets, the disk and the logs
    std::string cmdline;              // more kernel words, e.g. "qrv.usb=0"
    std::string disk_fs = "ext4";     // the log disk's file system: ext4, vfat or "" (none)
    std::string disk_dir;             // what the disk holds at boot, times kept ("" : an empty disk)
    int disk_mb = 64;
    std::string disk_cache = "writethrough";  // QEMU's cache mode of the disk (directsync, ...)
    int disk_fill = -1;               // a byte the disk's blocks hold before it is formatted,
                                      // as a card in use before; -1: a new, zeroed disk
    std::string vfat_options;         // more words for mkfs.vfat, e.g. "-F 32 -s 64" (FAT32,
                                      // 32 KiB clusters); "": its choice for the size
    bool usb_module = true;           // the adapter, chardev socket usb.sock, device id "mdm"
    bool uart_module = false;         // ttyS1, chardev socket uart.sock
    std::vector<std::string> trace;   // QEMU trace event patterns, logged to trace.log
    std::vector<std::string> extra;   // more QEMU arguments
};

// The adapter's USB serial number, the same after every replug, and the
// /dev/serial/by-id name the guest's mdev rule gives its port.
inline constexpr char kUsbSerial[] = "QRVMODEM1";
inline constexpr char kUsbById[] = "/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_QRVMODEM1-if00-port0";

// The kernel and initramfs to boot, from the build (QRV_VM_GUEST_DIR).
std::string guest_dir();

class QemuGuest {
public:
    explicit QemuGuest(GuestConfig config);
    // Kills QEMU's whole process group and reaps it, whatever happened.
    ~QemuGuest();
    QemuGuest(const QemuGuest &) = delete;
    QemuGuest &operator=(const QemuGuest &) = delete;

    // Makes the disk, starts QEMU and connects to its console and monitor.
    // False with the reason in *why when any of it fails.
    bool start(std::string *why);

    // Waits until the console has shown text at or after offset from;
    // returns the offset just past it, or std::string::npos on a timeout.
    size_t wait_console(const std::string &text, int timeout_s, size_t from = 0);
    // What the console has shown so far.
    std::string console() const;
    size_t console_size() const;

    // Runs cmd in the console's shell and waits for it to finish; *output
    // gets what it printed. Returns its exit status, -1 on a timeout.
    int sh(const std::string &cmd, std::string *output = nullptr, int timeout_s = 120);

    // One QMP command (JSON text); returns the reply line, "" on a timeout.
    std::string qmp(const std::string &json, int timeout_s = 30);
    // Waits for the QMP event name (e.g. DEVICE_DELETED); false on a timeout.
    bool qmp_event(const std::string &name, int timeout_s = 30);
    // The module's adapter unplugged, and plugged in again on its chardev.
    bool usb_unplug(const std::string &id = "mdm");
    bool usb_replug();
    // A USB serial adapter id with the serial number serial plugged in on
    // the chardev named chardev.
    bool usb_plug(const std::string &id, const std::string &chardev, const std::string &serial);
    // A chardev id added, a socket at path that a module connects to.
    bool chardev_add_socket(const std::string &id, const std::string &path);

    // Reboots the guest (QEMU runs with -no-reboot): init stops the start-up
    // scripts and unmounts the disk, then QEMU ends. False on a timeout.
    bool power_off(int timeout_s = 120);
    // The power cut: QEMU killed at once.
    void kill_now();
    bool running() const { return pid_ > 0; }

    // Copies the folder path of the log disk into host_dir (host_dir/<name>);
    // only once QEMU has ended. False if the tools failed.
    bool fetch(const std::string &path, const std::string &host_dir, std::string *why = nullptr);

    std::string usb_socket() const { return config_.work + "/usb.sock"; }
    std::string uart_socket() const { return config_.work + "/uart.sock"; }
    std::string disk_image() const { return config_.work + "/disk.img"; }
    std::string trace_log() const { return config_.work + "/trace.log"; }
    const GuestConfig &config() const { return config_; }

private:
    bool make_disk(std::string *why);
    void read_console();
    bool qmp_read_line(std::string *line, int timeout_ms);
    void reap(int timeout_ms);

    GuestConfig config_;
    pid_t pid_ = -1;
    int console_fd_ = -1;
    int qmp_fd_ = -1;
    std::string qmp_buf_;
    std::vector<std::string> qmp_events_;
    mutable std::mutex lock_;
    std::condition_variable grew_;
    std::string console_;
    bool console_closed_ = false;
    std::thread reader_;
    int sh_count_ = 0;
};

}  // namespace qrv_vm
