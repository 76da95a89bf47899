/*
 * Checks the soak's log folder after a run against the trace itself, which is generated again
 * frame by frame rather than kept as a copy. A StreamCursor holds the place in that endless
 * stream, and LogFolder holds a ledger of the logs earlier runs left plus the entries it planted
 * itself. check_run joins the two: it lists the folder, sets it against the ledger and the names
 * the run reported, compares the new logs with the stream, then renews the ledger and verifies
 * what is left. Runs must be checked in order with one cursor, because each check starts from the
 * ledger and stream position the last one left. Problems are collected as texts, so one check can
 * report several.
 */
#include "soak_check.h"

#include "qrv_config.h"
#include "record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soak {

// ---------------------------------------------------------------- stream

StreamCursor::StreamCursor() : frame_(modem_sim::kMaxGenFrame) {}

// Overwrites the frame in hand, so callers do it once off_ has reached len_. offset_, the place in
// the whole stream, stays as it is: a new frame moves no byte past the cursor.
void StreamCursor::refill()
{
    len_ = gen_.next_frame(frame_.data());
    off_ = 0;
}

// The stream exists only as generated frames, so skipping still generates each frame on the way. A
// skip that ends on a frame's last byte leaves off_ equal to len_, and the next frame is made when
// a byte of it is needed.
void StreamCursor::skip(uint64_t n)
{
    while (n > 0) {
        if (off_ == len_)
            refill();
        size_t k = (size_t)std::min<uint64_t>(n, len_ - off_);
        off_ += k;
        offset_ += k;
        n -= k;
    }
}

// Returns n when all bytes match, else the index in data of the first that differs. After a
// mismatch the cursor stands at the start of the differing piece, not at the bad byte, so callers
// must work out the position from the returned index.
size_t StreamCursor::compare(const uint8_t *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (off_ == len_)
            refill();
        size_t k = std::min(n - done, len_ - off_);
        // One memcmp settles the usual case of equal bytes; the slow search for the exact byte
        // runs for a differing piece alone.
        if (memcmp(data + done, frame_.data() + off_, k) != 0) {
            for (size_t i = 0; i < k; i++)
                if (data[done + i] != frame_[off_ + i])
                    return done + i;
        }
        off_ += k;
        offset_ += k;
        done += k;
    }
    return n;
}

// ---------------------------------------------------------------- folder

namespace {

// A name that is nothing but the suffix is refused too, as the length must exceed it.
bool is_log_name(const std::string &n)
{
    const size_t slen = strlen(QRV_LOG_SUFFIX);
    return n[0] != '.' && n.size() > slen && n.compare(n.size() - slen, slen, QRV_LOG_SUFFIX) == 0;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whole nanoseconds in one integer, so that a rewrite within the same second still shows as a
// change.
int64_t mtime_ns(const struct stat &st)
{
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads a file through fn(data, n) in pieces; false when it cannot be read.
template <typename Fn>
bool read_pieces(const std::string &path, Fn fn)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        // fn returning false ends the reading early, and that is no read error: the result stays
        // true. A caller that stops because of what it saw must keep that finding itself.
        if (!fn(buf.data(), (size_t)n))
            break;
    }
    close(fd);
    return ok;
}

} // namespace

// dir is the folder under test; outside is a second folder for the link's target, where a deletion
// or write that followed the link would show.
LogFolder::LogFolder(std::string dir, std::string outside)
    : dir_(std::move(dir)), outside_(std::move(outside))
{
}

// Plants entries that the tool must leave alone and remembers each one's type, inode and content
// for check_foreign. Several are bait: they end like a log and sort first, so a deletion of the
// oldest that went by name alone would take them.
void LogFolder::populate(const std::string &rule)
{
    auto file = [&](const std::string &path, const std::string &bytes) {
        write_all(path, bytes);
        foreign_.push_back({path, S_IFREG, 0, bytes});
    };
    auto link = [&](const std::string &path, const std::string &target) {
        if (symlink(target.c_str(), path.c_str()) != 0)
            perror(path.c_str());
        foreign_.push_back({path, S_IFLNK, 0, target});
    };
    file(dir_ + "/" QRV_RULE_FILE, rule);
    file(dir_ + "/notes.txt", "not a log of the tool\n");
    // Hidden: never one of the tool's log files, though its name ends so.
    file(dir_ + "/.hidden.log", "a hidden log\n");
    // Names that sort before every timestamp, as the oldest logs would.
    mkdir((dir_ + "/0000_folder.log").c_str(), 0755);
    foreign_.push_back({dir_ + "/0000_folder.log", S_IFDIR, 0, ""});
    file(dir_ + "/0000_folder.log/inside.log", "in a folder\n");
    file(outside_ + "/target.log", "the target of a link\n");
    link(dir_ + "/0000_link.log", outside_ + "/target.log");
    link(dir_ + "/0001_dangling.log", "nowhere.log");
    // Inodes are read once everything exists. lstat looks at a link itself, so the dangling one
    // gets an inode as well.
    for (auto &f : foreign_) {
        struct stat st;
        if (lstat(f.name.c_str(), &st) == 0)
            f.ino = st.st_ino;
    }
}

// The inode catches an entry that was deleted and made again with the same content. For a folder
// just type and inode are compared; the file inside it has an entry of its own.
void LogFolder::check_foreign(std::vector<std::string> &failures) const
{
    for (const auto &f : foreign_) {
        struct stat st;
        if (lstat(f.name.c_str(), &st) != 0) {
            failures.push_back("the foreign entry " + f.name + " is gone");
            continue;
        }
        bool same = (st.st_mode & S_IFMT) == f.type && st.st_ino == f.ino;
        if (same && f.type == S_IFREG)
            same = read_all(f.name) == f.content;
        if (same && f.type == S_IFLNK) {
            char target[4096];
            ssize_t n = readlink(f.name.c_str(), target, sizeof target);
            // readlink writes no terminating zero, so the string is built from the length it
            // returns.
            same = n >= 0 && std::string(target, (size_t)n) == f.content;
        }
        if (!same)
            failures.push_back("the foreign entry " + f.name + " was changed");
    }
}

// Reads the record beside one log into the events the soak compares with what the run did. log
// must end in the log suffix, which is cut off to form the record's name. A record that cannot be
// opened is no failure here: present stays false and the caller decides.
RecordTold read_record(const std::string &dir, const std::string &log)
{
    RecordTold t;
    const std::string name = log.substr(0, log.size() - strlen(QRV_LOG_SUFFIX)) + QRV_EVENTS_SUFFIX;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in)
        return t;
    t.present = true;
    std::stringstream text;
    text << in.rdbuf();
    harness::Record r = harness::parse_record(text.str());
    for (const auto &b : r.bad)
        t.failures.push_back(name + " has a line that is not whole: " + b);
    if (!r.torn.empty())
        t.failures.push_back(name + " ends in a line that is not whole: " + r.torn);
    // What a flush put on storage grows, and never past the log's length.
    struct stat st;
    // A log that is gone counts as 0 bytes, so any durable line in its record is then reported.
    const uint64_t size = stat((dir + "/" + log).c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    uint64_t durable = 0;
    for (const auto &l : r.lines) {
        if (l.is("durable")) {
            const uint64_t n = std::stoull(l.value("offset"));
            // Offsets must rise strictly from 0: 4096 then 8192 passes in a log of 8192 bytes,
            // while a second 4096, or 9000, is reported.
            if (n <= durable || n > size)
                t.failures.push_back(name + " tells durable offset=" + std::to_string(n) +
                                     " after " + std::to_string(durable) + ", of a log of " +
                                     std::to_string(size) + " bytes");
            durable = n;
        }
        // Both event names are nine characters long, so the cut keeps the name and drops the
        // details after it.
        if (l.is("port-lost") || l.is("port-back"))
            t.told.push_back(l.event.substr(0, 9) + " at " + std::to_string(l.offset));
        else if (l.is("deleted") && l.value("cause") != "count")
            t.told.push_back(l.event);
        else if (l.is("events-lost"))
            t.failures.push_back(name + " lost lines: " + l.event);
        // mark and durable lines are passed over, so that last names the latest event of another
        // kind, such as the run's end.
        if (!l.is("mark") && !l.is("durable")) {
            t.last = l.event;
            t.last_offset = l.offset;
        }
    }
    return t;
}

// Returns the tool's logs sorted by name, which the callers take as oldest first. Planted entries
// and the ballast are passed over, records are set aside, and anything else is a failure.
std::vector<LogFolder::LogFile> LogFolder::list_logs(std::vector<std::string> &failures) const
{
    std::vector<LogFile> logs;
    std::vector<std::string> records;
    DIR *d = opendir(dir_.c_str());
    if (d == nullptr) {
        failures.push_back(dir_ + ": " + strerror(errno));
        return logs;
    }
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string path = dir_ + "/" + n;
        bool foreign = false;
        for (const auto &f : foreign_)
            foreign |= f.name == path;
        if (foreign || (ballast_ && n == kBallast))
            continue;
        struct stat st;
        const std::string record = ".events";
        if (n.size() > record.size() &&
            n.compare(n.size() - record.size(), record.size(), record) == 0) {
            records.push_back(n);
            continue;
        }
        // lstat keeps a link to a regular file from passing as a log.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_log_name(n)) {
            LogFile f;
            f.name = n;
            f.size = (uint64_t)st.st_size;
            f.ino = st.st_ino;
            f.mtime_ns = mtime_ns(st);
            logs.push_back(f);
        } else {
            failures.push_back("an entry that is neither a log file nor the soak's: " + n);
        }
    }
    closedir(d);
    // A log's record is named after a log (the log itself may be gone: a
    // fault deletes the current log under the tool, not its record).
    for (const auto &r : records)
        if (!is_log_name(r.substr(0, r.size() - 7) + ".log"))
            failures.push_back("a record named after no log: " + r);
    std::sort(logs.begin(), logs.end(),
              [](const LogFile &a, const LogFile &b) { return a.name < b.name; });
    return logs;
}

// Logs that appeared since the ledger was last renewed, in name order. Listing failures are
// dropped here, as check_run lists the folder again and reports them.
std::vector<std::string> LogFolder::unknown_logs() const
{
    std::vector<std::string> ignored, names;
    for (const auto &f : list_logs(ignored)) {
        bool known = false;
        for (const auto &l : ledger_)
            known |= l.name == f.name;
        if (!known)
            names.push_back(f.name);
    }
    return names;
}

std::vector<std::string> LogFolder::log_names() const
{
    std::vector<std::string> ignored, names;
    for (const auto &f : list_logs(ignored))
        names.push_back(f.name);
    return names;
}

// Sums all ledger entries but the newest. Writing the bound as i + 1 keeps an empty ledger from
// wrapping below zero.
uint64_t LogFolder::older_log_bytes() const
{
    uint64_t n = 0;
    for (size_t i = 0; i + 1 < ledger_.size(); i++)
        n += ledger_[i].size;
    return n;
}

// Deletes the oldest logs on the soak's own behalf until keep are left. File and ledger entry go
// together, otherwise the next check_run would count them as deleted by the tool.
size_t LogFolder::prune(size_t keep)
{
    size_t gone = 0;
    while (ledger_.size() > keep) {
        unlink((dir_ + "/" + ledger_.front().name).c_str());
        ledger_.erase(ledger_.begin());
        gone++;
    }
    return gone;
}

// created holds the names the run said it made, in that order, and deletions the least number of
// logs its renewals had to remove. The capture must have ended, since the folder is listed once
// and compared later. The cursor must stand where the run's stream begins and is left where it
// ends.
CheckResult LogFolder::check_run(const RunTraffic &t, const std::vector<std::string> &created,
                                 uint64_t deletions, StreamCursor &cursor)
{
    CheckResult r;
    check_foreign(r.failures);
    std::vector<LogFile> now = list_logs(r.failures);
    auto present = [&](const std::string &name) {
        for (const auto &f : now)
            if (f.name == name)
                return true;
        return false;
    };

    // A run's last log is never deleted, but goes at its end when it holds
    // no byte (nothing captured, or nothing after a renewal on demand): that
    // file is no deletion, and the byte count below finds it should it have
    // held any.
    const uint64_t captured = t.sent - std::min(t.unread, t.sent);
    std::vector<std::string> made = created;
    if (!made.empty() && !present(made.back()))
        made.pop_back();

    // Earlier files: the oldest may be gone, the rest must be as they were.
    size_t kept_from = ledger_.size();
    for (size_t i = 0; i < ledger_.size(); i++)
        if (present(ledger_[i].name)) {
            kept_from = i;
            break;
        }
    for (size_t i = kept_from; i < ledger_.size(); i++) {
        const LogFile &old = ledger_[i];
        if (!present(old.name)) {
            r.failures.push_back("the log file " + old.name + " was deleted, but the older " +
                                 ledger_[kept_from].name + " was kept");
            continue;
        }
        for (const auto &f : now)
            if (f.name == old.name &&
                (f.ino != old.ino || f.size != old.size || f.mtime_ns != old.mtime_ns))
                r.failures.push_back("the earlier log file " + old.name + " was changed");
    }
    r.deleted = kept_from;

    // The run's files: those the ledger does not know.
    std::vector<LogFile> fresh;
    for (const auto &f : now) {
        bool known = false;
        for (const auto &l : ledger_)
            known |= l.name == f.name;
        if (known)
            continue;
        // Deletion goes by name order, so a new log that sorts before an older one would be taken
        // too early.
        if (!ledger_.empty() && f.name < ledger_.back().name)
            r.failures.push_back("the new log file " + f.name + " sorts before the earlier " +
                                 ledger_.back().name);
        fresh.push_back(f);
        r.new_bytes += f.size;
    }
    r.new_files = fresh.size();

    // The files it created: the first may be gone, the rest are those left.
    size_t own_gone = 0;
    // Counts missing files from the front alone. One missing in the middle stays in left and shows
    // as a mismatch with the folder.
    while (own_gone < made.size() && !present(made[own_gone]))
        own_gone++;
    std::vector<std::string> left(made.begin() + (std::ptrdiff_t)own_gone, made.end());
    std::vector<std::string> fresh_names;
    for (const auto &f : fresh)
        fresh_names.push_back(f.name);
    // The order counts as well: the folder's names are sorted, so the run must have created its
    // files in name order.
    if (left != fresh_names) {
        std::string said, found;
        for (const auto &n : left)
            said += " " + n;
        for (const auto &n : fresh_names)
            found += " " + n;
        r.failures.push_back("the run said it created, and did not delete," + said +
                             "; the folder holds" + found);
    }
    // Its own files go only once no earlier one is left.
    if (own_gone > 0 && kept_from < ledger_.size())
        r.failures.push_back("the run's log file " + made[0] + " was deleted, but the older " +
                             ledger_[kept_from].name + " was kept");
    // A lower bound, as more logs may go than the limits require, for instance to make room on a
    // full disk. Earlier and own files count together: 2 and 1 satisfy 3.
    if (kept_from + own_gone < deletions)
        r.failures.push_back("the run's renewals had to delete " + std::to_string(deletions) +
                             " log files, " + std::to_string(kept_from + own_gone) + " went");
    const bool head_may_be_gone = own_gone > 0;
    // Start position and first sequence number are taken now, because the comparison moves the
    // cursor.
    const uint64_t run_start = cursor.offset();
    const uint32_t run_first_seq = cursor.next_whole_seq();
    const uint64_t run_end = run_start + t.generated;
    bool verified = false;
    if (t.unread > 0)
        r.failures.push_back(std::to_string(t.unread) +
                             " bytes of trace were still in the port when the run ended");

    // Where the run's files begin in its stream: at its start, or where the
    // first whole frame left says, when its first files were deleted.
    uint64_t begin = run_start;
    // No file at all is right only when nothing was captured; the comparison then expects 0 bytes
    // and still passes.
    bool placed = !fresh.empty() || captured == 0;
    if (placed && head_may_be_gone && !fresh.empty()) {
        placed = locate(fresh.front(), cursor, run_end, begin);
        if (!placed)
            r.failures.push_back("the run's oldest log file left, " + fresh.front().name +
                                 ", begins with no frame the run sent");
    }
    if (!placed && fresh.empty())
        r.failures.push_back("the run left no log file");
    // Dropped frames leave gaps that a byte comparison cannot step over, so such a run goes
    // straight to the count of lost frames.
    if (placed && t.dropped_frames == 0) {
        // What the files left must hold: with 300,000 bytes captured and the first 100,000 in
        // deleted files, 200,000. The min keeps the unsigned result from wrapping.
        const uint64_t expect = run_start + captured - std::min(begin, run_start + captured);
        // Byte for byte, file by file, from there.
        cursor.skip(begin - run_start);
        verified = true;
        for (auto &f : fresh) {
            // Place, cut-off frame at the front and first whole frame are noted before the
            // comparison moves on; verify_folder needs them in later checks too.
            f.start = cursor.offset();
            f.head = cursor.to_frame_start();
            f.first_seq = cursor.next_whole_seq();
            uint64_t at = 0;
            bool same = true;
            bool readable = read_pieces(dir_ + "/" + f.name, [&](const uint8_t *p, size_t n) {
                if (cursor.offset() + n > run_end) {
                    same = false;
                    r.first_bad_offset = run_end;
                    r.failures.push_back("the log file " + f.name +
                                         " holds more than the run sent");
                    return false;
                }
                size_t k = cursor.compare(p, n);
                if (k < n) {
                    same = false;
                    // Built from the file's start, the pieces already compared and the index,
                    // since the cursor stays at the start of the differing piece. With start
                    // 50,000, at 1,048,576 and k 10 this is 1,098,586.
                    r.first_bad_offset = f.start + at + k;
                    r.failures.push_back("the log file " + f.name +
                                         " differs from the trace at its byte " +
                                         std::to_string(at + k));
                }
                at += n;
                return same;
            });
            if (!readable)
                r.failures.push_back("the log file " + f.name + " cannot be read");
            if (!same || !readable) {
                verified = false;
                break;
            }
            f.verified = true;
        }
        // Matching files may still stop short, which the comparison cannot see. The total tells,
        // and short_tail marks that the end is what is missing.
        if (verified && r.new_bytes != expect) {
            verified = false;
            r.first_bad_offset = begin + std::min(r.new_bytes, expect);
            r.short_tail = r.new_bytes < expect;
            r.failures.push_back("the run's log files hold " + std::to_string(r.new_bytes) +
                                 " bytes from its stream byte " +
                                 std::to_string(begin - run_start) + ", the capture read " +
                                 std::to_string(expect) +
                                 (r.short_tail ? ": the end of what it read is missing" : ""));
        }
    }
    // The rest of the run's stream: unread, dropped or not compared.
    if (cursor.offset() > run_end) {
        r.failures.push_back("the logs hold more than the run sent");
    } else {
        // However the comparison went, the cursor ends at the run's end; otherwise one bad run
        // would make every later one differ.
        cursor.skip(run_end - cursor.offset());
    }
    if (!verified)
        r.frames_lost =
            frames_lost_in(fresh, run_first_seq, cursor.next_whole_seq(), head_may_be_gone);
    if (t.dropped_frames > 0)
        r.failures.push_back("the module dropped " + std::to_string(t.dropped_frames) +
                             " frames: the capture did not read in time");

    // The ledger as the folder is now.
    ledger_.erase(ledger_.begin(), ledger_.begin() + (std::ptrdiff_t)kept_from);
    for (auto &f : fresh) {
        // One bad file leaves the whole run's files unverified, as a check of the folder as one
        // stream could not start among them.
        if (!verified)
            f.verified = false;
        ledger_.push_back(f);
    }
    std::sort(ledger_.begin(), ledger_.end(),
              [](const LogFile &a, const LogFile &b) { return a.name < b.name; });
    verify_folder(cursor.next_whole_seq(), r);
    return r;
}

// Finds where a log file begins in the stream from the cursor up to end:
// the first whole frame in it names its place. Leaves the cursor as it is.
bool LogFolder::locate(const LogFile &f, const StreamCursor &cursor, uint64_t end,
                       uint64_t &begin) const
{
    std::vector<uint8_t> head;
    // Stops once four of the largest frames are in hand, enough to get past a frame cut off at the
    // front; a shorter file is read whole.
    read_pieces(dir_ + "/" + f.name, [&](const uint8_t *p, size_t n) {
        head.insert(head.end(), p, p + n);
        return head.size() < 4 * modem_sim::kMaxGenFrame;
    });
    for (size_t at = 0; at + modem_sim::kFrameOverhead <= head.size(); at++) {
        const uint8_t *p = head.data() + at;
        if (memcmp(p, modem_sim::kMagic, 4) != 0)
            continue;
        // Bytes 8 and 9 hold the payload length, low byte first: 0x34 0x12 is 4660, to which the
        // frame's fixed part is added.
        size_t size = modem_sim::kFrameOverhead + (p[8] | (size_t)p[9] << 8);
        if (at + size > head.size())
            break;
        size_t body = size - modem_sim::kCrcSize;
        uint32_t crc = p[body] | (uint32_t)p[body + 1] << 8 | (uint32_t)p[body + 2] << 16 |
                       (uint32_t)p[body + 3] << 24;
        // The magic can also occur by chance inside a payload; the checksum over the rest of the
        // frame rules that out.
        if (modem_sim::crc32(p, body) != crc)
            continue;
        uint32_t seq = p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
        // The search runs on a copy, frame start by frame start, until the sequence number
        // matches.
        StreamCursor c = cursor;
        while (c.offset() < end) {
            if (c.to_frame_start() == 0 && c.next_whole_seq() == seq) {
                // The file would begin before the run did. Refusing it also keeps begin at or
                // after the cursor, which check_run subtracts from it.
                if (c.offset() < cursor.offset() + at)
                    return false;
                // The file starts at bytes before this frame: a frame at stream byte 10,000 found
                // 300 bytes into the file gives 9,700.
                begin = c.offset() - at;
                return true;
            }
            // At a frame start the distance is 0, so a step of 1 enters the frame and the next
            // step reaches the following start.
            c.skip(std::max<uint64_t>(1, c.to_frame_start()));
        }
        return false;
    }
    return false;
}

// The files left, after the last one whose bytes could not be checked, as
// one stream of frames.
void LogFolder::verify_folder(uint32_t expect_frames, CheckResult &r) const
{
    size_t from = 0;
    for (size_t i = 0; i < ledger_.size(); i++) {
        r.folder_bytes += ledger_[i].size;
        // Ends up just after the last unverified file, since a stream cannot be followed across
        // bytes that were not confirmed.
        if (!ledger_[i].verified)
            from = i + 1;
    }
    r.folder_files = ledger_.size();
    if (from >= ledger_.size())
        return;
    for (size_t i = from + 1; i < ledger_.size(); i++)
        if (ledger_[i].start != ledger_[i - 1].start + ledger_[i - 1].size)
            r.failures.push_back("the log files " + ledger_[i - 1].name + " and " +
                                 ledger_[i].name + " do not join");

    modem_sim::VerifyOptions opt;
    opt.first_seq = ledger_[from].first_seq;
    opt.expect_frames = expect_frames;
    modem_sim::Verifier v(opt);
    for (size_t i = from; i < ledger_.size(); i++) {
        // The first file may open with the tail of a frame whose start is in a file no longer
        // there, so that tail is left out. Later files are fed whole, which lets a frame split
        // between two files join up.
        uint64_t skip = i == from ? ledger_[i].head : 0;
        read_pieces(dir_ + "/" + ledger_[i].name, [&](const uint8_t *p, size_t n) {
            size_t k = (size_t)std::min<uint64_t>(skip, n);
            skip -= k;
            v.feed(p + k, n - k);
            return true;
        });
    }
    modem_sim::VerifyResult res = v.finish();
    r.folder_frames = res.frames_ok;
    if (!res.ok())
        r.failures.push_back("the log files left are not one stream: " + res.summary());
}

// For a run whose logs could not be compared byte for byte: the frames of
// its stream [first_seq, end_seq) that are not whole in its files.
uint64_t LogFolder::frames_lost_in(const std::vector<LogFile> &files, uint32_t first_seq,
                                   uint32_t end_seq, bool head_may_be_gone) const
{
    modem_sim::VerifyOptions opt;
    opt.first_seq = first_seq;
    opt.expect_frames = end_seq;
    modem_sim::Verifier v(opt);
    for (const auto &f : files)
        read_pieces(dir_ + "/" + f.name, [&](const uint8_t *p, size_t n) {
            v.feed(p, n);
            return true;
        });
    modem_sim::VerifyResult res = v.finish();
    uint64_t lost = res.lost;
    // Frames in the run's own deleted files are not lost.
    if (head_may_be_gone && res.have_frames && res.first_seq > first_seq)
        lost -= std::min<uint64_t>(lost, res.first_seq - first_seq);
    // Without a single whole frame, deleted files could account for all of them, so 0 is reported;
    // if none were deleted, the whole range is lost.
    if (!res.have_frames)
        lost = head_may_be_gone ? 0 : end_seq - first_seq;
    return lost;
}

} // namespace soak
