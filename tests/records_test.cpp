// The change record queue: what a record holds, the two retrieval commands with their wait and
// unblock rules, bad requests, and the flushes at the last close of the control device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

// Test entry of the driver: a retrieval whose delivery fails, with `between` run after the take.
int test_failed_retrieval(int size, void (*between)(void));

namespace {

using namespace std::chrono_literals;

class Records : public qeltest::QelFixture {
protected:
    // A tracking session of our own (not listed anywhere): the records only point at it.
    void SetUp() override
    {
        QelFixture::SetUp();
        cts_a_.dev = (8u << 20) | 16u;
        cts_a_.start_sect = 2048;
        cts_b_.dev = (8u << 20) | 70000u;
    }

    // Queues one record of a write at `sector` of `bytes` through cts.
    void queue(struct ct_session* cts, sector_t sector, unsigned bytes)
    {
        struct bio b{};
        b.bi_iter.bi_sector = sector;
        b.bi_iter.bi_size = bytes;
        record_change(cts, &b, 0);
    }

    struct Result {
        long rc;
        int tracking;
        int inqueue;
        std::vector<change_record_usr_v2> recs;  // version 1 widened
    };

    // Issues command 29 (v1) or 42 (v2) with an array of `size` entries, as the agent.
    Result retrieve(int version, int size) { return retrieve_as(agent(), ctl_fd(), version, size); }

    Result retrieve_as(sim::Process& p, int fd, int version, int size)
    {
        Result r{};
        size_t n = size > 0 ? (size_t)size : 1;
        if (version == 1) {
            auto* req = agent_alloc<change_recrod_request>();
            auto* cru = agent_alloc<change_record_usr>(n);
            req->size = size;
            req->cru = uaddr(cru);
            r.rc = ioctl_as(p, fd, QEL_IOCTL_GET_CHANGED_RECORDS, (unsigned long)req);
            r.tracking = req->tracking;
            r.inqueue = req->inqueue;
            EXPECT_EQ(req->size, size);
            for (long i = 0; i < r.rc; i++)
                r.recs.push_back({cru[i].major, cru[i].minor, cru[i].start_sector, cru[i].num_sectors});
        } else {
            auto* req = agent_alloc<change_recrod_request_v2>();
            auto* cru = agent_alloc<change_record_usr_v2>(n);
            req->size = size;
            req->cru = uaddr(cru);
            r.rc = ioctl_as(p, fd, QEL_IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)req);
            r.tracking = req->tracking;
            r.inqueue = req->inqueue;
            for (long i = 0; i < r.rc; i++)
                r.recs.push_back(cru[i]);
        }
        return r;
    }

    // Runs a retrieval on a thread of the agent; the result lands in `out`.
    sim::Thread retrieve_async(int size, Result* out, std::atomic<bool>* done)
    {
        int fd = ctl_fd();
        return agent().run([this, size, out, done, fd] {
            *out = retrieve_in_task(fd, size);
            done->store(true);
        });
    }

    // The same as retrieve(), from a task of the agent that is already current.
    Result retrieve_in_task(int fd, int size)
    {
        Result r{};
        auto* req = agent_alloc<change_recrod_request_v2>();
        auto* cru = agent_alloc<change_record_usr_v2>(size > 0 ? (size_t)size : 1);
        req->size = size;
        req->cru = uaddr(cru);
        r.rc = sim::sys_ioctl(fd, QEL_IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)req);
        r.tracking = req->tracking;
        r.inqueue = req->inqueue;
        for (long i = 0; i < r.rc; i++)
            r.recs.push_back(cru[i]);
        return r;
    }

    long unblock() { return ioctl(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul); }

    static bool stays_waiting(std::atomic<bool>& done)
    {
        std::this_thread::sleep_for(40ms);
        return !done.load();
    }

    struct ct_session cts_a_{};
    struct ct_session cts_b_{};
};

// Queue of 5, size 3: the 3 oldest at once, 2 left.
TEST_F(Records, RetrievalTakesTheOldestAtOnce)
{
    for (sector_t s = 0; s < 5; s++)
        queue(&cts_a_, 2048 + s * 8, 4096);
    Result r = retrieve(2, 3);
    ASSERT_EQ(r.rc, 3);
    EXPECT_EQ(r.inqueue, 2);
    EXPECT_EQ(r.tracking, 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(r.recs[i].major, 8u);
        EXPECT_EQ(r.recs[i].minor, 16u);
        EXPECT_EQ(r.recs[i].start_sector, (u64)i * 8);
        EXPECT_EQ(r.recs[i].num_sectors, 8u);
    }
    EXPECT_EQ(records_queued(), 2);
    Result rest = retrieve(1, 2);
    ASSERT_EQ(rest.rc, 2);
    EXPECT_EQ(rest.recs[0].start_sector, 24u);
    EXPECT_EQ(rest.inqueue, 0);
}

// What one record holds: the tracked device's numbers (version 1 keeps the low 16 bits), the
// sector counted from the tracked device's start, and the length rounded up to sectors.
TEST_F(Records, RecordFields)
{
    struct Case {
        int version;
        struct ct_session* cts;
        sector_t sector;
        unsigned bytes;
        u64 major, minor, start, sectors;
    } cases[] = {
        {1, &cts_b_, 40, 4096, 8, 4464, 40, 8},
        {2, &cts_b_, 40, 4096, 8, 70000, 40, 8},
        {2, &cts_a_, 2148, 1000, 8, 16, 100, 2},
        {2, &cts_a_, 2048, 0, 8, 16, 0, 0},
    };
    for (auto& c : cases) {
        queue(c.cts, c.sector, c.bytes);
        Result r = retrieve(c.version, 1);
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(r.recs[0].major, c.major) << c.version << " " << c.minor;
        EXPECT_EQ(r.recs[0].minor, c.minor) << c.version;
        EXPECT_EQ(r.recs[0].start_sector, c.start) << c.version << " " << c.minor;
        EXPECT_EQ(r.recs[0].num_sectors, c.sectors) << c.version << " " << c.minor;
    }
}

// Queue of 2, size 10: the retrieval waits; an unblock from another thread releases it with the 2.
TEST_F(Records, UnblockReleasesAWaitingRetrieval)
{
    queue(&cts_a_, 2048, 4096);
    queue(&cts_a_, 2056, 4096);
    Result r{};
    std::atomic<bool> done{false};
    sim::Thread t = retrieve_async(10, &r, &done);
    EXPECT_TRUE(stays_waiting(done)) << "a retrieval of 10 with 2 queued did not wait";
    EXPECT_EQ(unblock(), 0);
    t.join();
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.inqueue, 0);
}

// An unblock while nobody waits: the next retrieval does not wait; the one after it waits again,
// until enough records arrive.
TEST_F(Records, UnblockWithNobodyWaitingIsConsumedByTheNextRetrieval)
{
    EXPECT_EQ(unblock(), 0);
    queue(&cts_a_, 2048, 4096);
    queue(&cts_a_, 2056, 4096);
    Result first = retrieve(2, 10);
    EXPECT_EQ(first.rc, 2);
    EXPECT_EQ(atomic_read(&record_list_unblock), 0);

    Result r{};
    std::atomic<bool> done{false};
    sim::Thread t = retrieve_async(3, &r, &done);
    EXPECT_TRUE(stays_waiting(done)) << "the unblock was consumed twice";
    for (sector_t s = 0; s < 3; s++)
        queue(&cts_a_, 2048 + s * 8, 512);
    t.join();
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.inqueue, 0);
}

// Size 0: no wait, nothing taken, the queue length reported.
TEST_F(Records, SizeZeroTakesNothing)
{
    for (int i = 0; i < 4; i++)
        queue(&cts_a_, 2048, 512);
    for (int v : {1, 2}) {
        Result r = retrieve(v, 0);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.inqueue, 4);
        EXPECT_EQ(r.tracking, 1);
    }
    EXPECT_EQ(records_queued(), 4);
}

// A signal ends the wait; the retrieval returns what is queued.
TEST_F(Records, SignalEndsTheWait)
{
    queue(&cts_a_, 2048, 4096);
    Result r{};
    std::atomic<bool> done{false};
    sim::Thread t = retrieve_async(5, &r, &done);
    EXPECT_TRUE(stays_waiting(done));
    t.signal(10);
    t.join();
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.inqueue, 0);
}

// Writers on several CPUs: a retrieval that waits for all their records is woken by the last of
// them wherever it was queued, gets every one, each writer's in its order, and a size-0
// retrieval counts what another CPU queued. A flush drops what other CPUs queued too.
TEST_F(Records, RecordsOfWritersOnSeveralCPUsAllReachTheRetrieval)
{
    constexpr int kWriters = 4, kEach = 50;
    Result r{};
    std::atomic<bool> done{false};
    sim::Thread t = retrieve_async(kWriters * kEach, &r, &done);
    EXPECT_TRUE(stays_waiting(done));
    std::vector<int> cpus(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([this, w, &cpus] {
            cpus[w] = kmodel_this_cpu();
            for (int i = 0; i < kEach; i++)
                queue(&cts_a_, 2048 + (sector_t)(w * 1000 + i) * 8, 4096);
        });
    for (auto& w : writers)
        w.join();
    std::vector<int> distinct = cpus;
    std::sort(distinct.begin(), distinct.end());
    ASSERT_EQ(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), kWriters)
        << "the writers did not run on CPUs of their own";
    for (int i = 0; i < 200 && !done.load(); i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done.load()) << "the retrieval was not woken by the records of other CPUs";
    t.join();
    ASSERT_EQ(r.rc, kWriters * kEach);
    EXPECT_EQ(r.inqueue, 0);
    std::vector<int> next(kWriters, 0);
    for (const auto& rec : r.recs) {
        int w = (int)(rec.start_sector / 8 / 1000), i = (int)(rec.start_sector / 8 % 1000);
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(i, next[w]) << "writer " << w << "'s records came out of order";
        next[w] = i + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kEach));

    std::thread other([this] { queue(&cts_a_, 2048, 512); });
    other.join();
    EXPECT_EQ(retrieve(1, 0).inqueue, 1);
    std::thread again([this] { queue(&cts_b_, 2048, 512); });
    again.join();
    EXPECT_EQ(close_control(), 0);
    EXPECT_EQ(records_queued(), 0);
    EXPECT_EQ(atomic_read(&cts_a_.missed_write), 1);
    EXPECT_EQ(atomic_read(&cts_b_.missed_write), 1);
}

// A retrieval that goes to sleep while a writer on another CPU is queueing the record it waits
// for is woken by that writer: the writer's test for sleepers comes after its count is stored.
TEST_F(Records, ARetrievalThatSleepsWhileAWriterQueuesIsWoken)
{
    if (!kmodel::driver_sync_points())
        GTEST_SKIP() << "the driver's sync points are compiled out of this build";
    kmodel::set_strict_memory_order(true);  // a test for sleepers sees only what its barriers order
    qeltest::Event at_point, go;
    kmodel::on_sync_point("record_change:batch_locked", [&] {
        at_point.set();
        go.wait_for(10s);
    });
    std::thread writer([this] { queue(&cts_a_, 2048, 4096); });
    ASSERT_TRUE(at_point.wait_for(5s));
    Result r{};
    std::atomic<bool> done{false};
    sim::Thread t = retrieve_async(1, &r, &done);
    EXPECT_TRUE(stays_waiting(done));
    go.set();
    writer.join();
    kmodel::clear_sync_points();
    for (int i = 0; i < 200 && !done.load(); i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done.load()) << "the wake-up was lost";
    if (!done.load())
        unblock();
    t.join();
    EXPECT_EQ(r.rc, 1);
}

// A queued record of a session that missed writes reports tracking 0.
TEST_F(Records, MissedWriteReportsTrackingOff)
{
    queue(&cts_a_, 2048, 4096);
    atomic_set(&cts_a_.missed_write, 1);
    Result r = retrieve(2, 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.tracking, 0);
    // And from then on nothing is recorded for it.
    queue(&cts_a_, 2048, 4096);
    EXPECT_EQ(records_queued(), 0);
    EXPECT_TRUE(logged(3, "qel: ERROR: record_change Error!"));
}

// Requests that cannot be served are refused with their message and lose nothing: a bad request
// address, a size that cannot be allocated, an array the agent's memory cannot take.
TEST_F(Records, BadRequestsLoseNothing)
{
    for (sector_t s = 0; s < 3; s++)
        queue(&cts_a_, 2048 + s * 8, 4096);

    EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS, 0x10ul), -1);
    EXPECT_TRUE(logged(3, "qel: ERROR: Could not copy request from user space.")) << log_dump();

    for (int size : {-1, 1 << 30, 0x7fffffff}) {
        kmodel::log_clear();
        auto* req = agent_alloc<change_recrod_request_v2>();
        req->size = size;
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), -1) << size;
        EXPECT_TRUE(logged(3, "qel: ERROR: Could not allocate cru.")) << size;
    }

    auto* req = agent_alloc<change_recrod_request>();
    req->size = 2;
    req->cru = 0x1000;  // not mapped
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS, req), -1);
    EXPECT_TRUE(logged(3, "qel: ERROR: failed to copy cru to user space, change tracking is now being disabled."))
        << log_dump();
    EXPECT_EQ(records_queued(), 3);

    // A request the agent may read but not write: the answer cannot be given back.
    for (unsigned int cmd : {QEL_IOCTL_GET_CHANGED_RECORDS, QEL_IOCTL_GET_CHANGED_RECORDS_V2}) {
        kmodel::log_clear();
        auto* ro = static_cast<change_recrod_request_v2*>(agent().map(4096, /*writable=*/false));
        ro->size = 2;
        ro->cru = uaddr(agent_alloc<change_record_usr_v2>(2));
        EXPECT_EQ(ioctl(cmd, ro), -1);
        EXPECT_TRUE(logged(3, "qel: ERROR: Failed to copy crr to user space, change tracking is now being disabled."))
            << log_dump();
        EXPECT_EQ(records_queued(), 3);
    }

    Result r = retrieve(2, 3);
    ASSERT_EQ(r.rc, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(r.recs[i].start_sector, (u64)i * 8) << "records came back out of order";
}

// Records a retrieval could not deliver go back to the head of the queue in their order, unless
// an unload flush ran since they were taken: that flush would have dropped them, and their
// tracking sessions may already be released, so they must not reach the queue again.
TEST_F(Records, UndeliveredRecordsComeBackUnlessAnUnloadFlushedMeanwhile)
{
    for (sector_t s = 0; s < 3; s++)
        queue(&cts_a_, 2048 + s * 8, 4096);
    EXPECT_EQ(test_failed_retrieval(2, nullptr), 2);
    ASSERT_EQ(records_queued(), 3);
    std::vector<sector_t> order;
    struct change_record* r;
    test_sweep_change_records();
    list_for_each_entry(r, &record_list, list) order.push_back(r->start_sector);
    EXPECT_EQ(order, (std::vector<sector_t>{0, 8, 16}));

    EXPECT_EQ(test_failed_retrieval(2, [] { shutdown_flush_changed_recores(); }), 2);
    EXPECT_EQ(records_queued(), 0);
    EXPECT_TRUE(list_empty(&record_list));

    // Later failed deliveries put their records back again.
    queue(&cts_a_, 2048, 512);
    EXPECT_EQ(test_failed_retrieval(1, nullptr), 1);
    EXPECT_EQ(records_queued(), 1);
}

// The last close of the control device drops the queue and marks the sessions of its records as
// having missed writes.
TEST_F(Records, LastCloseFlushesTheQueue)
{
    for (int i = 0; i < 7; i++)
        queue(i % 2 ? &cts_a_ : &cts_b_, 2048 + i, 512);
    ASSERT_EQ(records_queued(), 7);
    EXPECT_EQ(close_control(), 0);
    EXPECT_EQ(records_queued(), 0);
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&cts_a_.missed_write), 1);
    EXPECT_EQ(atomic_read(&cts_b_.missed_write), 1);
}

// Unload drops the queue without touching the records' sessions.
TEST_F(Records, ShutdownFlushDropsEverything)
{
    for (int i = 0; i < 3; i++)
        queue(&cts_a_, 2048, 512);
    shutdown_flush_changed_recores();
    EXPECT_EQ(records_queued(), 0);
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&cts_a_.missed_write), 0);
    EXPECT_NE(atomic_read(&record_list_unblock), 0);
}

// Through the whole stack: a 4096-byte write at disk sector 2148 of a tracked partition that
// starts at 2048 is one record of the partition, sector 100, 8 sectors.
TEST_F(Records, TrackedPartitionWrite)
{
    sim::MemoryDisk& d = make_disk("sda", 64ull << 20, {40960});
    mount_fs(d.partition(1), 4096);
    int id = start_snapshot(d.partition_dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GE(id, 0);
    Result before = retrieve(2, 0);
    sim::Process& w = machine().spawn("writer");
    int rc = w.call([&] {
        struct bio* b = bio_alloc(d.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
        struct page* p = alloc_page(GFP_KERNEL);
        b->bi_iter.bi_sector = 2148;
        bio_add_page(b, p, 4096, 0);
        int r = submit_bio_wait(b);
        __free_page(p);
        bio_put(b);
        return r;
    });
    ASSERT_EQ(rc, 0);
    Result r = retrieve(2, before.inqueue + 1);
    ASSERT_EQ(r.rc, before.inqueue + 1);
    const change_record_usr_v2& rec = r.recs.back();
    EXPECT_EQ(rec.major, MAJOR(d.partition_dev(1)));
    EXPECT_EQ(rec.minor, MINOR(d.partition_dev(1)));
    EXPECT_EQ(rec.start_sector, 100u);
    EXPECT_EQ(rec.num_sectors, 8u);
    EXPECT_EQ(r.tracking, 1);
}

// A tracking session outlives the snapshot that started it. A later snapshot of the same device
// started without the tracking bit neither ends it nor takes its place: writes are recorded
// while that snapshot runs and after it stopped, and the drain keeps reporting tracking.
TEST_F(Records, TrackingGoesOnThroughASnapshotStartedWithoutTheTrackingBit)
{
    sim::MemoryDisk& d = make_disk("sda", 64ull << 20, {40960});
    mount_fs(d.partition(1), 4096);
    dev_t dev = d.partition_dev(1);
    int first = start_snapshot(dev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GE(first, 0);
    ASSERT_EQ(stop_session(first), 0);
    int second = start_snapshot(dev, QEL_MODE_USER_SPACE_FILE);
    ASSERT_GE(second, 0);

    sim::Process& w = machine().spawn("writer");
    auto drained_write = [&](sector_t sector) {
        if (int queued = records_queued())
            retrieve(2, queued);
        std::vector<u8> data(4096, 't');
        EXPECT_EQ(w.call([&] { return qeltest::do_io(d.partition(1), REQ_OP_WRITE, sector, data.data(), data.size()); }),
                  0);
        // A drain waits until as many records as it asks for are queued: it asks for what is there.
        int queued = records_queued();
        if (queued == 0)
            return Result{0, -1, 0, {}};
        return retrieve(2, queued);
    };
    struct Step {
        const char* when;
        sector_t sector;
    } steps[] = {{"while the snapshot without tracking runs", 200}, {"after it stopped", 400}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.when);
        if (st.sector == 400)
            ASSERT_EQ(stop_session(second), 0);
        Result r = drained_write(st.sector);
        ASSERT_EQ(r.rc, 1);
        EXPECT_EQ(r.recs[0].major, MAJOR(dev));
        EXPECT_EQ(r.recs[0].minor, MINOR(dev));
        EXPECT_EQ(r.recs[0].start_sector, st.sector);
        EXPECT_EQ(r.recs[0].num_sectors, 8u);
        EXPECT_EQ(r.tracking, 1);
    }
}

// No memory for a record: the tracking session is disabled once, the next retrieval reports
// tracking 0, and later writes to the range are not recorded.
TEST_F(Records, RecordAllocationFailureDisablesTracking)
{
    sim::MemoryDisk& d = make_disk("sda", 64ull << 20);
    mount_fs(d.bdev(), 4096);
    int id = start_snapshot(d.dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GE(id, 0);
    Result queued = retrieve(2, 0);
    if (queued.inqueue)
        retrieve(2, queued.inqueue);
    sim::Process& w = machine().spawn("writer");
    auto write_at = [&](sector_t s) {
        return w.call([&] {
            struct bio* b = bio_alloc(d.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
            struct page* p = alloc_page(GFP_KERNEL);
            b->bi_iter.bi_sector = s;
            bio_add_page(b, p, 4096, 0);
            int r = submit_bio_wait(b);
            __free_page(p);
            bio_put(b);
            return r;
        });
    };
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    plan.cache = "vmo_record_cache";
    plan.persistent = true;
    kmodel::fault_arm(plan);
    ASSERT_EQ(write_at(800), 0);
    kmodel::fault_disarm();
    const std::string info = "qel: INFO: CTS has been disabled " + std::to_string(MAJOR(d.dev())) + "." +
                             std::to_string(MINOR(d.dev())) + "[0+" + std::to_string(d.capacity()) + "]";
    EXPECT_EQ(count_logged(6, info), 1) << log_dump();
    EXPECT_TRUE(logged(3, "qel: ERROR: record_change Error!"));

    ASSERT_EQ(write_at(1600), 0);
    EXPECT_EQ(count_logged(6, info), 1);
    Result r = retrieve(2, 0);
    EXPECT_EQ(r.inqueue, 0) << "a write of a disabled range was recorded";
    EXPECT_EQ(r.tracking, 0);
}

}  // namespace
