// Every request queued for a session's I/O thread is completed, exactly once, also when no thread
// will ever serve it: a session that has no thread when it is stopped or declared dead completes
// what it holds with an I/O error then, so neither its readers nor the control interface hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/hostio.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (real time) until done() holds. Whether it did.
template <class F>
bool eventually(F done, std::chrono::milliseconds bound = 10s)
{
    auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Liveness : public qeltest::QelFixture {
protected:
    // Requests queued for session id's thread (read under session_list_lock).
    static int queued(int id)
    {
        int n = -1;
        down_read(&session_list_lock);
        struct cow_session* cs = get_cow_session_by_id(id);
        if (cs && cs->thread_info && cs->thread_info->io_threads[0])
            n = atomic_read(&cs->thread_info->io_threads[0]->bio_list_count);
        up_read(&session_list_lock);
        return n;
    }
    dev_t snap_dev(int id) const { return MKDEV(QEL_CLONE_MAJOR, (unsigned)id); }
    // The agent writes one block of `fill` to snapshot device id through its page cache and
    // closes it, leaving the page dirty: the bytes written or the error.
    long write_through_page_cache(int id, char fill)
    {
        void* buf = agent_map(4096);
        std::memset(buf, fill, 4096);
        return agent().call([&]() -> long {
            int fd = sim::sys_open_dev(sim::NodeKind::Block, snap_dev(id), sim::OPEN_RDWR);
            if (fd < 0)
                return fd;
            long r = (long)sim::sys_pwrite(fd, buf, 4096, 8 * 4096);
            sim::sys_close(fd);
            return r;
        });
    }
};

// The agent wrote to the snapshot device through the page cache and closed it before any thread
// was lent. The stop flushes the device: the write-back cannot be stored by a thread that would
// first need the workLock the stop holds, so it ends with an I/O error and the stop goes through;
// the control interface stays usable.
TEST_F(Liveness, StopOfASessionWithoutAThreadDoesNotWaitForItsWriteBack)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    const int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);

    ASSERT_EQ(write_through_page_cache(id, 'p'), 4096) << log_dump();

    // The stop comes from a helper process of the agent (which may open the snapshot device to
    // flush it), so the agent's own thread can be lent while the stop runs.
    sim::ProcessOptions po;
    po.parent = agent().task();
    sim::Process& helper = machine().spawn("vmo-stop", po);
    auto* req = static_cast<snap_shot_request*>(helper.map(sizeof(snap_shot_request)));
    req->id = id;
    std::atomic<long> stop_rc{-1000};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        helper.call([&] {
            int ctl = sim::sys_open_dev(sim::NodeKind::Char, MKDEV(QEL_CTL_MAJOR, 0), sim::OPEN_RDWR);
            stop_rc.store(ctl < 0 ? ctl : sim::sys_ioctl(ctl, QEL_IOCTL_STOP_QL, (unsigned long)req));
            if (ctl >= 0)
                sim::sys_close(ctl);
        });
        stopped.store(true);
    });
    // A thread lent meanwhile waits for workLock; it must not keep the stop waiting either.
    ASSERT_TRUE(eventually([&] { return queued(id) == 1 || stopped.load(); }));
    qeltest::LentThread& t = lend_io_thread(id);
    if (!eventually([&] { return stopped.load(); })) {
        ADD_FAILURE() << "the stop hangs on the snapshot device's write-back\n" << log_dump();
        std::abort();  // workLock stays held: no later command could run
    }
    stopper.join();
    EXPECT_EQ(stop_rc.load(), 0) << log_dump();
    ASSERT_TRUE(wait_returned(t));
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(id), nullptr);
    // Every command that takes workLock works again.
    EXPECT_EQ(start_snapshot(disk.partition_dev(1)), 1);
}

// A snapshot read of a preserved block, made by a process the agent spawned, waits in the queue of
// a session that never got a thread; while it holds the device open, the device cannot be
// removed. The no-thread shutdown completes the read with an I/O error, so its reader lets go of
// the device and the session can be stopped.
TEST_F(Liveness, NoThreadShutdownCompletesQueuedSnapshotReads)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    const int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);

    // Block 32 is preserved: its copy-out waits in the queue, the block is marked copied.
    std::vector<char> data(4096, 'q');
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, 32 * 8, data.data(), data.size()), 0);
    ASSERT_EQ(queued(id), 1);

    sim::ProcessOptions po;
    po.parent = agent().task();
    sim::Process& child = machine().spawn("backup-reader", po);
    void* buf = child.map(4096);
    std::atomic<long> read_rc{-1000};
    std::atomic<bool> read_done{false};
    int fd = child.call([&] { return sim::sys_open_dev(sim::NodeKind::Block, snap_dev(id), sim::OPEN_RDONLY | sim::OPEN_DIRECT); });
    ASSERT_GE(fd, 0) << log_dump();
    std::thread reader([&] {
        read_rc.store(child.call([&] { return (long)sim::sys_pread(fd, buf, 4096, 32 * 4096); }));
        read_done.store(true);
    });
    ASSERT_TRUE(eventually([&] { return queued(id) == 2; })) << "the snapshot read was not queued";

    auto* req = agent_alloc<snap_shot_request>();
    req->id = id;
    EXPECT_EQ(ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, req), -1);
    if (!eventually([&] { return read_done.load(); })) {
        ADD_FAILURE() << "the queued snapshot read was left pending by the no-thread shutdown\n" << log_dump();
        std::abort();  // the reader holds the device and cannot be recovered
    }
    reader.join();
    child.call([&] { return sim::sys_close(fd); });
    EXPECT_LT(read_rc.load(), 0) << log_dump();
    // The reader has let go: the session can be stopped (the shutdown may have done it already).
    EXPECT_EQ(stop_session(id), 0) << log_dump();
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(id), nullptr);
}

// The flusher writes a snapshot device's dirty pages back through its request entry, which looks
// the replica up under rw_mutex; a snapshot device that cannot be added waits for the writeback
// work of its half-made disk as it is undone. Undone under rw_mutex, that is a deadlock with a
// flusher waiting for the lock (the kernel's lockdep reported it): the disk is added and undone
// outside it, the start fails cleanly and the next one works.
TEST_F(Liveness, ASnapshotDeviceThatCannotBeAddedIsUndoneOutsideTheReplicaLock)
{
    sim::MemoryDisk& disk = make_mounted_disk(2, 8192);
    const int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);
    lend_io_thread(id);
    ASSERT_EQ(write_through_page_cache(id, 'w'), 4096) << log_dump();
    struct blkdev_replica* r = get_blkdev_replica(id);
    ASSERT_NE(r, nullptr);
    struct task_struct* flusher = kmodel::create_kthread("kworker/u8:flush");
    std::thread([&] {
        kmodel::attach_current(flusher);
        EXPECT_EQ(kmodel::writeback_bdev(r->disk->part0), 0);
        kmodel::detach_current();
    }).join();
    kmodel::destroy_task(flusher);

    kmodel::FaultPlan p;
    p.site = "device_add_disk";
    p.fail_nth = 1;
    kmodel::fault_arm(p);
    EXPECT_EQ(ioctl(QEL_IOCTL_START_QL2, make_request(disk.partition_dev(2))), -1);
    kmodel::fault_disarm();
    std::vector<kmodel::Violation> v = take_violations();
    EXPECT_TRUE(v.empty()) << v[0].kind << ": " << v[0].message;
    EXPECT_EQ(start_snapshot(disk.partition_dev(2)), 2) << log_dump();
}

}  // namespace
