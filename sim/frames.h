// Trace frames of the simulated modem: generation and verification.
//
// Frame layout (all integers little-endian):
//   A5 5A 54 52 | seq u32 | payload length u16 | payload | CRC-32 u32
// The CRC is CRC-32/IEEE (reflected, polynomial 0xEDB88320) of every byte
// before it. A frame is kFrameOverhead + payload length bytes long.
//
// Payload bytes are a pure function of the sequence number and are rich in
// bytes that a tty line discipline would alter (CR, LF, XON, XOFF, ^C, 0x7E,
// 0x00, 0xFF), so any cooking of the line shows up as corrupt frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace modem_sim {

inline constexpr uint8_t kMagic[4] = {0xA5, 0x5A, 0x54, 0x52};
inline constexpr size_t kHeaderSize = 10;     // magic + seq + length
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kFrameOverhead = kHeaderSize + kCrcSize;  // 14
inline constexpr size_t kMaxNominalPayload = 1000;
// Largest piece FrameGen::next_frame can produce: a nominal frame stretched
// by a remainder too small for a frame of its own.
inline constexpr size_t kMaxGenFrame =
    kFrameOverhead + kMaxNominalPayload + (kFrameOverhead - 1);
// Largest frame the format allows at all (u16 payload length).
inline constexpr size_t kMaxFrame = kFrameOverhead + 0xFFFF;

// CRC-32/IEEE. Pass the previous result as `crc` to continue a running sum.
uint32_t crc32(const uint8_t* data, size_t len, uint32_t crc = 0);

// Payload length the generator uses for `seq` when the stream's end is not
// near (0..kMaxNominalPayload).
size_t nominal_payload_len(uint32_t seq);

// Deterministic payload bytes for `seq`.
void fill_payload(uint32_t seq, uint8_t* out, size_t len);

// Writes a complete frame (kFrameOverhead + payload_len bytes) to `out`.
// payload_len must be <= 0xFFFF. Returns the frame size.
size_t encode_frame(uint32_t seq, size_t payload_len, uint8_t* out);
std::vector<uint8_t> make_frame(uint32_t seq, size_t payload_len);

// Streaming source of frames with consecutive sequence numbers from 0,
// totalling exactly `total_bytes`. Frames have their nominal size, except
// that a frame after which fewer than kFrameOverhead bytes would remain
// takes those bytes too (so it is up to kFrameOverhead - 1 bytes longer),
// and a frame longer than what remains is shortened to fit. A total of 1..13
// bytes cannot hold a frame: it is the first bytes of frame 0 (length 0),
// which a verifier reports as a truncated tail.
class FrameGen {
 public:
  static constexpr uint64_t kUnlimited = UINT64_MAX;

  explicit FrameGen(uint64_t total_bytes = kUnlimited);

  // Size of the piece next_frame() will produce, 0 at the end.
  size_t peek_size() const;
  // Writes the next whole piece (out must hold kMaxGenFrame bytes) and
  // returns its size; 0 at the end of the stream.
  size_t next_frame(uint8_t* out);
  // The stream as plain bytes, split anywhere. Returns bytes written
  // (< n only at the end).
  size_t read(uint8_t* out, size_t n);

  bool done() const { return produced_ == total_ && pending_len_ == pending_off_; }
  uint64_t total() const { return total_; }
  // Bytes handed out so far (by next_frame or read).
  uint64_t produced() const { return produced_ - (pending_len_ - pending_off_); }
  // Whole frames generated so far (a truncated piece is not a frame).
  uint64_t frames() const { return frames_; }
  uint32_t next_seq() const { return seq_; }

 private:
  uint64_t total_;
  uint64_t produced_ = 0;  // bytes generated, including any not yet read()
  uint64_t frames_ = 0;
  uint32_t seq_ = 0;
  // Frame being handed out piecewise by read().
  std::vector<uint8_t> pending_;
  size_t pending_len_ = 0;
  size_t pending_off_ = 0;
};

struct VerifyOptions {
  // From the simulator's report: lets a lost tail or missing bytes show.
  std::optional<uint64_t> expect_bytes;
  std::optional<uint64_t> expect_frames;
  // The seq the stream starts with: the end of a stream whose first frames
  // are gone (deleted log files). Seqs before it count as duplicated.
  uint32_t first_seq = 0;
};

struct VerifyResult {
  uint64_t total_bytes = 0;
  uint64_t files = 0;  // verify_dir only
  uint64_t frames_ok = 0;
  bool have_frames = false;
  uint32_t first_seq = 0;  // of the first valid frame in stream order
  uint32_t last_seq = 0;   // of the last valid frame in stream order
  uint64_t lost = 0;        // sequence numbers never seen (gaps, missing head/tail)
  uint64_t duplicated = 0;  // frames whose seq had been seen already
  uint64_t reordered = 0;   // frames arriving after a larger seq, not seen before
  uint64_t corrupt_regions = 0;  // runs of bytes between frames that are not frames
  uint64_t corrupt_bytes = 0;
  uint64_t truncated_bytes = 0;  // an incomplete frame at the very end
  std::optional<uint64_t> expect_bytes;
  std::optional<uint64_t> expect_frames;
  std::string error;  // I/O problem; empty if none

  bool bytes_mismatch() const { return expect_bytes && *expect_bytes != total_bytes; }
  bool ok() const;
  std::string summary() const;
};

// Incremental verifier: feed the stream in pieces of any size, then finish().
class Verifier {
 public:
  explicit Verifier(VerifyOptions opt = {});
  void feed(const uint8_t* data, size_t len);
  VerifyResult finish();

 private:
  void process(bool final);
  void add_corrupt(uint64_t n);
  void on_frame(uint32_t seq);
  void add_gap(uint64_t first, uint64_t last);
  bool take_from_gaps(uint64_t seq);

  VerifyResult r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // first unprocessed byte of buf_
  bool in_corrupt_ = false;
  // At the end of the stream: start (in buf_) of an incomplete frame that
  // is the truncated tail unless a valid frame follows it.
  std::optional<size_t> tail_start_;
  uint64_t next_seq_ = 0;  // one past the largest seq seen
  std::map<uint64_t, uint64_t> gaps_;  // first -> last of missing seqs
  bool finished_ = false;
};

// `read` fills up to n bytes and returns how many; 0 ends the stream.
VerifyResult verify_stream(const std::function<size_t(uint8_t*, size_t)>& read,
                           const VerifyOptions& opt = {});
VerifyResult verify_bytes(const uint8_t* data, size_t len, const VerifyOptions& opt = {});

// The heartbeat frame the tool keeps the module tracing with, as the module
// knows it: 35 bytes ending in the HDLC flag.
inline constexpr uint8_t kHeartbeatFrame[35] = {
    0x01, 0xAA, 0xAA, 0xAA, 0x01, 0x55, 0x73, 0x01, 0x14, 0x00, 0x00, 0x00,
    0x06, 0x67, 0xBB, 0xBB, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x44, 0x09, 0x7E};

// Finds heartbeat frames in what the tool sends, fed in pieces of any size.
class HeartbeatScanner {
 public:
  // Feeds the next piece; returns the stream offsets where a heartbeat
  // frame starts that this piece completed.
  std::vector<uint64_t> feed(const uint8_t* data, size_t len);

 private:
  std::vector<uint8_t> tail_;  // the last bytes of the stream, < 35
  uint64_t offset_ = 0;        // stream offset of tail_[0]
};

// Verifies the concatenation of the regular files in `dir` whose names end
// in ".log", taken in byte-wise name order.
VerifyResult verify_dir(const std::string& dir, const VerifyOptions& opt = {});

}  // namespace modem_sim
