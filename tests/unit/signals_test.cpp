// The stop signals as the tool catches them, in a child whose signal state
// the test may change.
#include "harness.h"
#include "qrv_signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace {

using harness::in_child;

TEST(StopSignals, AHangUpIsAStopUnlessTheToolWasStartedWithItIgnored)
{
    EXPECT_EQ(in_child([] {
                  qrv_catch_stop_signals();
                  kill(getpid(), SIGHUP);
                  return qrv_pause(1) == -1 && g_stop_requested ? 0 : 1;
              }),
              0);
    // nohup starts a program so, to outlive the terminal it came from.
    EXPECT_EQ(in_child([] {
                  signal(SIGHUP, SIG_IGN);
                  qrv_catch_stop_signals();
                  kill(getpid(), SIGHUP);
                  return qrv_pause(1) == 0 && !g_stop_requested ? 0 : 1;
              }),
              0);
}

}  // namespace
