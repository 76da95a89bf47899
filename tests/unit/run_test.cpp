// A run as the tool's main starts it, in-process: what it leaves behind
// when it ends early.
#include "qrv_config.h"
#include "qrv_logfolder.h"
#include "qrv_run.h"

#include <gtest/gtest.h>

namespace {

// Runs follow one another in one process where the tool is run in-process:
// one that ends before its capture (no port) renewed nothing, whatever the
// run before it did.
TEST(Run, ARunThatEndsBeforeItsCaptureCountsNoRenewal)
{
    g_count_file_number = 7;  // as a run before it left it
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrv_run("/nonexistent/ttyUSB0", &qrv_default_limits), -1);
    fflush(stdout);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Opening AT interface failed, please retry...\r\nTracePortInit failed\r\n");
    EXPECT_EQ(g_count_file_number, 0);
}

}  // namespace
