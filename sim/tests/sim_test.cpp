// Tests of the simulated modem: the frame library and the modem_sim program.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "traffic.h"

namespace ms = modem_sim;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The sequence number is little-endian in bytes 4 to 7, right after the four magic bytes, so the
// vector must hold at least 8 bytes. The cast on the top byte keeps a value of 0x80 or more from
// being shifted into the sign bit of an int.
uint32_t seq_of(const Bytes& frame) {
  return frame[4] | (frame[5] << 8) | (frame[6] << 16) | (uint32_t{frame[7]} << 24);
}

// The whole stream of `total` bytes, one vector per piece.
std::vector<Bytes> gen_frames(uint64_t total) {
  ms::FrameGen g(total);
  std::vector<Bytes> out;
  Bytes buf(ms::kMaxGenFrame);
  // A length of 0 ends the stream. The buffer is reused for each frame, so the n bytes just
  // written are copied out before the next call.
  for (size_t n; (n = g.next_frame(buf.data())) != 0;) out.emplace_back(buf.begin(), buf.begin() + n);
  return out;
}

Bytes concat(const std::vector<Bytes>& frames) {
  Bytes s;
  for (const auto& f : frames) s.insert(s.end(), f.begin(), f.end());
  return s;
}

// Feeds in pieces of `chunk` bytes, so frames straddle feed() calls.
ms::VerifyResult verify_chunked(const Bytes& s, size_t chunk, ms::VerifyOptions opt = {}) {
  ms::Verifier v(opt);
  // The last piece is shorter when chunk does not divide the size. chunk must not be 0, or the
  // offset would never advance; an empty stream goes straight to finish().
  for (size_t off = 0; off < s.size(); off += chunk)
    v.feed(s.data() + off, std::min(chunk, s.size() - off));
  return v.finish();
}

// ------------------------------------------------------------ frame format

TEST(Frames, CrcIsIeeeReflected) {
  // The nine digits are the customary check input for CRC-32, and 0xCBF43926 is the well-known
  // result for them.
  const char* check = "123456789";
  EXPECT_EQ(ms::crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  // A running CRC continued over pieces equals the CRC of the whole.
  Bytes f = ms::make_frame(3, 777);
  // The CRC of the first 5 bytes is passed on as the starting value for the next 100, which must
  // give the CRC of all 105. The frame has 777 + 14 = 791 bytes, so the range stays inside it.
  uint32_t part = ms::crc32(f.data(), 5);
  EXPECT_EQ(ms::crc32(f.data() + 5, 100, part), ms::crc32(f.data(), 105));
}

TEST(Frames, LayoutIsMagicSeqLengthPayloadCrc) {
  Bytes f = ms::make_frame(0x01020304, 300);
  // 300 payload bytes plus 14 of overhead: magic 4, sequence number 4, length 2, CRC 4. The
  // numbers are stored low byte first, so a length of 300 (0x012C) appears as 2C 01.
  ASSERT_EQ(f.size(), 314u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 10),
            (Bytes{0xA5, 0x5A, 0x54, 0x52, 0x04, 0x03, 0x02, 0x01, 0x2C, 0x01}));
  // The CRC covers header and payload, 10 + 300 bytes, and leaves out its own four.
  uint32_t crc = ms::crc32(f.data(), 310);
  EXPECT_EQ(Bytes(f.end() - 4, f.end()),
            (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
  EXPECT_EQ(f, ms::make_frame(0x01020304, 300)) << "payload must depend on seq only";
  Bytes next = ms::make_frame(0x01020305, 300);
  // Header and CRC are cut off before comparing, since they would differ between two sequence
  // numbers even if the payloads were equal.
  EXPECT_NE(Bytes(f.begin() + 10, f.end() - 4), Bytes(next.begin() + 10, next.end() - 4));
}

TEST(Frames, PayloadIsRichInBytesATtyWouldCook) {
  Bytes s = concat(gen_frames(256 * 1024));
  std::map<uint8_t, size_t> count;
  for (uint8_t b : s) ++count[b];
  // The bar is above chance: in 262144 bytes an even spread would give each value 1024
  // occurrences, while more than 1310 are asked for. Among these are CR, LF, XON, XOFF and ^C,
  // which a line left in cooked mode would translate or swallow, so that a wrong line setting
  // shows up as corruption.
  for (uint8_t b : {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7E, 0x00, 0xFF})
    EXPECT_GT(count[b], s.size() / 200) << "byte 0x" << std::hex << int(b);
}

TEST(Frames, LengthsVaryAndDoNotAlignWithChunks) {
  std::map<size_t, int> sizes;
  for (uint32_t seq = 0; seq < 2000; ++seq) {
    size_t n = ms::nominal_payload_len(seq);
    ASSERT_LE(n, ms::kMaxNominalPayload);
    ++sizes[n];
  }
  // The map is ordered by length, so its first key is the shortest payload seen and its last key
  // the longest.
  EXPECT_GT(sizes.size(), 500u);
  EXPECT_LE(sizes.begin()->first, 10u);
  EXPECT_GE(sizes.rbegin()->first, ms::kMaxNominalPayload - 10);
}

// ------------------------------------------------------------ generator

class GenTotal : public ::testing::TestWithParam<uint64_t> {};

// Walks the generator frame by frame, then reads the same stream in pieces and runs it through the
// verifier. peek_size() has to announce the very length that next_frame() then delivers, as a
// caller may use it to decide whether the frame fits.
TEST_P(GenTotal, ProducesExactlyTheTotalInConsecutiveFrames) {
  const uint64_t total = GetParam();
  ms::FrameGen g(total);
  Bytes buf(ms::kMaxGenFrame), stream;
  uint64_t frames = 0;
  while (!g.done()) {
    size_t peek = g.peek_size();
    size_t n = g.next_frame(buf.data());
    ASSERT_EQ(n, peek);
    ASSERT_GT(n, 0u);
    // Below 14 bytes not even an empty frame fits. The generator then yields a partial frame that
    // it does not count, so frames stays 0 and there is no complete header to check.
    if (total >= ms::kFrameOverhead) {
      ASSERT_GE(n, ms::kFrameOverhead);
      ASSERT_EQ(seq_of(Bytes(buf.begin(), buf.begin() + 8)), frames);
      ++frames;
    }
    stream.insert(stream.end(), buf.begin(), buf.begin() + n);
  }
  // Asking again after the end must be harmless and go on returning 0.
  EXPECT_EQ(g.next_frame(buf.data()), 0u);
  EXPECT_EQ(stream.size(), total);
  EXPECT_EQ(g.frames(), frames);

  // read() yields the same bytes whatever the piece sizes.
  for (size_t piece : {1, 7, 4096}) {
    // A fresh generator for each piece size, because reading uses the stream up. Pieces of 1 and 7
    // bytes are smaller than a frame's overhead, so they cut through headers and CRCs.
    ms::FrameGen r(total);
    Bytes out, tmp(piece);
    for (size_t n; (n = r.read(tmp.data(), piece)) != 0;) out.insert(out.end(), tmp.begin(), tmp.begin() + n);
    EXPECT_EQ(out, stream) << "piece " << piece;
    EXPECT_EQ(r.produced(), total);
  }

  ms::VerifyResult v = ms::verify_bytes(stream.data(), stream.size(), {total, frames});
  if (total == 0 || total >= ms::kFrameOverhead) {
    EXPECT_TRUE(v.ok()) << v.summary();
    EXPECT_EQ(v.frames_ok, frames);
  } else {
    // Too small for a frame: the stream is the start of frame 0.
    EXPECT_EQ(v.truncated_bytes, total) << v.summary();
    EXPECT_FALSE(v.ok());
  }
}

// The small sizes sit around the limits: 13 cannot hold a frame and 14 holds an empty one, while
// 27 is one byte short of two empty frames and 28 just fits them. The large ones are not round, so
// the generator has to fit its last frames to what remains.
INSTANTIATE_TEST_SUITE_P(Sizes, GenTotal,
                         ::testing::Values(0, 1, 13, 14, 15, 27, 28, 2048, 1000003, (1 << 20) + 7));

// ------------------------------------------------------------ faults

struct Fault {
  // One way of damaging a clean stream, with the findings the verifier should report for it. apply
  // edits the list of frames in place, before they are joined, so damage can be aimed at a frame
  // by index.
  const char* name;
  std::function<void(std::vector<Bytes>&)> apply;
  bool pass_expectations;  // tell the verifier the clean stream's counts
  uint64_t lost, duplicated, reordered, corrupt_regions;
  bool truncated;
};

// Inverts a single bit, so the byte is certain to change whatever its value was.
void flip(std::vector<Bytes>& f, size_t frame, size_t byte) { f[frame][byte] ^= 0x40; }

// Byte indexes follow the frame layout: 1 is in the magic, 9 is the high byte of the length, and
// the payload starts at 10. A damaged frame counts both as a corrupt region and as a lost frame,
// whereas a cut tail counts as truncated and not as lost. Dropping the last frame leaves a stream
// that is consistent in itself, so that case needs the clean counts to be noticed.
const Fault kFaults[] = {
    {"payload byte flipped", [](auto& f) { flip(f, 10, 20); }, false, 1, 0, 0, 1, false},
    {"magic byte flipped", [](auto& f) { flip(f, 10, 1); }, false, 1, 0, 0, 1, false},
    {"length byte flipped", [](auto& f) { flip(f, 10, 9); }, false, 1, 0, 0, 1, false},
    {"crc byte flipped", [](auto& f) { flip(f, 10, f[10].size() - 1); }, false, 1, 0, 0, 1, false},
    {"first frame flipped", [](auto& f) { flip(f, 0, 12); }, false, 1, 0, 0, 1, false},
    {"frame removed", [](auto& f) { f.erase(f.begin() + 10); }, false, 1, 0, 0, 0, false},
    {"first frame removed", [](auto& f) { f.erase(f.begin()); }, false, 1, 0, 0, 0, false},
    {"frame duplicated", [](auto& f) { f.insert(f.begin() + 10, f[10]); }, false, 0, 1, 0, 0, false},
    {"old frame repeated later", [](auto& f) { f.insert(f.begin() + 20, f[3]); }, false, 0, 1, 0, 0, false},
    {"two frames swapped", [](auto& f) { std::swap(f[10], f[11]); }, false, 0, 0, 1, 0, false},
    {"tail cut inside a frame", [](auto& f) { f.back().resize(f.back().size() - 5); }, false, 0, 0, 0, 0, true},
    {"tail cut inside a header", [](auto& f) { f.back().resize(3); }, false, 0, 0, 0, 0, true},
    {"last frame missing", [](auto& f) { f.pop_back(); }, true, 1, 0, 0, 0, false},
    {"noise between frames",
     [](auto& f) { f.insert(f.begin() + 10, Bytes{'A', 'T', '\r', '\n', 0xA5, 0x5A, 0x00}); }, false, 0, 0, 0, 1,
     false},
    {"corrupt frame then cut tail",
     [](auto& f) {
       // The third frame from the end is damaged, which leaves one intact frame before the cut
       // tail. The verifier can find its footing there and report the two faults separately.
       flip(f, f.size() - 3, 30);
       f.back().resize(f.back().size() / 2);
     },
     false, 1, 0, 0, 1, true},
};

// GoogleTest finds this by argument-dependent lookup and prints the fault's name instead of the
// raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, AreDetectedWhateverTheFeedSize) {
  const Fault& fault = GetParam();
  std::vector<Bytes> frames = gen_frames(30000);
  // Must be taken before apply() changes the list, since these are the counts of the undamaged
  // stream.
  const uint64_t clean_bytes = concat(frames).size(), clean_frames = frames.size();
  fault.apply(frames);
  Bytes s = concat(frames);
  ms::VerifyOptions opt;
  if (fault.pass_expectations) opt = {clean_bytes, clean_frames};

  // One byte at a time, less than a frame's overhead, a common buffer size and everything at once.
  // The findings must not depend on how the bytes were split.
  for (size_t chunk : {size_t{1}, size_t{13}, size_t{2048}, s.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ms::VerifyResult r = verify_chunked(s, chunk, opt);
    EXPECT_FALSE(r.ok()) << r.summary();
    EXPECT_EQ(r.total_bytes, s.size());
    EXPECT_EQ(r.lost, fault.lost) << r.summary();
    EXPECT_EQ(r.duplicated, fault.duplicated) << r.summary();
    EXPECT_EQ(r.reordered, fault.reordered) << r.summary();
    EXPECT_EQ(r.corrupt_regions, fault.corrupt_regions) << r.summary();
    // Compares whether both are zero: corrupt bytes may be reported if and only if a corrupt
    // region is.
    EXPECT_EQ(r.corrupt_bytes > 0, fault.corrupt_regions > 0) << r.summary();
    EXPECT_EQ(r.truncated_bytes > 0, fault.truncated) << r.summary();
    // With nothing corrupt or cut, each vector left in the list is a valid frame, repeated and
    // swapped ones included, so the list's size is the count of good frames.
    if (fault.corrupt_regions == 0 && !fault.truncated) {
      EXPECT_EQ(r.frames_ok, frames.size()) << r.summary();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) {
                           std::string n;
                           // GoogleTest allows letters, digits and underscores in such names, so
                           // "crc byte flipped" becomes "crc_byte_flipped".
                           for (const char* p = info.param.name; *p; ++p) n += isalnum(*p) ? *p : '_';
                           return n;
                         });

TEST(Verify, CountsCorruptBytesExactlyAndResyncs) {
  std::vector<Bytes> frames = gen_frames(20000);
  // Contains three of the four magic bytes and then a wrong one, so a partial match has to be
  // given up without losing the real frame that follows.
  Bytes noise = {1, 2, 3, 0xA5, 0x5A, 0x54, 9, 9};
  // Frame 5 must count as corrupt in its full length, header and CRC included, although one bit of
  // its payload is changed.
  size_t bad = frames[5].size();
  flip(frames, 5, 15);
  frames.insert(frames.begin() + 12, noise);
  Bytes s = concat(frames);
  ms::VerifyResult r = ms::verify_bytes(s.data(), s.size());
  EXPECT_EQ(r.corrupt_regions, 2u);
  EXPECT_EQ(r.corrupt_bytes, bad + noise.size());
  // The list now holds the noise too. With N generated frames its size is N + 1; taking off the
  // noise and frame 5 leaves N - 1 good frames. The last sequence number is also N - 1, as
  // numbering starts at 0.
  EXPECT_EQ(r.frames_ok, frames.size() - 2);
  EXPECT_EQ(r.first_seq, 0u);
  EXPECT_EQ(r.last_seq, frames.size() - 2);  // the noise is not a frame, frame 5 is lost
}

TEST(Verify, ExpectationsRevealMissingBytesAndTail) {
  Bytes s = concat(gen_frames(50000));
  // The stream itself is intact; asking for one byte more than it has is what makes it fail.
  ms::VerifyResult r = ms::verify_bytes(s.data(), s.size(), {s.size() + 1, std::nullopt});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.bytes_mismatch());
  ms::FrameGen g(50000);
  Bytes buf(ms::kMaxGenFrame);
  // Runs the generator to its end just to learn how many frames 50000 bytes make.
  while (g.next_frame(buf.data())) {
  }
  r = ms::verify_bytes(s.data(), s.size(), {std::nullopt, g.frames() + 3});
  EXPECT_EQ(r.lost, 3u);
  EXPECT_NE(r.summary().find("lost 3"), std::string::npos) << r.summary();
}

TEST(Verify, AStreamWhoseHeadIsGoneStartsAtTheSeqGiven) {
  std::vector<Bytes> frames = gen_frames(50000);
  ASSERT_GT(frames.size(), 12u);
  Bytes rest = concat(std::vector<Bytes>(frames.begin() + 10, frames.end()));
  ms::VerifyOptions opt;
  // This is the count of the whole stream, the ten missing frames included, and not the number of
  // frames left in rest. It therefore stays the same while first_seq varies below.
  opt.expect_frames = frames.size();
  opt.first_seq = 10;
  EXPECT_TRUE(ms::verify_bytes(rest.data(), rest.size(), opt).ok());
  opt.first_seq = 0;  // the ten frames before count as lost
  EXPECT_EQ(ms::verify_bytes(rest.data(), rest.size(), opt).lost, 10u);
  opt.first_seq = 11;  // frame 10 was expected to be gone
  ms::VerifyResult r = ms::verify_bytes(rest.data(), rest.size(), opt);
  // A frame numbered below the expected start is taken for one already seen, so frame 10 is
  // reported as a duplicate rather than as out of order.
  EXPECT_EQ(r.duplicated, 1u);
  EXPECT_FALSE(r.ok());
}

// ------------------------------------------------------------ files

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/simtest.XXXXXX";
    // mkdtemp() replaces the X's in the string itself, so the name is copied to dir_ after the
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_file(const std::string& name, const uint8_t* p, size_t n) {
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(p), n);
  }
  std::string read_file(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

using VerifyDir = TempDir;

// The names include one with a suffix and one without for the same second: "." sorts before "_",
// so the plain name comes first.
TEST_F(VerifyDir, ConcatenatesLogFilesInNameOrder) {
  Bytes s = concat(gen_frames(300000));
  // Split points are not frame boundaries; files are written in reverse
  // name order so directory order does not happen to match.
  const std::vector<std::pair<std::string, size_t>> parts = {
      {"2026_1215_201500.log", 1}, {"2026_1215_201500_1.log", 70001},
      {"2026_1215_201500_2.log", 70001}, {"2026_1215_201501.log", 0}, {"2026_1215_201502.log", 999999}};
  std::vector<size_t> starts;
  size_t off = 0;
  for (const auto& [name, len] : parts) {
    starts.push_back(off);
    // The clamp lets the oversized last length mean "the rest". The pieces start at 0, 1, 70002,
    // 140003 and 140003, so the fourth file is empty and the fifth takes the remaining 159997
    // bytes.
    off = std::min(s.size(), off + len);
  }
  // The test and decrement in one step let the unsigned index count down to 0 without wrapping
  // around.
  for (size_t i = parts.size(); i-- > 0;) {
    size_t end = i + 1 < parts.size() ? starts[i + 1] : s.size();
    write_file(parts[i].first, s.data() + starts[i], end - starts[i]);
  }
  // Starts with the full magic, so reading either of these files by mistake would spoil the
  // result. Their names do not end in .log.
  Bytes junk = {0xA5, 0x5A, 0x54, 0x52, 'x', 'y'};
  write_file("notes.txt", junk.data(), junk.size());
  write_file("2026_1215_201500.log.bak", junk.data(), junk.size());
  // The name ends in .log but it is a directory, which must be neither read nor counted in
  // r.files.
  fs::create_directory(dir_ + "/dir.log");

  ms::FrameGen g(300000);
  Bytes buf(ms::kMaxGenFrame);
  while (g.next_frame(buf.data())) {
  }
  ms::VerifyResult r = ms::verify_dir(dir_, {s.size(), g.frames()});
  EXPECT_TRUE(r.ok()) << r.summary();
  EXPECT_EQ(r.files, parts.size());
  EXPECT_EQ(r.total_bytes, s.size());

  // The same pieces in another name order no longer verify.
  fs::rename(dir_ + "/2026_1215_201500_1.log", dir_ + "/2026_1215_201509.log");
  // The second piece now sorts last, so its 70001 bytes come after the end of the stream.
  EXPECT_FALSE(ms::verify_dir(dir_).ok());
}

TEST_F(VerifyDir, MissingFolderIsAnError) {
  ms::VerifyResult r = ms::verify_dir(dir_ + "/nope");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

// ------------------------------------------------------------ the program

std::string sq(const std::string& s) {
  // Quotes a string for the shell. Inside single quotes just the quote itself is special: it is
  // written by closing the quotes, adding an escaped one and opening them again, so it's becomes
  // 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int run(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // A shell that did not exit normally gives -1, which no exit status can equal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The simulator as a shell command, through the emulator when the tests run
// for another architecture.
const std::string kSim =
#ifdef MODEM_SIM_EMULATOR
    MODEM_SIM_EMULATOR " "
#endif
    MODEM_SIM_PATH;

// Runs the real program in a fresh directory, where its report, its error output and the tool's
// trace.log end up together. Snippets write {} where the path of the port belongs.
class ModemSim : public TempDir {
 protected:
  // Runs the simulator with a shell snippet as the tool, in the temp dir.
  int sim(const std::string& opts, const std::string& tool) {
    // The snippet is quoted as one word, so that the outer shell hands it unchanged to the inner
    // sh -c. Names such as report and stderr have no .log ending, which keeps them out of what
    // verify_dir() reads in the same directory.
    return run(kSim + " " + opts + " --report " + sq(dir_ + "/report") +
               " --dir " + sq(dir_) + " -- sh -c " + sq(tool) + " 2>" + sq(dir_ + "/stderr"));
  }
  std::map<std::string, std::string> report() {
    std::map<std::string, std::string> kv;
    std::istringstream in(read_file("report"));
    for (std::string line; std::getline(in, line);) {
      // Splits at the first "=", so a value may contain more of them; lines without one are
      // skipped. The file is parsed anew on each call, so a second run in the same test is seen.
      auto eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
  }
  // Looking up a key the report lacks yields an empty string, on which stoull() throws, so a
  // missing entry fails the test instead of passing as 0.
  static uint64_t num(const std::string& s) { return std::stoull(s); }
};

// A tool that sets the line raw, answers once, then copies the port to a log.
const char kCatTool[] =
    "stty raw -echo -icrnl < {} && printf 'AT\\021\\r\\n' > {} && exec cat {} > trace.log";

// The parameter is the value given to --end, so the same checks run for each way the port can go
// away.
class EndModes : public ModemSim, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndModes, TraceArrivesIntactAndWhatTheToolSentIsRecorded) {
  const std::string mode = GetParam();
  // Pty::hang_up() relies on vhangup(), which is refused to ordinary users.
  if (mode == "hangup" && geteuid() != 0) GTEST_SKIP() << "TIOCVHANGUP needs root";
  ASSERT_EQ(sim("--bytes 300K --end " + mode + " --timeout 20 --record " + sq(dir_ + "/rec") +
                    " --record-times " + sq(dir_ + "/times"),
                kCatTool),
            0)
      << read_file("stderr");
  auto rep = report();
  ASSERT_EQ(rep["sent_bytes"], std::to_string(300 * 1024)) << read_file("stderr");
  EXPECT_EQ(rep["dropped_frames"], "0");
  EXPECT_EQ(rep["unsent_bytes"], "0");
  EXPECT_EQ(rep["sent_frames"], rep["generated_frames"]);
  EXPECT_EQ(rep["timed_out"], "0");
  EXPECT_GE(std::stoll(rep["start_us"]), 0);

  ms::VerifyResult r = ms::verify_dir(dir_, {num(rep["sent_bytes"]), num(rep["generated_frames"])});
  EXPECT_TRUE(r.ok()) << r.summary() << "\n" << read_file("stderr");

  // Octal 021 in the tool's printf is 0x11, so five bytes are expected. With output processing
  // still on, the line feed would gain a carriage return and make six.
  EXPECT_EQ(read_file("rec"), "AT\x11\r\n");
  EXPECT_EQ(rep["rx_bytes"], "5");
  std::istringstream times(read_file("times"));
  uint64_t t, off, len, expect_off = 0;
  while (times >> t >> off >> len) {
    // Each line gives time, offset and length of one piece. The pieces must join without gap or
    // overlap, however the five bytes were split on arrival.
    EXPECT_EQ(off, expect_off);
    expect_off += len;
  }
  EXPECT_EQ(expect_off, 5u);

  // The same check through the command line.
  std::string verify = kSim + " --verify " + sq(dir_) + " --expect-frames " +
                       rep["generated_frames"] + " > /dev/null";
  EXPECT_EQ(run(verify + " --expect-bytes " + rep["sent_bytes"]), 0);
  // One byte too many in the expectation must turn the exit status from 0 to 1, which shows that
  // the option is really checked.
  EXPECT_EQ(run(verify + " --expect-bytes " + std::to_string(num(rep["sent_bytes"]) + 1)), 1);
}

INSTANTIATE_TEST_SUITE_P(Sim, EndModes, ::testing::Values("close", "hangup"),
                         [](const auto& info) { return std::string(info.param); });

// The tool sets the line raw and then never reads, so the port and the 64K buffer fill up and
// further frames have to be dropped. exec puts sleep in the shell's place.
TEST_F(ModemSim, StalledToolMakesTheBufferDropFramesAndIsTimedOut) {
  ASSERT_EQ(sim("--bytes 1M --rate 4M --buffer 64K --end none --timeout 2",
                "stty raw -echo -icrnl < {} && exec sleep 30"),
            0)
      << read_file("stderr");
  auto rep = report();
  EXPECT_GT(num(rep["dropped_frames"]), 0u);
  EXPECT_GT(num(rep["unsent_bytes"]), 0u);
  // Nothing may go missing from the books: what was sent, dropped and left over must add up to the
  // full 1048576 bytes.
  EXPECT_EQ(num(rep["sent_bytes"]) + num(rep["dropped_bytes"]) + num(rep["unsent_bytes"]), 1u << 20);
  EXPECT_EQ(rep["generated_bytes"], std::to_string(1 << 20));
  EXPECT_GE(num(rep["max_write_gap_ms"]), 1000u);
  EXPECT_EQ(rep["timed_out"], "1");
  // Signal 15 is SIGTERM. The simulator itself still exits with 0, since a timeout is something it
  // reports and not a failure of its own.
  EXPECT_EQ(rep["child_status"], "signal:15");
}

// The trace is eight times the size of the buffer, so the buffer alone could not hide a tool that
// does not keep up.
TEST_F(ModemSim, ReadingToolAtTheSameRateLosesNothing) {
  ASSERT_EQ(sim("--bytes 512K --rate 1M --buffer 64K --end close --timeout 20",
                "stty raw -echo -icrnl < {} && exec cat {} > trace.log"),
            0)
      << read_file("stderr");
  auto rep = report();
  EXPECT_EQ(rep["dropped_frames"], "0");
  EXPECT_EQ(rep["sent_bytes"], std::to_string(512 * 1024));
  ms::VerifyResult r = ms::verify_dir(dir_, {num(rep["sent_bytes"]), num(rep["generated_frames"])});
  EXPECT_TRUE(r.ok()) << r.summary();
}

TEST_F(ModemSim, TraceWaitsForTheHeartbeatsAskedFor) {
  std::string beat;
  // Writes each byte as a backslash and three octal digits for the shell's printf, for example
  // 0x7E as \176. The fixed width keeps a digit that follows from being read as part of the
  // escape.
  for (uint8_t b : ms::kHeartbeatFrame) beat += "\\" + std::to_string(b >> 6) + std::to_string((b >> 3) & 7) + std::to_string(b & 7);
  // Two frames half a second apart; the trace may only start after the second.
  ASSERT_EQ(sim("--bytes 64K --start-after-beats 2 --end close --timeout 20 --heartbeats " +
                    sq(dir_ + "/beats"),
                "stty raw -echo -icrnl < {} && printf '" + beat + "' > {} && sleep 0.5 && printf '" +
                    beat + "' > {} && exec cat {} > trace.log"),
            0)
      << read_file("stderr");
  auto rep = report();
  std::istringstream beats(read_file("beats"));
  int64_t t1 = -1, t2 = -1;
  uint64_t off;
  // Each line holds a time and an offset; the offsets are read just to get past them.
  beats >> t1 >> off >> t2 >> off;
  // Asks for 400 ms although the tool sleeps 500, because the times are those of arrival and the
  // first frame may be noticed late.
  ASSERT_GE(t2 - t1, 400000) << read_file("beats");
  EXPECT_GE(std::stoll(rep["start_us"]), t2);
  EXPECT_EQ(rep["rx_heartbeats"], "2");
  ms::VerifyResult r = ms::verify_dir(dir_, {64 * 1024, num(rep["generated_frames"])});
  EXPECT_TRUE(r.ok()) << r.summary();
  // The last trace byte went out after the start and before the end action.
  EXPECT_GT(std::stoll(rep["last_sent_us"]), std::stoll(rep["start_us"]));
  EXPECT_LE(std::stoll(rep["last_sent_us"]), std::stoll(rep["end_us"]));
}

TEST_F(ModemSim, TraceWaitsForTheRuleFileAfterAFrame) {
  auto octal = [](const std::string& bytes) {
    std::string o;
    // The bytes are taken as unsigned: a negative char would shift to a negative number and spoil
    // the digits.
    for (unsigned char b : bytes)
      o += "\\" + std::to_string(b >> 6) + std::to_string((b >> 3) & 7) + std::to_string(b & 7);
    return o;
  };
  // The length is given explicitly, because a string built from the pointer alone would end at the
  // first zero byte.
  const std::string beat(reinterpret_cast<const char*>(ms::kHeartbeatFrame), 35);
  // 14 bytes, with CR, LF and control characters among them, so the rule also shows whether the
  // line passes them unchanged. The first 5 are "rule" and the CR.
  const std::string rule = "rule\r\n\x7e\x01 bytes";
  write_file("rule", reinterpret_cast<const uint8_t*>(rule.data()), rule.size());
  // The rule's first half before a frame counts for nothing; after the
  // frame the rule comes in two pieces half a second apart.
  ASSERT_EQ(sim("--bytes 64K --start-after-rule " + sq(dir_ + "/rule") +
                    " --end close --timeout 20 --record-times " + sq(dir_ + "/times"),
                "stty raw -echo -icrnl < {} && printf '" + octal(rule.substr(0, 5)) + octal(beat) +
                    octal(rule.substr(0, 5)) + "' > {} && sleep 0.5 && printf '" +
                    octal(rule.substr(5)) + "' > {} && exec cat {} > trace.log"),
            0)
      << read_file("stderr");
  auto rep = report();
  std::istringstream times(read_file("times"));
  int64_t t = -1, last = -1;
  uint64_t off, len, total = 0;
  while (times >> t >> off >> len) {
    last = t;
    // After the loop this is the end of the last piece, that is, all bytes received: 5 + 35 + 14 =
    // 54.
    total = off + len;
  }
  ASSERT_EQ(total, 5 + 35 + rule.size()) << read_file("times");
  EXPECT_GE(std::stoll(rep["start_us"]), last);
  ms::VerifyResult r = ms::verify_dir(dir_, {64 * 1024, num(rep["generated_frames"])});
  EXPECT_TRUE(r.ok()) << r.summary();

  // A frame followed by other bytes never starts the trace.
  ASSERT_EQ(sim("--bytes 64K --start-after-rule " + sq(dir_ + "/rule") + " --end close --timeout 2",
                "stty raw -echo -icrnl < {} && printf '" + octal(beat) + "other' > {} && exec sleep 10"),
            0);
  // The report now comes from the second run. The tool sleeps longer than the timeout of 2
  // seconds, so the run ends by the timeout with nothing sent.
  EXPECT_EQ(report()["timed_out"], "1");
  EXPECT_EQ(report()["sent_bytes"], "0");
}

TEST_F(ModemSim, ReportsWhatTheCommandUsed) {
  // 16 MiB resident in a child the command waits for, and some CPU.
  ASSERT_EQ(sim("--bytes 64K --end close --timeout 20",
                "stty raw -echo -icrnl < {} && dd if=/dev/zero of=/dev/null bs=16M count=20 2>/dev/null"
                " && exec cat {} > trace.log"),
            0)
      << read_file("stderr");
  auto rep = report();
  // dd holds a 16 MiB block but is a child of the shell, so the figure must include processes that
  // the command itself waited for.
  EXPECT_GE(std::stoll(rep["child_maxrss_kb"]), 16 * 1024);
  // Just the sum has to be positive: so short a run may be booked wholly as user or wholly as
  // system time.
  EXPECT_GT(std::stoll(rep["child_user_us"]) + std::stoll(rep["child_sys_us"]), 0);
  EXPECT_GE(std::stoll(rep["child_user_us"]), 0);
  EXPECT_GE(std::stoll(rep["child_sys_us"]), 0);
}

TEST_F(ModemSim, WithoutCommandPrintsTheSlavePathAndServesIt) {
  FILE* p = popen((kSim + " --bytes 100K --end close --timeout 20").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char path[256] = {};
  // Waits until the simulator has printed the path, so the slave exists by the time it is opened.
  ASSERT_NE(fgets(path, sizeof path, p), nullptr);
  path[strcspn(path, "\n")] = 0;
  int fd = open(path, O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // Clears ICANON, ECHO and ICRNL, the flags that Pty::is_raw() looks at, so the line counts as
  // set up.
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  Bytes got, buf(4096);
  // End of file and a read error both end the loop, as either can follow when the other side is
  // closed. Whether all the bytes came is decided by the verifier below.
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
  close(fd);
  char rest[16];
  EXPECT_EQ(fgets(rest, sizeof rest, p), nullptr) << "only the path goes to stdout";
  // pclose() waits for the simulator and returns its status, so this also checks that it ended by
  // itself without error.
  EXPECT_EQ(pclose(p), 0);
  ms::VerifyResult r = ms::verify_bytes(got.data(), got.size(), {100 * 1024, std::nullopt});
  EXPECT_TRUE(r.ok()) << r.summary();
}

// Covers an unknown mode, a bad size suffix, a buffer size that is refused and an unknown option.
// Status 2 keeps these apart from the 1 of a failed verification.
TEST_F(ModemSim, UsageErrorsExitWith2) {
  for (const char* args : {"--end sideways", "--bytes 12Q", "--buffer 1K", "--no-such-option"})
    EXPECT_EQ(run(kSim + " " + args + " 2>/dev/null"), 2) << args;
}

TEST(HeartbeatScanner, FindsFramesSplitAnywhereAmongOtherBytes) {
  using modem_sim::kHeartbeatFrame;
  std::vector<uint8_t> stream(kHeartbeatFrame, kHeartbeatFrame + 35);
  std::vector<uint8_t> rule = {0x01, 0xAA, 0xAA, 0x7E, 0x00};  // a frame's start, then not
  stream.insert(stream.end(), rule.begin(), rule.end());
  stream.insert(stream.end(), kHeartbeatFrame, kHeartbeatFrame + 35);
  stream.insert(stream.end(), kHeartbeatFrame, kHeartbeatFrame + 34);  // cut short
  // 34, 35 and 36 lie around the frame length of 35, so the cuts drift through the frames; 1000
  // takes the whole stream of 109 bytes in one call.
  for (size_t piece : {1, 7, 34, 35, 36, 1000}) {
    SCOPED_TRACE(piece);
    // A new scanner for each piece size, since it carries a partly matched frame from one feed()
    // to the next.
    modem_sim::HeartbeatScanner scanner;
    std::vector<uint64_t> found;
    for (size_t off = 0; off < stream.size(); off += piece) {
      auto f = scanner.feed(&stream[off], std::min(piece, stream.size() - off));
      found.insert(found.end(), f.begin(), f.end());
    }
    // Offsets count from the start of the stream, not of the piece: the second frame begins after
    // 35 + 5 bytes. The last one lacks a byte and must not be reported.
    EXPECT_EQ(found, (std::vector<uint64_t>{0, 40}));
  }
}

TEST(Receiver, TheRuleFileCountsAfterTheFrameRightBeforeIt) {
  // A frame, then another in the rule file's place (a reset: the first was
  // sent before it), then the rule file: it arrived, in whatever pieces.
  using modem_sim::kHeartbeatFrame;
  std::string rule(3000, '\0');
  // As 7 is odd, the low byte runs through all 256 values before it repeats, so the rule contains
  // zeros and the bytes that frames are made of.
  for (size_t i = 0; i < rule.size(); i++) rule[i] = static_cast<char>(i * 7);
  std::vector<uint8_t> beat(kHeartbeatFrame, kHeartbeatFrame + 35);
  std::vector<uint8_t> stream = beat;
  stream.insert(stream.end(), beat.begin(), beat.end());
  stream.insert(stream.end(), rule.begin(), rule.end());
  // 35 and 70 make a piece end exactly where a frame does, 36 and 100 cut across the borders, and
  // 4096 takes all 3070 bytes at once.
  for (size_t piece : {1, 35, 36, 70, 100, 4096}) {
    SCOPED_TRACE(piece);
    for (bool whole : {true, false}) {
      modem_sim::Receiver rx;
      rx.expect_rule(rule);
      // The second round holds back the last byte, and then the rule must not count as arrived.
      size_t end = whole ? stream.size() : stream.size() - 1;
      for (size_t off = 0; off < end; off += piece)
        rx.consume(&stream[off], std::min(piece, end - off), 0);
      EXPECT_EQ(rx.rule_arrived(), whole);
      // Both frames are counted in either round, as the missing byte belongs to the rule.
      EXPECT_EQ(rx.heartbeats(), 2u);
    }
  }
}

}  // namespace
