// Signals and the thread the agent lends. The thread shields only itself (its own blocked mask):
// the signal table is the agent's whole process's, and one that ignores every signal would leave
// the agent, and what it starts, unkillable. A killed agent ends the thread's service as a thread
// that leaves does: the session fails with its reason and later requests end with an I/O error.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "tests/support/qel_fixture.h"

namespace {

class LentThreadSignals : public qeltest::QelFixture {};

TEST_F(LentThreadSignals, OnlyTheLentThreadIsShieldedAndAKillEndsItsService)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);
    qeltest::LentThread& t = lend_io_thread(id);

    // A first write is preserved through the thread.
    std::vector<char> data(4096, 'a');
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, 0, data.data(), data.size()), 0);

    // The process's dispositions are the agent's own.
    struct sighand_struct* sh = agent().task()->sighand;
    for (int sig = 1; sig <= KERNEL_NSIG; sig++)
        ASSERT_EQ(sh->action[sig - 1].handler, SIG_DFL) << "signal " << sig;

    // A signal the thread blocks neither wakes nor ends it.
    t.thread.signal(SIGTERM);
    EXPECT_FALSE(wait_returned(t, 300));
    EXPECT_FALSE(signal_pending(t.thread.task()));
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, 64, data.data(), data.size()), 0);

    // SIGKILL cannot be blocked: the thread leaves, the session fails with its reason.
    t.thread.signal(SIGKILL);
    ASSERT_TRUE(wait_returned(t)) << "a killed agent's thread went on serving\n" << log_dump();
    EXPECT_TRUE(logged(qeltest::ERR, qeltest::E("Disabling QEL session (1) due to thread error."))) << log_dump();
    auto* gs = agent_alloc<get_string>();
    gs->id = id;
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
    EXPECT_STREQ(gs->string, "THREAD ERROR");

    // A read of the preserved block has nobody to serve it: it ends with an I/O error.
    struct block_device* snap = get_blkdev_replica(id)->disk->part0;
    std::vector<char> back(4096);
    EXPECT_NE(qeltest::do_io(snap, REQ_OP_READ, 0, back.data(), back.size()), 0);
}

}  // namespace
