// The preemption storm of the kernel model: switched on, it injects preemptions at lock and
// might-sleep points (a window between two steps of a thread opens far more often than on a quiet
// machine); switched off, it injects none. Then the drain and unload sweep, run only under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "platform/platform.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/sweep_util.h"

namespace {

using namespace std::chrono_literals;

// Two threads each add 1 to a counter `rounds` times as a read, a might-sleep point and a write:
// the lost updates count how often one thread ran inside the other's window.
long lost_updates(int rounds)
{
    std::atomic<long> counter{0};
    auto body = [&] {
        for (int i = 0; i < rounds; i++) {
            long v = counter.load();
            might_sleep();
            counter.store(v + 1);
        }
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    return 2L * rounds - counter.load();
}

struct StormCase {
    const char* name;
    int permille;
    bool injects;
};

TEST(PreemptionStorm, InjectsPreemptionsOnlyWhileOn)
{
    kmodel::reset_for_test();
    for (StormCase c : {StormCase{"off", 0, false}, StormCase{"on", 1000, true}}) {
        SCOPED_TRACE(c.name);
        long long before = kmodel::storm_preemptions();
        if (c.permille)
            kmodel::set_preemption_storm(42, c.permille);
        long lost = lost_updates(300);
        kmodel::stop_preemption_storm();
        long long injected = kmodel::storm_preemptions() - before;
        if (c.injects) {
            EXPECT_EQ(injected, 600);  // every might-sleep point of both threads
            EXPECT_GT(lost, 0) << "no preemption ever landed inside the other thread's window";
        } else {
            EXPECT_EQ(injected, 0);
        }
    }
    kmodel::reset_for_test();
}

TEST(PreemptionStorm, ResetSwitchesItOff)
{
    kmodel::set_preemption_storm(7, 1000);
    kmodel::reset_for_test();
    long long before = kmodel::storm_preemptions();
    might_sleep();
    EXPECT_EQ(kmodel::storm_preemptions(), before);
}

// ---- the drain and unload sweep, under the storm ----
//
// Writers write a tracked, snapshotted partition (copy-outs stored by a lent thread, every write
// recorded) while a thread of the agent drains the change records in a loop; the unload command
// arrives in the middle. Every write completes, every drain returns, every drained record lies in
// the partition, and nothing is left queued, leaked or freed under a reader, for every seed.
class DrainUnderStorm : public qeltest::QelFixture, public ::testing::WithParamInterface<int> {
protected:
    void TearDown() override
    {
        kmodel::stop_preemption_storm();
        qeltest::QelFixture::TearDown();
    }
};

TEST_P(DrainUnderStorm, WritesDrainsAndAnUnloadAllFinish)
{
    const sector_t part_sectors = 16384;
    sim::MemoryDisk& disk = make_mounted_disk(1, part_sectors);
    struct block_device* part = disk.partition(1);
    const dev_t pdev = disk.partition_dev(1);
    const int id = start_snapshot(pdev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_EQ(id, 1);
    qeltest::LentThread& io = lend_io_thread(id);
    const long long injected_before = kmodel::storm_preemptions();
    kmodel::set_preemption_storm(sweep::storm_seed("drain storm", GetParam()), sweep::kStormPermille);

    std::atomic<bool> stop_writers{false}, stop_drain{false};
    std::atomic<long> writes{0}, write_errors{0};
    sim::Process& wp = machine().spawn("writer");
    std::vector<sim::Thread> writers;
    for (int w = 0; w < 2; w++) {
        writers.push_back(wp.run([&, w] {
            std::mt19937_64 rng(100 + (unsigned)w + 7 * (unsigned)GetParam());
            std::vector<char> data(4096, (char)('a' + w));
            while (!stop_writers.load()) {
                sector_t s = (rng() % (part_sectors / 8)) * 8;
                if (qeltest::do_io(part, REQ_OP_WRITE, s, data.data(), data.size()) != 0)
                    write_errors.fetch_add(1);
                writes.fetch_add(1);
            }
        }));
    }

    std::atomic<long> drained{0}, bad_drains{0}, outside{0};
    int ctl = ctl_fd();
    auto* req = agent_alloc<change_recrod_request_v2>();
    auto* cru = agent_alloc<change_record_usr_v2>(64);
    sim::Thread drainer = agent().run([&, ctl] {
        while (!stop_drain.load()) {
            std::memset(cru, 0, 64 * sizeof(*cru));
            req->size = 64;
            req->cru = uaddr(cru);
            long rc = sim::sys_ioctl(ctl, QEL_IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)req);
            if (rc < 0) {
                bad_drains.fetch_add(1);
                continue;
            }
            for (long i = 0; i < rc; i++) {
                if (cru[i].major != MAJOR(pdev) || cru[i].minor != MINOR(pdev) ||
                    cru[i].start_sector + cru[i].num_sectors > part_sectors)
                    outside.fetch_add(1);
            }
            drained.fetch_add(rc);
        }
    });

    auto until = std::chrono::steady_clock::now() + 10s;
    while (writes.load() < 200 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    EXPECT_TRUE(wait_returned(io));
    stop_writers.store(true);
    for (auto& t : writers)
        t.join();
    stop_drain.store(true);
    // A drain waiting for records that will never come is let go.
    EXPECT_EQ(ioctl(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul), 0);
    drainer.join();

    EXPECT_GE(writes.load(), 200);
    EXPECT_EQ(write_errors.load(), 0);
    EXPECT_EQ(bad_drains.load(), 0);
    EXPECT_EQ(outside.load(), 0);
    EXPECT_LE(drained.load(), writes.load());
    EXPECT_EQ(records_queued(), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_GT(kmodel::storm_preemptions(), injected_before) << "the storm never struck";
}

INSTANTIATE_TEST_SUITE_P(Storm, DrainUnderStorm, ::testing::Range(0, sweep::kStormCases));

}  // namespace
