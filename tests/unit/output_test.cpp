// The tool's lines on standard output: the bounded buffer, with the output
// thread writing into a pipe that the test reads or leaves full.
#include "qrv_config.h"
#include "qrv_output.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

using harness::now_s;

std::string numbered(int i)
{
    char line[32];
    snprintf(line, sizeof line, "line %05d\r\n", i);
    return line;
}

std::string left_out(long n)
{
    return "output too slow, " + std::to_string(n) + " lines left out\r\n";
}

// Reads a pipe to its end on a thread of its own, once started.
class Reader {
public:
    ~Reader() { rest(); }
    void start(int fd)
    {
        thread_ = std::thread([this, fd] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(lock_);
                got_.append(buf, (size_t)n);
            }
        });
    }
    bool started() const { return thread_.joinable(); }
    std::string got()
    {
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    // Waits up to seconds for text to appear.
    bool wait_for(const std::string &text, double seconds)
    {
        for (double end = now_s() + seconds; now_s() < end; usleep(10000))
            if (got().find(text) != std::string::npos)
                return true;
        return false;
    }
    // Everything up to the end of the pipe.
    std::string rest()
    {
        if (thread_.joinable())
            thread_.join();
        return got();
    }

private:
    std::thread thread_;
    std::mutex lock_;
    std::string got_;
};

// The output thread on a small pipe that nobody reads at first.
class StuckOutput : public testing::Test {
protected:
    static const int kTotal = 20000;  // 240,000 bytes of 12-byte lines

    void SetUp() override
    {
        ASSERT_EQ(pipe(fds_), 0);
        ASSERT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
        ASSERT_EQ(qrv_output_start(fds_[1]), 0);
        // The pipe and then the buffer fill up, and every line after that is
        // left out. None of this may wait for the output.
        double start = now_s();
        for (int i = 0; i < kTotal; i++)
            qrv_printf("line %05d\r\n", i);
        EXPECT_LT(now_s() - start, 1.0) << "printing waited for the output";
    }
    void TearDown() override
    {
        // Whatever the test did, the thread ends before the next test.
        if (!reader_.started())
            reader_.start(fds_[0]);
        qrv_output_finish();
        if (fds_[1] >= 0)
            close(fds_[1]);
        reader_.rest();
        close(fds_[0]);
    }
    // The lines kept, from the first on, and the output after them.
    int kept(const std::string &out, std::string &after)
    {
        int n = 0;
        while ((size_t)(n + 1) * 12 <= out.size() && out.compare(n * 12, 12, numbered(n)) == 0)
            n++;
        after = out.substr(n * 12);
        // The buffer full to its last whole line, and what the pipe took.
        EXPECT_GE(n * 12, QRV_OUTPUT_BUFFER_SIZE - 12);
        EXPECT_LE(n * 12, QRV_OUTPUT_BUFFER_SIZE + 2 * 4096);
        return n;
    }
    int fds_[2] = {-1, -1};
    Reader reader_;
};

TEST_F(StuckOutput, TheEndOfTheRunWaitsOnlySoLongThenTheRestComesOutWithTheCount)
{
    double start = now_s();
    qrv_output_finish();
    double took = now_s() - start;
    EXPECT_GE(took, QRV_OUTPUT_STALL_MS / 1000.0 - 0.05);
    EXPECT_LT(took, QRV_OUTPUT_DRAIN_MAX_S);

    // The output flows again: a second call waits until all is out.
    reader_.start(fds_[0]);
    qrv_output_finish();
    close(fds_[1]);
    fds_[1] = -1;
    std::string out = reader_.rest(), after;
    int n = kept(out, after);
    EXPECT_EQ(after, left_out(kTotal - n));
}

TEST_F(StuckOutput, OnceTheOutputFlowsTheCountComesWhereTheLinesWereLeftOut)
{
    reader_.start(fds_[0]);
    ASSERT_TRUE(reader_.wait_for(" lines left out\r\n", 10)) << reader_.got().size();
    qrv_puts("after\r");
    qrv_output_finish();
    close(fds_[1]);
    fds_[1] = -1;
    std::string out = reader_.rest(), after;
    int n = kept(out, after);
    EXPECT_EQ(after, left_out(kTotal - n) + "after\r\n");
}

TEST(Output, WithoutTheThreadLinesAreWrittenAtOnce)
{
    // What in-process use and the capture of standard output rely on.
    testing::internal::CaptureStdout();
    qrv_printf("read trace [%d]\r\n", 2048);
    qrv_puts("open tracelog failed");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read trace [2048]\r\nopen tracelog failed\n");
}

}  // namespace
