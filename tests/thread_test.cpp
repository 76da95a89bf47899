// A worker thread: started, asked to stop, its waits cut short by the stop,
// joined; and its creation failing.
#include "qrv_thread.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace {

// A body that waits in turns of wait_ms until asked to stop, counting the
// turns that ran out and recording how its last wait ended.
struct Waiter {
    struct qrv_worker worker;
    long wait_ms = 0;
    std::atomic<int> timeouts{0};
    std::atomic<int> last{-1};
    std::atomic<bool> started{false};

    Waiter() { qrv_worker_init(&worker); }
    ~Waiter() { qrv_worker_destroy(&worker); }

    static void *body(void *arg)
    {
        Waiter *w = static_cast<Waiter *>(arg);
        int stopped;
        w->started = true;
        while (!(stopped = qrv_worker_wait_ms(&w->worker, w->wait_ms)))
            w->timeouts++;
        w->last = stopped;
        return nullptr;
    }
    void wait_started()
    {
        while (!started)
            sched_yield();
    }
};

TEST(Worker, AStopCutsAWaitShortAndTheThreadIsJoined)
{
    Waiter w;
    w.wait_ms = 600 * 1000L;  // far beyond the test's time: only a stop ends it
    ASSERT_EQ(qrv_worker_start(&w.worker, Waiter::body, &w), 0);
    EXPECT_TRUE(w.worker.running);
    w.wait_started();
    EXPECT_FALSE(qrv_worker_stop_asked(&w.worker));
    qrv_worker_stop(&w.worker);
    EXPECT_EQ(w.last, 1);
    EXPECT_EQ(w.timeouts, 0);
    EXPECT_FALSE(w.worker.running);
    EXPECT_TRUE(qrv_worker_stop_asked(&w.worker));
}

TEST(Worker, AWaitRunsItsTimeOnTheMonotonicClockWithoutAStop)
{
    Waiter w;
    w.wait_ms = 30;
    struct timespec before = qrv_clock_after_ms(0);
    struct timespec at_least = qrv_clock_add_ms(before, 3 * w.wait_ms);
    ASSERT_EQ(qrv_worker_start(&w.worker, Waiter::body, &w), 0);
    while (w.timeouts < 3)
        sched_yield();
    EXPECT_TRUE(qrv_clock_reached(&at_least));
    qrv_worker_stop(&w.worker);
    EXPECT_EQ(w.last, 1);
}

// A stop asked of a worker that runs no thread is cleared by its start: the
// new thread runs until it is asked again.
TEST(Worker, AStartClearsAStopAskedBeforeIt)
{
    Waiter w;
    w.wait_ms = 600 * 1000L;
    qrv_worker_ask_stop(&w.worker);
    EXPECT_TRUE(qrv_worker_stop_asked(&w.worker));
    ASSERT_EQ(qrv_worker_start(&w.worker, Waiter::body, &w), 0);
    w.wait_started();
    EXPECT_FALSE(qrv_worker_stop_asked(&w.worker));  // the start cleared it
    qrv_worker_ask_stop(&w.worker);
    qrv_worker_join(&w.worker);
    EXPECT_EQ(w.last, 1);
    EXPECT_EQ(w.timeouts, 0);
}

int failing_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

TEST(Worker, AFailedCreationIsReturnedAndNothingIsJoined)
{
    Waiter w;
    g_thread_create = failing_create;
    int err = qrv_worker_start(&w.worker, Waiter::body, &w);
    g_thread_create = pthread_create;
    EXPECT_EQ(err, EAGAIN);
    EXPECT_FALSE(w.worker.running);
    qrv_worker_stop(&w.worker);  // no thread: returns at once
    EXPECT_FALSE(w.started);
}

}  // namespace
