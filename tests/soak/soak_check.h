// The fault soak's check of the log folder after each run.
//
// The module's trace is one stream across all runs (frames.h). The check
// keeps a ledger of the log files it has seen, each with the stream offset
// it starts at, and after a run requires:
// - the files gone are the oldest, as many as the run's renewals had to
//   delete at least, and the files kept are unchanged;
// - the run's new files are those it said it created (but for its last,
//   which goes at its end when it holds no byte), sort after every
//   earlier one, and hold, byte for byte, the trace the run captured: all
//   of it, or its end when the run's own first files were deleted too (only
//   once no earlier file was left);
// - the files left, read in name order from the first whole frame of the
//   oldest, are one stream with no gap, duplicate or reordering that starts
//   where the deleted files end and holds every frame sent;
// - the foreign entries (a file, a folder and links whose names end in
//   ".log", a hidden log) are untouched, and nothing else appeared.
#pragma once

#include "frames.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// The module's stream, regenerated from its start to compare with the logs.
class StreamCursor {
  public:
    StreamCursor();
    // Bytes of the stream passed so far.
    uint64_t offset() const { return offset_; }
    void skip(uint64_t n);
    // Compares the next n bytes of the stream with data and moves past
    // them; returns how many matched before the first that differs.
    size_t compare(const uint8_t *data, size_t n);
    // Bytes from here to the next frame start (0 at a frame start), and the
    // seq of the frame that starts there.
    uint64_t to_frame_start() const { return len_ - off_; }
    uint32_t next_whole_seq() const { return gen_.next_seq(); }

  private:
    void refill();
    modem_sim::FrameGen gen_;
    std::vector<uint8_t> frame_;
    size_t len_ = 0; // the frame in frame_
    size_t off_ = 0; // how much of it is passed
    uint64_t offset_ = 0;
};

// What a run sent, from the module's counters.
struct RunTraffic {
    uint64_t generated = 0;      // bytes generated in the run (sent or dropped)
    uint64_t sent = 0;           // bytes the port took
    uint64_t dropped_frames = 0; // frames the send buffer had no room for
    uint64_t unread = 0;         // bytes still in the port when the run ended
};

// What a check found besides its verdict.
struct CheckResult {
    std::vector<std::string> failures;
    // Stream offset of the first byte the logs got wrong, or UINT64_MAX.
    uint64_t first_bad_offset = UINT64_MAX;
    bool short_tail = false;   // the end of what the run read is missing
    uint64_t deleted = 0;      // earlier log files gone
    uint64_t new_files = 0;    // this run's files left
    uint64_t new_bytes = 0;    // the bytes they hold
    uint64_t frames_lost = 0;  // frames of the run not in the logs
    uint64_t folder_files = 0; // log files left
    uint64_t folder_bytes = 0;
    uint64_t folder_frames = 0; // whole frames in them
    bool ok() const { return failures.empty(); }
};

// What the record beside a log (NAME.events) tells that the soak knows of
// otherwise, from the tool's lines and its own faults.
struct RecordTold {
    bool present = false;
    // In order: "port-lost at <offset>", "port-back at <offset>", and the
    // deletions to make room, "deleted name=<log> cause=disk-full|low-space".
    std::vector<std::string> told;
    std::string last;             // its last line's event but marks and durable lines
    uint64_t last_offset = 0;
    std::vector<std::string> failures; // torn lines, lines it says were lost
};

// Reads the record of the log file log in dir.
RecordTold read_record(const std::string &dir, const std::string &log);

class LogFolder {
  public:
    // dir holds the logs; foreign entries that point outside go to outside.
    LogFolder(std::string dir, std::string outside);

    // Puts the foreign entries and the rule file into the folder.
    void populate(const std::string &rule);

    // Names of log files the ledger does not know yet.
    std::vector<std::string> unknown_logs() const;

    // Names of all log files in the folder, in name order.
    std::vector<std::string> log_names() const;

    // Checks the folder after a run that the cursor stands at the start of,
    // and moves the cursor past the run's stream. created: the log files
    // the run said it created, in order.
    // deletions: how many log files the run had to delete at least.
    CheckResult check_run(const RunTraffic &t, const std::vector<std::string> &created,
                          uint64_t deletions, StreamCursor &cursor);

    // The bytes of the log files but the newest.
    uint64_t older_log_bytes() const;

    // Deletes the oldest log files until keep are left, as a user making
    // room between runs; returns how many went.
    size_t prune(size_t keep);

    // A foreign file that takes the room of the file system; present while
    // the folder is full.
    std::string ballast_path() const { return dir_ + "/" + kBallast; }
    void ballast_made(bool present) { ballast_ = present; }

    const std::string &dir() const { return dir_; }

  private:
    struct LogFile {
        std::string name;
        uint64_t size = 0;
        ino_t ino = 0;
        int64_t mtime_ns = 0;
        uint64_t start = 0;     // stream offset of its first byte
        uint64_t head = 0;      // bytes before its first whole frame
        uint32_t first_seq = 0; // seq of that frame
        bool verified = false;  // its bytes were checked against the stream
    };
    struct Foreign {
        std::string name;
        mode_t type = 0;
        ino_t ino = 0;
        std::string content; // a file's bytes, a link's target
    };
    static constexpr const char *kBallast = "ballast.fill";

    std::vector<LogFile> list_logs(std::vector<std::string> &failures) const;
    void check_foreign(std::vector<std::string> &failures) const;
    bool locate(const LogFile &f, const StreamCursor &cursor, uint64_t end, uint64_t &begin) const;
    void verify_folder(uint32_t expect_frames, CheckResult &r) const;
    uint64_t frames_lost_in(const std::vector<LogFile> &files, uint32_t first_seq, uint32_t end_seq,
                            bool head_may_be_gone) const;

    std::string dir_, outside_;
    std::vector<LogFile> ledger_; // in name order
    std::vector<Foreign> foreign_;
    bool ballast_ = false;
};

} // namespace soak
