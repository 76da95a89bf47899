// The module's traffic on its trace port: the send side (the trace frames,
// the module's send buffer and its pacing) and the receive side (what the
// tool sends, recorded and looked into as it arrives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"

namespace modem_sim {

// The module's send buffer: whole frames, written out in large pieces.
class Ring {
 public:
  explicit Ring(size_t cap) : data_(cap) {}
  size_t size() const { return size_; }
  size_t free() const { return data_.size() - size_; }
  bool empty() const { return size_ == 0; }
  void put(const uint8_t* p, size_t n);
  // Longest contiguous run at the front, at most max bytes.
  std::pair<const uint8_t*, size_t> front(size_t max) const;
  void consume(size_t n);
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Generates the trace, buffers it like the module does and writes it to
// the master; keeps the counters of the report.
class Sender {
 public:
  Sender(uint64_t bytes, uint64_t rate, size_t buffer)
      : gen_(bytes), ring_(buffer), frame_(kMaxGenFrame), rate_(rate) {}

  void start(int64_t t) {
    pace_from_us_ = t;
    pace_base_ = gen_.produced();
  }
  // From t on, generates at rate bytes a second (0: as fast as the port
  // takes them, never dropping), counting from what is generated so far.
  void set_rate(uint64_t rate, int64_t t) {
    rate_ = rate;
    quiet_ = false;
    start(t);
  }
  // Generates nothing until the next set_rate, as a module that has stopped
  // tracing; what is buffered still goes out.
  void quiet() { quiet_ = true; }
  // Throws away what is buffered, as a module loses it when it is reset
  // under way; it counts as generated and neither sent nor dropped.
  void discard();
  // The port takes no byte past this stream offset (the end of a phase).
  void set_limit(uint64_t limit) { limit_ = limit; }
  bool phase_sent() const { return sent_bytes_ >= limit_ || all_sent(); }

  // Fills the buffer: by elapsed time when paced (dropping whole frames
  // that do not fit), else as far as space allows (never dropping).
  void generate(int64_t t);

  // Writes until the port takes no more. Returns false if the port failed.
  bool write_some(int fd);

  // Closes the open stall interval, e.g. when the session ends with data
  // still buffered, or a phase ends.
  void stop(int64_t t) {
    if (waiting_since_ >= 0) note_gap(t);
    waiting_since_ = -1;
  }
  // The next phase: what is buffered waits for the port from now.
  void resume(int64_t t) { waiting_since_ = ring_.empty() ? -1 : t; }

  bool has_data() const { return !ring_.empty(); }
  uint64_t buffered_bytes() const { return ring_.size(); }
  bool all_sent() const { return gen_.done() && frame_len_ == 0 && ring_.empty(); }
  bool paced() const { return rate_ != 0; }
  uint64_t rate() const { return rate_; }
  // Since when the buffer has held data the port did not take; -1 if none.
  int64_t waiting_since() const { return waiting_since_; }

  uint64_t sent_bytes() const { return sent_bytes_; }
  uint64_t sent_frames() const { return sent_frames_; }
  uint64_t dropped_frames() const { return dropped_frames_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }
  uint64_t discarded_bytes() const { return discarded_bytes_; }
  uint64_t generated_frames() const {
    return gen_.frames() - (frame_len_ >= kFrameOverhead ? 1 : 0);
  }
  uint64_t generated_bytes() const { return gen_.produced() - frame_len_; }
  int64_t max_gap_us() const { return max_gap_us_; }
  int64_t last_sent_us() const { return last_sent_us_; }

 private:
  void push(size_t n, int64_t t);
  void note_gap(int64_t t) {
    if (waiting_since_ >= 0 && t - waiting_since_ > max_gap_us_) max_gap_us_ = t - waiting_since_;
  }

  FrameGen gen_;
  Ring ring_;
  std::vector<uint8_t> frame_;
  size_t frame_len_ = 0;  // generated, waiting for buffer space
  std::deque<uint64_t> frame_ends_;  // stream offsets where buffered frames end
  uint64_t rate_;
  bool quiet_ = false;
  uint64_t limit_ = UINT64_MAX;
  int64_t pace_from_us_ = 0;  // pacing counts from this time
  uint64_t pace_base_ = 0;    // and from this many bytes generated
  uint64_t queued_bytes_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t sent_frames_ = 0;
  uint64_t dropped_frames_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t discarded_bytes_ = 0;
  int64_t waiting_since_ = -1;
  int64_t max_gap_us_ = 0;
  int64_t last_sent_us_ = -1;  // when the port last took trace bytes
};

// Where the receive side writes what it sees; an empty path: not written.
struct ReceiverFiles {
  std::string record;        // every byte the tool wrote to the port
  std::string record_times;  // one line per piece: <us> <offset> <length>
  std::string heartbeats;    // one line per heartbeat frame: <us> <offset>
};

// What the tool sends on the port: the recording, and the place to look
// into the bytes (e.g. recognising its heartbeat) as they arrive.
class Receiver {
 public:
  // Opens the files; exits on a system error.
  void open(const ReceiverFiles& files);
  // Waits for these bytes after a heartbeat frame: the rule file.
  void expect_rule(std::string rule);
  // Waits for the rule file again, after the next heartbeat frame: a module
  // that was reset must be configured anew.
  void rearm_rule() {
    rule_from_ = kNoRule;
    rule_matched_ = 0;
  }

  void consume(const uint8_t* p, size_t n, int64_t t);

  // Whether the rule file has arrived whole, right after a heartbeat frame
  // (an empty one: once a frame has); always true without one to wait for.
  bool rule_arrived() const {
    return !want_rule_ || (rule_from_ != kNoRule && rule_matched_ == rule_.size());
  }

  void close();

  uint64_t bytes() const { return bytes_; }
  uint64_t heartbeats() const { return heartbeats_; }

 private:
  void match_rule(const uint8_t* p, size_t n, uint64_t at);

  static constexpr uint64_t kNoRule = UINT64_MAX;
  int record_fd_ = -1;
  FILE* times_ = nullptr;
  FILE* beats_file_ = nullptr;
  HeartbeatScanner scanner_;
  uint64_t heartbeats_ = 0;
  uint64_t bytes_ = 0;
  bool want_rule_ = false;
  std::string rule_;
  uint64_t rule_from_ = kNoRule;  // stream offset where the rule file would begin
  size_t rule_matched_ = 0;
};

}  // namespace modem_sim
