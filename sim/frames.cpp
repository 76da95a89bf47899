/*
 * Generates a reproducible trace of numbered, CRC-protected frames and checks a captured copy of
 * it for loss, repeats, reordering, damage and a cut end. The sequence number alone fixes a
 * frame's nominal length and payload bytes, so two generators given the same total yield the same
 * stream, in whatever read sizes. Verifier buffers its input, locates frames by magic, length and
 * CRC, and books their numbers against the next one expected; finish() must follow the last feed()
 * to settle the undecided tail. Payloads are judged by their CRC, not by regenerating them.
 * HeartbeatScanner separately finds heartbeat frames in a chunked stream.
 */
#include "frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace modem_sim {
namespace {

// Slicing-by-8 tables: the verifier checks many GiB, a byte-wise table
// would make it the slowest part of a run.
struct CrcTables {
  // t[s][i] is what byte i contributes to the CRC once s more bytes have followed it, so crc32()
  // can fold eight bytes with eight lookups.
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    // Each row builds on the row before it and looks up t[0] at arbitrary indices, so t[0] must be
    // complete before this loop starts.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
// Filled during static initialisation: a static constructor in another source file must not rely
// on crc32(), as the order between files is not fixed.
const CrcTables kCrc;

uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One byte value in eight becomes a byte a cooked tty would act on.
struct PayloadMap {
  // Multiples of 8 are replaced by the special bytes in turn, the rest map to themselves: 0x08
  // gives index 1, so 0x0A, and 0x40 gives index 8 & 7 = 0, so 0x0D. A non-zero multiple of 8
  // therefore never occurs in a payload.
  uint8_t m[256];
  PayloadMap() {
    static const uint8_t special[8] = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7E, 0x00, 0xFF};
    for (int i = 0; i < 256; ++i)
      m[i] = (i & 7) == 0 ? special[(i >> 3) & 7] : static_cast<uint8_t>(i);
  }
};
const PayloadMap kPayloadMap;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t get32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Index of the first full magic in p[0..n), or of a magic prefix that runs
// into the end of the data, or n if neither.
size_t find_magic(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(p + i, kMagic[0], n - i);
    if (!hit) return n;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    size_t have = std::min<size_t>(4, n - i);
    if (std::memcmp(p + i, kMagic, have) == 0) return i;
    ++i;
  }
  return n;
}

}  // namespace

// Pass 0 to start, or the result for the preceding bytes to continue: the inversion here undoes
// the one at the return, so a CRC taken in pieces equals that of the joined data.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc) {
  uint32_t c = ~crc;
  const auto& t = kCrc.t;
  while (n >= 8) {
    uint32_t lo = c ^ get32(p);
    uint32_t hi = get32(p + 4);
    // The block's first byte has seven bytes after it and so uses t[7], the last has none and uses
    // t[0]. The running CRC is 32 bits wide, so it enters through the first four bytes only.
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

// Ranges from 0 to kMaxNominalPayload inclusive, so frames with an empty payload do occur.
size_t nominal_payload_len(uint32_t seq) {
  return static_cast<size_t>(splitmix64(seq) % (kMaxNominalPayload + 1));
}

// The bytes depend on seq but not on len: a shorter payload is a prefix of a longer one for the
// same seq. They are taken from each word by shifting, so the host's byte order does not matter.
void fill_payload(uint32_t seq, uint8_t* out, size_t len) {
  uint64_t x = splitmix64(uint64_t{seq} ^ 0x5EEDF00Dull) | 1;  // xorshift state must be non-zero
  const uint8_t* m = kPayloadMap.m;
  size_t i = 0;
  while (i < len) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    uint64_t w = x * 0x2545F4914F6CDD1Dull;
    size_t k = std::min<size_t>(8, len - i);
    for (size_t j = 0; j < k; ++j) out[i + j] = m[(w >> (8 * j)) & 0xFF];
    i += k;
  }
}

// out needs kFrameOverhead + payload_len bytes, and payload_len must fit in 16 bits because
// put16() drops the rest. The CRC covers the magic and header as well as the payload, so a damaged
// sequence number or length is detected too.
size_t encode_frame(uint32_t seq, size_t payload_len, uint8_t* out) {
  std::memcpy(out, kMagic, 4);
  put32(out + 4, seq);
  put16(out + 8, static_cast<uint32_t>(payload_len));
  fill_payload(seq, out + kHeaderSize, payload_len);
  size_t body = kHeaderSize + payload_len;
  put32(out + body, crc32(out, body));
  return body + kCrcSize;
}

std::vector<uint8_t> make_frame(uint32_t seq, size_t payload_len) {
  std::vector<uint8_t> f(kFrameOverhead + payload_len);
  encode_frame(seq, payload_len, f.data());
  return f;
}

// ---------------------------------------------------------------- FrameGen

FrameGen::FrameGen(uint64_t total_bytes) : total_(total_bytes), pending_(kMaxGenFrame) {}

// Size of the next frame, or 0 at the end. Because a small remainder is absorbed, a frame can
// reach kMaxNominalPayload + 2 * kFrameOverhead - 1 bytes, which pending_ has to hold. A rest
// below kFrameOverhead can thus arise only when the whole trace is that short.
size_t FrameGen::peek_size() const {
  uint64_t rest = total_ - produced_;
  if (rest == 0 || rest < kFrameOverhead) return static_cast<size_t>(rest);
  uint64_t nominal = kFrameOverhead + nominal_payload_len(seq_);
  // A remainder that could not hold another frame goes into this one.
  if (rest < nominal + kFrameOverhead) return static_cast<size_t>(rest);
  return static_cast<size_t>(nominal);
}

size_t FrameGen::next_frame(uint8_t* out) {
  size_t size = peek_size();
  if (size == 0) return 0;
  if (size < kFrameOverhead) {
    // Too short for any frame: an empty one is encoded aside and cut to size, so out is not
    // overrun. A total of 5 gives the magic and one sequence byte, and neither seq_ nor frames_
    // counts it.
    uint8_t whole[kFrameOverhead];
    encode_frame(seq_, 0, whole);
    std::memcpy(out, whole, size);
  } else {
    encode_frame(seq_, size - kFrameOverhead, out);
    ++seq_;
    ++frames_;
  }
  produced_ += size;
  return size;
}

// Returns less than n only when the trace ends. A frame that fits is encoded straight into out;
// otherwise it goes to pending_ and is handed out over the following calls, which must be drained
// before the next frame is made.
size_t FrameGen::read(uint8_t* out, size_t n) {
  size_t done_n = 0;
  while (done_n < n) {
    if (pending_off_ < pending_len_) {
      size_t k = std::min(n - done_n, pending_len_ - pending_off_);
      std::memcpy(out + done_n, pending_.data() + pending_off_, k);
      pending_off_ += k;
      done_n += k;
      continue;
    }
    size_t size = peek_size();
    if (size == 0) break;
    if (n - done_n >= size) {
      done_n += next_frame(out + done_n);
    } else {
      pending_len_ = next_frame(pending_.data());
      pending_off_ = 0;
    }
  }
  return done_n;
}

// ---------------------------------------------------------------- Verifier

bool VerifyResult::ok() const {
  // expect_frames needs no test of its own here, since finish() turns a shortfall at the end into
  // lost frames.
  return error.empty() && lost == 0 && duplicated == 0 && reordered == 0 && corrupt_bytes == 0 &&
         truncated_bytes == 0 && !bytes_mismatch();
}

std::string VerifyResult::summary() const {
  std::ostringstream s;
  s << (ok() ? "OK" : "FAILED") << ": " << total_bytes << " bytes";
  if (files) s << " in " << files << " files";
  if (expect_bytes && *expect_bytes != total_bytes) s << " (expected " << *expect_bytes << ")";
  s << ", " << frames_ok << " frames";
  if (have_frames) s << " (seq " << first_seq << ".." << last_seq << ")";
  if (expect_frames) s << " of " << *expect_frames << " expected";
  s << ", lost " << lost << ", duplicated " << duplicated << ", reordered " << reordered
    << ", corrupt " << corrupt_bytes << " bytes in " << corrupt_regions << " regions"
    << ", truncated tail " << truncated_bytes << " bytes";
  if (!error.empty()) s << ", error: " << error;
  return s.str();
}

Verifier::Verifier(VerifyOptions opt) {
  r_.expect_bytes = opt.expect_bytes;
  r_.expect_frames = opt.expect_frames;
  next_seq_ = opt.first_seq;
}

void Verifier::feed(const uint8_t* data, size_t len) {
  if (len == 0) return;
  r_.total_bytes += len;
  // Drop what is processed before growing, so the buffer stays near
  // one frame plus one input chunk.
  if (pos_ > 0 && (pos_ >= buf_.size() / 2 || buf_.size() - pos_ < kMaxFrame)) {
    // Either no more bytes are moved than were already processed, or fewer than kMaxFrame, which
    // keeps the erase cheap. It may shift positions because tail_start_ is set only in the final
    // pass.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data, data + len);
  process(false);
}

// Calls with no valid frame between them extend one region, so damage skipped byte by byte still
// counts as a single region.
void Verifier::add_corrupt(uint64_t n) {
  if (n == 0) return;
  if (!in_corrupt_) {
    ++r_.corrupt_regions;
    in_corrupt_ = true;
  }
  r_.corrupt_bytes += n;
}

// Consumes what can be decided from pos_ on. While final is false, an incomplete frame is left in
// the buffer for the next feed(); when true, no more data will come and every remaining byte must
// be classed.
void Verifier::process(bool final) {
  for (;;) {
    size_t avail = buf_.size() - pos_;
    if (avail == 0) {
      if (final && tail_start_) break;
      return;
    }
    const uint8_t* p = buf_.data() + pos_;
    size_t m = find_magic(p, avail);
    if (m > 0) {
      // Keep a magic prefix at the end: the rest of it may still come.
      if (!tail_start_) add_corrupt(m);
      pos_ += m;
      continue;
    }
    if (avail < kHeaderSize) {
      if (!final) return;
      break;  // incomplete frame at the end
    }
    size_t size = kFrameOverhead + get16(p + 8);
    if (avail < size) {
      if (!final) return;
      // It is the truncated tail, unless its length field is wrong and a
      // valid frame follows: look further, deciding once it is known.
      if (!tail_start_) tail_start_ = pos_;
      // Say a 100-byte frame at 0 has a damaged length of 60000 and the data ends at 500. The
      // search goes on from 1, and a valid frame at 100 proves bytes 0 to 99 corrupt; without one,
      // all 500 count as truncated.
      pos_ += 1;
      continue;
    }
    size_t body = size - kCrcSize;
    if (crc32(p, body) == get32(p + body)) {
      if (tail_start_) {
        // Nothing was counted while the tail was undecided, so the whole stretch is added at once.
        add_corrupt(pos_ - *tail_start_);
        tail_start_.reset();
      }
      in_corrupt_ = false;
      on_frame(get32(p + 4));
      pos_ += size;
    } else {
      if (!tail_start_) add_corrupt(1);
      // Only one byte is skipped, not the stated size: the length itself may be wrong and a good
      // frame may begin inside.
      pos_ += 1;
    }
  }
  // final and the data ends inside a frame
  size_t start = tail_start_ ? *tail_start_ : pos_;
  r_.truncated_bytes += buf_.size() - start;
  pos_ = buf_.size();
  tail_start_.reset();
}

void Verifier::add_gap(uint64_t first, uint64_t last) {
  gaps_[first] = last;
  r_.lost += last - first + 1;
}

// Gaps are disjoint and keyed by their first number, so only the last one starting at or before
// seq can contain it. Taking 7 out of 5..9 leaves 5..6 and 8..9 and lowers the lost count by one.
bool Verifier::take_from_gaps(uint64_t seq) {
  auto it = gaps_.upper_bound(seq);
  if (it == gaps_.begin()) return false;
  --it;
  uint64_t first = it->first, last = it->second;
  if (seq > last) return false;
  gaps_.erase(it);
  if (first < seq) gaps_[first] = seq - 1;
  if (seq < last) gaps_[seq + 1] = last;
  --r_.lost;
  return true;
}

// next_seq_ stays one past the highest number seen. Starting at 0, the frames 0, 3, 1, 1 open the
// gap 1..2 with two lost, then the first 1 fills part of it as reordered, and the second finds no
// gap and is a duplicate.
void Verifier::on_frame(uint32_t seq) {
  ++r_.frames_ok;
  if (!r_.have_frames) {
    r_.have_frames = true;
    r_.first_seq = seq;
  }
  r_.last_seq = seq;
  if (seq == next_seq_) {
    ++next_seq_;
  } else if (seq > next_seq_) {
    add_gap(next_seq_, uint64_t{seq} - 1);
    next_seq_ = uint64_t{seq} + 1;
  } else if (take_from_gaps(seq)) {
    ++r_.reordered;
  } else {
    ++r_.duplicated;
  }
}

VerifyResult Verifier::finish() {
  if (finished_) return r_;
  finished_ = true;
  process(true);
  // Frames missing after the highest one seen left no gap behind: with 10 expected and next_seq_
  // at 8, numbers 8 and 9 are added here.
  if (r_.expect_frames && next_seq_ < *r_.expect_frames) r_.lost += *r_.expect_frames - next_seq_;
  buf_.clear();
  buf_.shrink_to_fit();
  return r_;
}

VerifyResult verify_stream(const std::function<size_t(uint8_t*, size_t)>& read,
                           const VerifyOptions& opt) {
  Verifier v(opt);
  std::vector<uint8_t> chunk(1 << 20);
  for (;;) {
    size_t n = read(chunk.data(), chunk.size());
    if (n == 0) break;
    v.feed(chunk.data(), n);
  }
  return v.finish();
}

VerifyResult verify_bytes(const uint8_t* data, size_t len, const VerifyOptions& opt) {
  Verifier v(opt);
  v.feed(data, len);
  return v.finish();
}

// The files go to one Verifier in name order as a single stream, so a frame split between two
// files is still whole. After an error, no further file is read, but the result covers what was
// fed and files holds the number found.
VerifyResult verify_dir(const std::string& dir, const VerifyOptions& opt) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ec2;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".log") == 0 &&
        it->is_regular_file(ec2))
      names.push_back(name);
  }
  Verifier v(opt);
  std::string error;
  if (ec) error = dir + ": " + ec.message();
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned

  std::vector<uint8_t> chunk(1 << 20);
  for (const auto& name : names) {
    if (!error.empty()) break;
    std::string path = (fs::path(dir) / name).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = path + ": " + std::strerror(errno);
      break;
    }
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = path + ": " + std::strerror(errno);
      if (n <= 0) break;
      v.feed(chunk.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }
  VerifyResult r = v.finish();
  r.files = names.size();
  r.error = error;
  return r;
}

// Returns the stream offsets where frames start, including one begun in an earlier call. offset_
// is the stream position of tail_[0], so it must advance by exactly what is erased.
std::vector<uint64_t> HeartbeatScanner::feed(const uint8_t* data, size_t len) {
  std::vector<uint64_t> found;
  const size_t n = sizeof kHeartbeatFrame;
  tail_.insert(tail_.end(), data, data + len);
  size_t i = 0;
  while (i + n <= tail_.size()) {
    if (memcmp(&tail_[i], kHeartbeatFrame, n) == 0) {
      found.push_back(offset_ + i);
      i += n;
    } else {
      ++i;
    }
  }
  // Keep what could still be the start of a frame.
  size_t keep = std::min(tail_.size() - i, n - 1);
  size_t drop = tail_.size() - keep;
  tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(drop));
  offset_ += drop;
  return found;
}

}  // namespace modem_sim
