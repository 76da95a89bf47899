// The emulated board from the host's side: QEMU's command line, its
// process group, the console and QMP sockets, and the log disk.
#include "qemu_guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qrv_vm {

namespace {

// Deadlines in this code are counted on the steady clock, so a change of the host's wall clock
// neither cuts a wait short nor stretches it.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Connects to the unix socket at path, retrying while QEMU is starting.
int connect_unix(const std::string &path, int timeout_s)
{
    int64_t until = now_ms() + timeout_s * 1000;
    for (;;) {
        // Each try takes a fresh socket, because the state of one whose connect failed is
        // unspecified. SOCK_CLOEXEC keeps it out of the host commands run later.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path with its terminating null must fit sun_path, 108 bytes on Linux, so the work
        // folder needs a short name.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        // The deadline is tested after a try, so even a timeout of 0 gets one attempt.
        if (now_ms() > until)
            return -1;
        usleep(50000);
    }
}

// A socket may take only part of the data, so this goes on from done until all is sent. An empty
// string succeeds without a write.
bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs a host command line through the shell; its output goes to log.
bool run_shell(const std::string &cmd, const std::string &log, std::string *why)
{
    // The parentheses put a whole chain of commands under one redirection, and >> lets the steps
    // of one disk share a log. Paths go in single quotes and so must not contain one.
    std::string full = "(" + cmd + ") >>'" + log + "' 2>&1";
    // This is the raw wait status, not the exit code: a command that exits with 1 is reported as
    // status 256.
    int rc = system(full.c_str());
    if (rc != 0 && why)
        *why = cmd + ": failed (status " + std::to_string(rc) + "), see " + log;
    return rc == 0;
}

}  // namespace

std::string guest_dir()
{
    const char *dir = getenv("QRV_VM_GUEST_DIR");
#ifdef QRV_VM_GUEST_DIR
    if (!dir || !*dir)
        dir = QRV_VM_GUEST_DIR;
#endif
    return dir ? dir : "";
}

QemuGuest::QemuGuest(GuestConfig config) : config_(std::move(config)) {}

QemuGuest::~QemuGuest()
{
    // The order matters. Killing QEMU and shutting the socket down wake a reader blocked in read;
    // only after the join may the descriptor be closed, or the thread could read from a reused
    // number. The reader is not joinable if start() failed before creating it.
    kill_now();
    if (console_fd_ >= 0)
        shutdown(console_fd_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (console_fd_ >= 0)
        close(console_fd_);
    if (qmp_fd_ >= 0)
        close(qmp_fd_);
}

bool QemuGuest::make_disk(std::string *why)
{
    std::string img = disk_image();
    std::string log = config_.work + "/disk.log";
    unlink(img.c_str());
    std::string src = config_.disk_dir;
    // An empty folder stands in, so that both branches below have a source folder to name.
    if (src.empty()) {
        src = config_.work + "/disk-empty";
        mkdir(src.c_str(), 0755);
    }
    std::string size = std::to_string(config_.disk_mb);
    if (config_.disk_fill >= 0) {
        // The old bytes stay in the blocks the file system does not write:
        // formatted in place, nothing discarded. A test's trace reaches no
        // further than the first 256 MiB; a larger disk's rest is a hole.
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", config_.disk_fill & 0xff);
        // With disk_mb 64 all 64 MiB are filled; with 1024 the first 256 are, and truncate extends
        // the file to 1024.
        const std::string filled = std::to_string(std::min(config_.disk_mb, 256));
        if (!run_shell("head -c " + filled + "M /dev/zero | tr '\\000' '" + octal + "' >'" + img +
                           "' && truncate -s " + size + "M '" + img + "'",
                       log, why))
            return false;
    }
    if (config_.disk_fs == "ext4")
        return run_shell("mkfs.ext4 -q -F -E nodiscard -d '" + src + "' '" + img + "' " + size + "M", log, why);
    // With a fill the image already exists and is formatted as it is. Otherwise -C creates it, its
    // size in 1024-byte blocks: 64 MiB gives 65536. The ls test skips mcopy for an empty folder,
    // where the shell would pass the unmatched * on literally and the copy would fail.
    if (config_.disk_fs == "vfat")
        return run_shell("mkfs.vfat " + config_.vfat_options +
                             (config_.disk_fill >= 0 ? " '" + img + "'"
                                                     : " -C '" + img + "' " + std::to_string(config_.disk_mb * 1024)) +
                             " && if [ -n \"$(ls -A '" + src + "')\" ]; then mcopy -s -m -i '" + img +
                             "' '" + src + "'/* ::; fi",
                         log, why);
    if (why)
        *why = "no disk file system " + config_.disk_fs;
    return false;
}

bool QemuGuest::start(std::string *why)
{
    // Unlike make_disk(), the failure paths here write to why untested, so it must not be null.
    std::string dir = guest_dir();
    if (dir.empty()) {
        *why = "QRV_VM_GUEST_DIR is not set";
        return false;
    }
    const std::string &w = config_.work;
    if (!config_.disk_fs.empty() && !make_disk(why))
        return false;
    // Socket files left in the same folder by an earlier run go first, so a path that appears from
    // here on belongs to this QEMU.
    for (const char *s : {"/console.sock", "/qmp.sock", "/usb.sock", "/uart.sock"})
        unlink((w + s).c_str());

    // wait=off lets the guest boot before anyone connects. With panic=1 a kernel panic reboots
    // after a second, and -no-reboot turns that into QEMU's end, as it does for power_off().
    std::vector<std::string> args = {
        "qemu-system-mipsel", "-M", "malta", "-cpu", "24Kf", "-m", "256",
        "-nographic", "-no-reboot", "-monitor", "none", "-nic", "none",
        "-kernel", dir + "/vmlinux", "-initrd", dir + "/initramfs.gz",
        "-append", "console=ttyS0 rdinit=/init panic=1 " + config_.cmdline,
        "-chardev", "socket,id=con,path=" + w + "/console.sock,server=on,wait=off",
        "-serial", "chardev:con",
        "-qmp", "unix:" + w + "/qmp.sock,server=on,wait=off"};
    if (config_.uart_module) {
        // The order of the -serial options numbers the ports: the console came first as ttyS0, so
        // this one becomes ttyS1.
        args.insert(args.end(), {"-chardev", "socket,id=uart,path=" + w + "/uart.sock,server=on,wait=off",
                                 "-serial", "chardev:uart"});
    }
    if (!config_.disk_fs.empty()) {
        // A slot of its own, 0x14, which Malta routes to interrupt line 11:
        // sharing line 10 with the USB controller, the adapter's port
        // stopped delivering data in 5 of 18 boots with the logs on vfat.
        args.insert(args.end(), {"-drive", "file=" + disk_image() +
                                               ",format=raw,if=none,id=logs,cache=" + config_.disk_cache,
                                 "-device", "virtio-blk-pci,drive=logs,addr=0x14"});
    }
    if (config_.usb_module) {
        // The ids usbc, mdm and M are used again by usb_unplug(), usb_replug() and usb_plug();
        // change them together.
        args.insert(args.end(), {"-device", "qemu-xhci,id=usbc",
                                 "-chardev", "socket,id=M,path=" + w + "/usb.sock,server=on,wait=off",
                                 "-device", "usb-serial,chardev=M,id=mdm,bus=usbc.0,serial=" + std::string(kUsbSerial)});
    }
    if (!config_.trace.empty()) {
        for (const auto &t : config_.trace)
            args.insert(args.end(), {"-trace", t});
        args.insert(args.end(), {"-D", trace_log(), "-msg", "timestamp=on"});
    }
    args.insert(args.end(), config_.extra.begin(), config_.extra.end());

    std::string out = w + "/qemu.log";
    // The parent-death signal set in the child fires when the thread that forked ends, not just
    // the process, so start() must be called from a thread that outlives the guest.
    pid_ = fork();
    if (pid_ < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        setpgid(0, 0);
        // QEMU goes with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. The parent
        // notices a failed exec only by the sockets not coming up.
        _exit(127);
    }
    // Parent and child both set the group, since either may run first; kill_now() relies on it.
    // The call that comes second may fail without harm.
    setpgid(pid_, pid_);

    // From here on a failed start leaves QEMU running and the descriptors open; the destructor
    // cleans them up.
    console_fd_ = connect_unix(w + "/console.sock", 60);
    qmp_fd_ = connect_unix(w + "/qmp.sock", 60);
    if (console_fd_ < 0 || qmp_fd_ < 0) {
        *why = "QEMU's console or QMP socket did not come up; see " + out;
        return false;
    }
    // The thread reads console_fd_ without the lock, so it starts only once the descriptor is set.
    reader_ = std::thread([this] { read_console(); });
    std::string greeting;
    // QMP sends a greeting first and takes no other command until qmp_capabilities has been
    // answered.
    if (!qmp_read_line(&greeting, 30000) || qmp("{\"execute\":\"qmp_capabilities\"}").find("return") ==
                                                 std::string::npos) {
        *why = "no QMP greeting";
        return false;
    }
    return true;
}

void QemuGuest::read_console()
{
    std::ofstream log(config_.work + "/console.log", std::ios::binary);
    char buf[4096];
    for (;;) {
        ssize_t n = read(console_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The file is written and flushed outside the lock, so waiters are not held up by the disk
        // and console.log is current if the test dies.
        log.write(buf, n);
        log.flush();
        std::lock_guard<std::mutex> g(lock_);
        console_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
    }
    std::lock_guard<std::mutex> g(lock_);
    // Set under the lock and announced, so that wait_console() gives up at once when QEMU ends
    // instead of sleeping until its deadline.
    console_closed_ = true;
    grew_.notify_all();
}

size_t QemuGuest::wait_console(const std::string &text, int timeout_s, size_t from)
{
    std::unique_lock<std::mutex> g(lock_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        // The search restarts at from each time, so text split over two reads is still found. A
        // five-character text found at 100 returns 105.
        size_t at = console_.find(text, from);
        if (at != std::string::npos)
            return at + text.size();
        // A timeout is followed by one more search, since text may have arrived just as the wait
        // ran out.
        if (console_closed_ || grew_.wait_until(g, until) == std::cv_status::timeout) {
            at = console_.find(text, from);
            return at == std::string::npos ? at : at + text.size();
        }
    }
}

std::string QemuGuest::console() const
{
    std::lock_guard<std::mutex> g(lock_);
    return console_;
}

size_t QemuGuest::console_size() const
{
    std::lock_guard<std::mutex> g(lock_);
    return console_.size();
}

int QemuGuest::sh(const std::string &cmd, std::string *output, int timeout_s)
{
    // The marker as the shell prints it differs from the command line the
    // console echoes: "@@N"":$?@@" is echoed as typed, printed as @@N:0@@.
    std::string tag = "@@" + std::to_string(++sh_count_);
    // Taken before the command is sent, so that quick output is not missed.
    size_t from = console_size();
    // For the third call the line ends in echo "@@3"":$?@@", whose echo does not contain @@3:
    // while the printed @@3:0@@ does. cmd must leave the shell able to read the "; echo" after it,
    // so it cannot end in & or a comment.
    if (!write_all(console_fd_, cmd + "; echo \"" + tag + "\"\":$?@@\"\n"))
        return -1;
    size_t end = wait_console(tag + ":", timeout_s, from);
    if (end == std::string::npos)
        return -1;
    // The status follows the tag; wait for the marker's end too.
    if (wait_console("@@", 10, end) == std::string::npos)
        return -1;
    std::string all = console();
    if (output) {
        // What follows the last echo of the command line (the console
        // may echo it twice: as typed, and after the prompt), up to the
        // marker.
        size_t mark = end - tag.size() - 1;
        // If @@3: is printed at offset 100, end is 104 and mark is 100 again. Searching backwards
        // from there finds the last echo; the output runs from the line after it up to mark. An
        // echo missing or older than from gives an empty output.
        size_t echoed = all.rfind(tag + "\"\"", mark);
        size_t start = echoed == std::string::npos || echoed < from ? std::string::npos
                                                                     : all.find('\n', echoed);
        *output = start != std::string::npos && start < mark ? all.substr(start + 1, mark - start - 1) : "";
    }
    // atoi stops at the marker's closing @@, so "0@@" reads as 0.
    return atoi(all.c_str() + end);
}

bool QemuGuest::qmp_read_line(std::string *line, int timeout_ms)
{
    int64_t until = now_ms() + timeout_ms;
    for (;;) {
        // One read can bring several lines or part of one. The rest stays in qmp_buf_ for the next
        // call, and a buffered line is returned before the timeout is looked at.
        size_t nl = qmp_buf_.find('\n');
        if (nl != std::string::npos) {
            *line = qmp_buf_.substr(0, nl);
            qmp_buf_.erase(0, nl + 1);
            return true;
        }
        int left = static_cast<int>(until - now_ms());
        if (left <= 0)
            return false;
        pollfd p{qmp_fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(qmp_fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        qmp_buf_.append(buf, static_cast<size_t>(n));
    }
}

std::string QemuGuest::qmp(const std::string &json, int timeout_s)
{
    if (!write_all(qmp_fd_, json + "\n"))
        return "";
    std::string line;
    // Events may come ahead of the reply; they are kept for qmp_event(). The timeout applies to
    // each line, so every event starts it anew.
    while (qmp_read_line(&line, timeout_s * 1000)) {
        if (line.find("\"event\"") != std::string::npos) {
            qmp_events_.push_back(line);
            continue;
        }
        return line;
    }
    return "";
}

bool QemuGuest::qmp_event(const std::string &name, int timeout_s)
{
    std::string quoted = "\"" + name + "\"";
    // Events that arrived during an earlier command count first. Each is used up by one call, so
    // two deletions need two calls.
    for (auto it = qmp_events_.begin(); it != qmp_events_.end(); ++it) {
        if (it->find(quoted) != std::string::npos) {
            qmp_events_.erase(it);
            return true;
        }
    }
    int64_t until = now_ms() + timeout_s * 1000;
    std::string line;
    // At least 1 ms is passed even when the time is up, so lines already buffered are still
    // examined.
    while (qmp_read_line(&line, static_cast<int>(std::max<int64_t>(1, until - now_ms())))) {
        if (line.find(quoted) != std::string::npos)
            return true;
        if (line.find("\"event\"") != std::string::npos)
            qmp_events_.push_back(line);
    }
    return false;
}

bool QemuGuest::usb_unplug(const std::string &id)
{
    // The reply only says the request was accepted; the id is free again once DEVICE_DELETED
    // comes. That event may precede the reply, in which case qmp() has stored it.
    std::string r = qmp("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"" + id + "\"}}");
    return r.find("\"return\"") != std::string::npos && qmp_event("DEVICE_DELETED");
}

bool QemuGuest::usb_replug()
{
    return usb_plug("mdm", "M", kUsbSerial);
}

bool QemuGuest::usb_plug(const std::string &id, const std::string &chardev, const std::string &serial)
{
    // The values go into the JSON unescaped, so they must hold no quotes or backslashes. The bus
    // exists only if the guest was started with usb_module.
    std::string r = qmp(
        "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"chardev\":\"" + chardev +
        "\",\"id\":\"" + id + "\",\"bus\":\"usbc.0\",\"serial\":\"" + serial + "\"}}");
    return r.find("\"return\"") != std::string::npos;
}

bool QemuGuest::chardev_add_socket(const std::string &id, const std::string &path)
{
    std::string r = qmp(
        "{\"execute\":\"chardev-add\",\"arguments\":{\"id\":\"" + id +
        "\",\"backend\":{\"type\":\"socket\",\"data\":{\"addr\":{\"type\":\"unix\",\"data\":{\"path\":\"" +
        path + "\"}},\"server\":true,\"wait\":false}}}}");
    return r.find("\"return\"") != std::string::npos;
}

void QemuGuest::reap(int timeout_ms)
{
    int64_t until = now_ms() + timeout_ms;
    while (pid_ > 0) {
        int status;
        // waitpid has no timeout of its own, hence the polling. ECHILD means the child was already
        // reaped. Setting pid_ to -1 is what running(), power_off() and fetch() go by; after a
        // timeout it keeps its value.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            pid_ = -1;
            return;
        }
        if (now_ms() > until)
            return;
        usleep(50000);
    }
}

bool QemuGuest::power_off(int timeout_s)
{
    if (pid_ <= 0)
        return false;
    // Sent without sh(), as the shell may be gone before it could print a marker. It must be at
    // its prompt to take the line.
    write_all(console_fd_, "reboot\n");
    reap(timeout_s * 1000);
    // True however QEMU ended in that time, so a caller wanting an orderly shutdown must look for
    // it on the console.
    return pid_ <= 0;
}

void QemuGuest::kill_now()
{
    // This guard is vital: with pid_ at -1, kill(pid_) would signal every process the user may
    // signal.
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(30000);
}

bool QemuGuest::fetch(const std::string &path, const std::string &host_dir, std::string *why)
{
    // A running guest may hold unwritten data and change the image while the tools read it.
    if (pid_ > 0) {
        if (why)
            *why = "QEMU still runs";
        return false;
    }
    // The result is ignored because the folder may exist already; a real failure shows when the
    // tool copies.
    mkdir(host_dir.c_str(), 0755);
    std::string log = config_.work + "/disk.log";
    // rdump recreates the folder itself, so /modemtrace lands in host_dir/modemtrace. Inside the
    // debugfs request the paths are unquoted and must hold no blanks.
    if (config_.disk_fs == "ext4")
        return run_shell("debugfs -R \"rdump " + path + " " + host_dir + "\" '" + disk_image() + "'", log, why);
    if (config_.disk_fs == "vfat")
        return run_shell("mcopy -s -n -i '" + disk_image() + "' ::" + path + " '" + host_dir + "/'", log, why);
    if (why)
        *why = "no log disk";
    return false;
}

}  // namespace qrv_vm
