#include "traffic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "sim_base.h"

namespace modem_sim {
namespace {

constexpr size_t kMaxWrite = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------- Ring

void Ring::put(const uint8_t* p, size_t n) {
  size_t tail = (head_ + size_) % data_.size();
  size_t first = std::min(n, data_.size() - tail);
  memcpy(&data_[tail], p, first);
  memcpy(&data_[0], p + first, n - first);
  size_ += n;
}

std::pair<const uint8_t*, size_t> Ring::front(size_t max) const {
  size_t n = std::min({size_, data_.size() - head_, max});
  return {&data_[head_], n};
}

void Ring::consume(size_t n) {
  head_ = (head_ + n) % data_.size();
  size_ -= n;
}

// ---------------------------------------------------------------- Sender

void Sender::generate(int64_t t) {
  if (quiet_) {
    // A frame made before the module went quiet still goes out.
    if (frame_len_ != 0 && ring_.free() >= frame_len_) {
      push(frame_len_, t);
      frame_len_ = 0;
    }
    return;
  }
  if (rate_ == 0) {
    for (;;) {
      if (frame_len_ == 0) frame_len_ = gen_.next_frame(frame_.data());
      if (frame_len_ == 0 || ring_.free() < frame_len_) return;
      push(frame_len_, t);
      frame_len_ = 0;
    }
  }
  // A frame generated at full speed before the pace changed goes out first,
  // as soon as it fits.
  if (frame_len_ != 0) {
    if (ring_.free() < frame_len_) return;
    push(frame_len_, t);
    frame_len_ = 0;
  }
  long double due = static_cast<long double>(pace_base_) +
                    static_cast<long double>(rate_) * static_cast<long double>(t - pace_from_us_) / 1e6L;
  while (!gen_.done() && static_cast<long double>(gen_.produced()) < due) {
    size_t n = gen_.next_frame(frame_.data());
    if (ring_.free() >= n) {
      push(n, t);
    } else {
      ++dropped_frames_;
      dropped_bytes_ += n;
    }
  }
}

bool Sender::write_some(int fd) {
  bool took = false;
  bool ok = true;
  while (!ring_.empty() && sent_bytes_ < limit_) {
    auto [p, n] = ring_.front(static_cast<size_t>(std::min<uint64_t>(kMaxWrite, limit_ - sent_bytes_)));
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      ring_.consume(static_cast<size_t>(w));
      sent_bytes_ += static_cast<uint64_t>(w);
      while (!frame_ends_.empty() && frame_ends_.front() <= sent_bytes_) {
        frame_ends_.pop_front();
        ++sent_frames_;
      }
      took = true;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break;
    ok = false;
    break;
  }
  if (took) {
    int64_t t = now_us();
    last_sent_us_ = t;
    note_gap(t);
    waiting_since_ = ring_.empty() ? -1 : t;
  }
  return ok;
}

void Sender::discard() {
  discarded_bytes_ += ring_.size() + frame_len_;
  queued_bytes_ -= ring_.size();  // the frames queued next end where the port's bytes do
  ring_.clear();
  frame_ends_.clear();
  frame_len_ = 0;
  waiting_since_ = -1;
}

void Sender::push(size_t n, int64_t t) {
  if (ring_.empty()) waiting_since_ = t;
  ring_.put(frame_.data(), n);
  queued_bytes_ += n;
  if (n >= kFrameOverhead) frame_ends_.push_back(queued_bytes_);
}

// ---------------------------------------------------------------- Receiver

void Receiver::open(const ReceiverFiles& f) {
  if (!f.record.empty()) {
    record_fd_ = ::open(f.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (record_fd_ < 0) fail(f.record.c_str());
  }
  if (!f.record_times.empty()) {
    times_ = fopen(f.record_times.c_str(), "we");
    if (!times_) fail(f.record_times.c_str());
  }
  if (!f.heartbeats.empty()) {
    beats_file_ = fopen(f.heartbeats.c_str(), "we");
    if (!beats_file_) fail(f.heartbeats.c_str());
  }
}

void Receiver::expect_rule(std::string rule) {
  rule_ = std::move(rule);
  want_rule_ = true;
  rearm_rule();
}

void Receiver::consume(const uint8_t* p, size_t n, int64_t t) {
  if (record_fd_ >= 0) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(record_fd_, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) fail("writing the record");
      off += static_cast<size_t>(w);
    }
  }
  if (times_) fprintf(times_, "%" PRId64 " %" PRIu64 " %zu\n", t, bytes_, n);
  // Up to each frame's end, what came after the frame before is compared
  // with the rule file first: a frame that took the rule file's place is
  // the one it may follow.
  uint64_t done = bytes_;
  for (uint64_t at : scanner_.feed(p, n)) {
    ++heartbeats_;
    if (beats_file_) fprintf(beats_file_, "%" PRId64 " %" PRIu64 "\n", t, at);
    uint64_t end = at + sizeof kHeartbeatFrame;
    match_rule(p + (done - bytes_), static_cast<size_t>(end - done), done);
    done = end;
    if (want_rule_ && rule_from_ == kNoRule) rule_from_ = end;
  }
  match_rule(p + (done - bytes_), static_cast<size_t>(bytes_ + n - done), done);
  bytes_ += n;
}

void Receiver::close() {
  if (record_fd_ >= 0) ::close(record_fd_);
  record_fd_ = -1;
  if (times_ && fclose(times_) != 0) fail("writing the record times");
  times_ = nullptr;
  if (beats_file_ && fclose(beats_file_) != 0) fail("writing the heartbeat times");
  beats_file_ = nullptr;
}

// Compares what follows a heartbeat frame with the rule file, a piece (p, n
// at stream offset at) at a time; a byte that differs waits for the next
// frame.
void Receiver::match_rule(const uint8_t* p, size_t n, uint64_t at) {
  if (rule_from_ == kNoRule || rule_matched_ == rule_.size()) return;
  for (uint64_t off = std::max(at, rule_from_ + rule_matched_); off < at + n; ++off) {
    if (p[off - at] != static_cast<uint8_t>(rule_[rule_matched_])) {
      rule_from_ = kNoRule;
      rule_matched_ = 0;
      return;
    }
    if (++rule_matched_ == rule_.size()) return;
  }
}

}  // namespace modem_sim
