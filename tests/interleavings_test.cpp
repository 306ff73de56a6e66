// Forced interleavings of the driver's teardown windows. Each test holds one thread at a named
// point of the driver (DEBUG_SYNC_POINT) until another thread has passed a second point, or until
// a short bound runs out when the driver keeps the two apart (then the hold simply ends): the
// window that a loaded machine opens only rarely is opened every time. A fault shows as a sanitizer
// report (use after free), a model violation or a failed expectation on what the window left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/hostio.h"
#include "tests/support/qel_fixture.h"

int test_failed_retrieval(int size, void (*between)(void));

namespace {

using namespace std::chrono_literals;

using qeltest::Event;

// Marks the host threads whose passes through a point are held; others pass freely.
thread_local bool t_held_thread = false;

// Writes data at sector from a new thread that the holds of a test recognise (t_held_thread);
// the result goes to rc, and done (when given) is set once the write returned.
std::thread held_write(struct block_device* bdev, sector_t sector, std::vector<char>& data,
                       std::atomic<int>& rc, std::atomic<bool>* done = nullptr)
{
    return std::thread([bdev, sector, &data, &rc, done] {
        t_held_thread = true;
        rc.store(qeltest::do_io(bdev, REQ_OP_WRITE, sector, data.data(), data.size()));
        if (done)
            done->store(true);
    });
}

// How long a held thread waits for the other side when the driver (correctly) keeps the other
// side from getting there: long enough for the other side to run, short enough to keep the
// suite quick.
constexpr auto kHoldBound = 1000ms;

// Forgets every callback hung on a sync point when the test ends, also through a failed
// assertion: declared after what the callbacks use, it goes first.
struct ClearSyncPoints {
    ~ClearSyncPoints() { kmodel::clear_sync_points(); }
};

class Interleavings : public qeltest::QelFixture {
protected:
    void SetUp() override
    {
        qeltest::QelFixture::SetUp();
        if (!kmodel::driver_sync_points())
            GTEST_SKIP() << "the driver's sync points are compiled out of this build";
    }
};

// A writer that found the session live under session_list_lock, before the unload stopped it,
// takes its user reference only when it claims a block. The unload must not free the session
// while that writer still uses it: here the writer is held after its test until the stop's wait
// for users is over, and again after its claim until the session would have been freed.
TEST_F(Interleavings, UnloadNeverFreesASessionAWriterFoundLive)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    ASSERT_EQ(start_snapshot(disk.partition_dev(1)), 1);

    Event in_window, stop_waited, freed;
    std::atomic<int> held{0};
    kmodel::on_sync_point("cow_request:session_live", [&] {
        if (!t_held_thread || held.fetch_add(1) != 0)
            return;
        in_window.set();
        stop_waited.wait_for(kHoldBound);
    });
    kmodel::on_sync_point("stop_cow_session:no_users", [&] { stop_waited.set(); });
    kmodel::on_sync_point("cow_request:claimed", [&] {
        if (t_held_thread)
            freed.wait_for(kHoldBound);
    });
    kmodel::on_sync_point("put_cow_session:freed", [&] { freed.set(); });
    ClearSyncPoints clear_at_end;

    std::vector<char> data(4096, 'w');
    std::atomic<int> write_rc{-1000};
    std::thread writer = held_write(part, 4096, data, write_rc);
    ASSERT_TRUE(in_window.wait_for(10s)) << "the write never met the live session";

    long unload_rc = ioctl(QEL_IOCTL_UNLOAD, 0ul);
    writer.join();

    EXPECT_EQ(unload_rc, 0) << log_dump();
    EXPECT_EQ(write_rc.load(), 0);
    EXPECT_TRUE(logged(qeltest::INFO, qeltest::I("qel session qel1 stopped."))) << log_dump();
    EXPECT_EQ(session_count, 0);
    std::vector<char> back(4096);
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_READ, 4096, back.data(), back.size()), 0);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

// A fragmented write issues its copy-outs batch by batch with session_list_lock released, holding
// the session by a user reference meanwhile. A stop (command 22) that unlinks the session in that
// window must neither be walked past (the unlinked entry points at itself) nor freed under the
// writer: the writer ends its walk, resubmits, finds no session and passes; the stop returns once
// the writer let go.
TEST_F(Interleavings, AStopBetweenTwoClaimBatchesEndsTheWalk)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    ASSERT_EQ(start_snapshot(disk.partition_dev(1)), 1);
    down_write(&session_list_lock);
    struct cow_session* cs = get_cow_session_by_id(1);
    up_write(&session_list_lock);
    ASSERT_NE(cs, nullptr);
    // Every other block preserved: 64 separate runs, more than one batch holds.
    for (u64 b = 0; b < 128; b += 2)
        ASSERT_EQ(spbm_set_bit(cs->cowed, b), 1);

    Event in_window, unlinked;
    std::atomic<int> held{0};
    kmodel::on_sync_point("cow_request:batch_issued", [&] {
        if (!t_held_thread || held.fetch_add(1) != 0)
            return;
        in_window.set();
        unlinked.wait_for(kHoldBound);
    });
    ClearSyncPoints clear_at_end;

    std::vector<char> data(128 * 4096, 'z');
    std::atomic<int> write_rc{-1000};
    std::atomic<bool> written{false};
    std::thread writer = held_write(part, 0, data, write_rc, &written);
    ASSERT_TRUE(in_window.wait_for(10s)) << "the write never issued a batch";

    std::atomic<long> stop_rc{-1000};
    std::thread stopper([&] { stop_rc.store(stop_session(1)); });
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        down_read(&session_list_lock);
        bool gone = list_empty(&cs->list);
        up_read(&session_list_lock);
        if (gone || std::chrono::steady_clock::now() > until)
            break;
        std::this_thread::sleep_for(100us);
    }
    unlinked.set();
    until = std::chrono::steady_clock::now() + 10s;
    while (!written.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (!written.load()) {
        ADD_FAILURE() << "the write never finished: its walk went round the unlinked session";
        writer.detach();  // cannot recover from a spinning writer; the run ends with the test
        stopper.detach();
        GTEST_SKIP();
    }
    stopper.join();
    writer.join();
    EXPECT_EQ(write_rc.load(), 0);
    EXPECT_EQ(stop_rc.load(), 0) << log_dump();
    EXPECT_EQ(held.load(), 1) << "the walk went on after the session was unlinked";
    std::vector<char> back(data.size());
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_READ, 0, back.data(), back.size()), 0);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

// Command 38 undoes a started session whose answer cannot be delivered. A stop of that session
// arriving meanwhile must find it either still there (and stop nothing twice) or gone: it is
// issued at the moment the answer is being written back.
TEST_F(Interleavings, StartUndoAndAConcurrentStopActOnTheSessionOnce)
{
    sim::MemoryDisk& disk = make_mounted_disk(1);
    // Readable but not writable: the start runs, its answer cannot be delivered.
    auto* req = static_cast<snap_shot_request*>(agent().map(sizeof(snap_shot_request), false));
    std::memcpy(req, make_request(disk.partition_dev(1)), sizeof(*req));
    auto* stop_req = agent_alloc<snap_shot_request>();
    stop_req->id = 1;

    Event stop_done;
    std::atomic<long> stop_rc{-1000};
    std::atomic<int> hits{0};
    sim::Thread stopper;
    int ctl = ctl_fd();
    kmodel::on_sync_point("start:answer", [&] {
        if (hits.fetch_add(1) != 0)
            return;
        stopper = agent().run([&, ctl] {
            stop_rc.store(sim::sys_ioctl(ctl, QEL_IOCTL_STOP_QL, (unsigned long)stop_req));
            stop_done.set();
        });
        stop_done.wait_for(kHoldBound);
    });
    ClearSyncPoints clear_at_end;

    EXPECT_EQ(start_session(req), -1);
    ASSERT_TRUE(stop_done.wait_for(20s)) << "the stop never returned\n" << log_dump();
    stopper.join();

    EXPECT_EQ(stop_rc.load(), 0) << log_dump();
    EXPECT_TRUE(logged(qeltest::ERR, qeltest::E("Could not copy snapshot request to user space.")));
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    // The device is usable for a new snapshot.
    EXPECT_EQ(start_snapshot(disk.partition_dev(1)), 1);
}

// A write recorded after the unload's first flush of the change records, while the tracking
// sessions are being released, leaves a record naming its tracking session. No drain may meet
// that record once the session is freed: a retrieval made right after the release finds nothing.
TEST_F(Interleavings, NoQueuedRecordOutlivesItsTrackingSession)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    ASSERT_EQ(start_snapshot(disk.partition_dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING), 1);

    std::vector<char> data(4096, 'r');
    std::atomic<int> write_rc{-1000};
    std::atomic<int> queued_after_write{-1};
    std::atomic<int> taken_after_release{-1};
    kmodel::on_sync_point("qel_unload:records_flushed", [&] {
        write_rc.store(qeltest::do_io(part, REQ_OP_WRITE, 2048, data.data(), data.size()));
        queued_after_write.store(records_queued());
    });
    kmodel::on_sync_point("stop_all_cts:freed", [&] { taken_after_release.store(test_failed_retrieval(1, nullptr)); });
    ClearSyncPoints clear_at_end;

    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();

    EXPECT_EQ(write_rc.load(), 0);
    // The window was real: the write was recorded while its tracking session was still listed.
    EXPECT_EQ(queued_after_write.load(), 1);
    EXPECT_EQ(taken_after_release.load(), 0);
    EXPECT_EQ(records_queued(), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
}

}  // namespace

namespace {

// A write to a tracked disk read the disk's table (our copy of it) just before the unload took
// the last hook off. The copy is freed with the disk's hook record, which the unload may release
// only once no pass of the handler is left: here the writer is held between reading the table
// and looking into it until the record would have been freed.
TEST_F(Interleavings, UnloadFreesTheHookRecordOnlyOnceNoWriteUsesIt)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    const int id = start_snapshot(disk.partition_dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_EQ(id, 1);
    // The snapshot goes; the tracking session keeps the disk hooked.
    ASSERT_EQ(stop_session(id), 0) << log_dump();

    Event in_window, freed;
    std::atomic<int> held{0};
    kmodel::on_sync_point("cow_request:table_loaded", [&] {
        if (!t_held_thread || held.fetch_add(1) != 0)
            return;
        in_window.set();
        freed.wait_for(kHoldBound);
    });
    kmodel::on_sync_point("stop_all_cts:freed", [&] { freed.set(); });
    ClearSyncPoints clear_at_end;

    std::vector<char> data(4096, 't');
    std::atomic<int> write_rc{-1000};
    std::thread writer = held_write(part, 1024, data, write_rc);
    ASSERT_TRUE(in_window.wait_for(10s)) << "the write never reached the disk's table";
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    writer.join();
    EXPECT_EQ(write_rc.load(), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    std::vector<char> back(4096);
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_READ, 1024, back.data(), back.size()), 0);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

}  // namespace

namespace {

// The same window at a stop: a snapshot session without tracking holds the disk's hook record
// alone, and the stop that takes the hook off releases the record with the session.
TEST_F(Interleavings, StopFreesTheHookRecordOnlyOnceNoWriteUsesIt)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    const int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);
    // Block 128 is preserved already: a write of it only passes through the handler.
    std::vector<char> data(4096, 's');
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, 1024, data.data(), data.size()), 0);

    Event in_window, freed;
    std::atomic<int> held{0};
    kmodel::on_sync_point("cow_request:table_loaded", [&] {
        if (!t_held_thread || held.fetch_add(1) != 0)
            return;
        in_window.set();
        freed.wait_for(kHoldBound);
    });
    kmodel::on_sync_point("put_cow_session:freed", [&] { freed.set(); });
    ClearSyncPoints clear_at_end;

    std::atomic<int> write_rc{-1000};
    std::thread writer = held_write(part, 1024, data, write_rc);
    ASSERT_TRUE(in_window.wait_for(10s)) << "the write never reached the disk's table";
    EXPECT_EQ(stop_session(id), 0) << log_dump();
    writer.join();
    EXPECT_EQ(write_rc.load(), 0);
    EXPECT_EQ(session_count, 0);
}

}  // namespace

namespace {

// A snapshot read that passed its validity test while the I/O thread was still serving, and
// reaches the queue only after the thread failed a transfer and left, is completed at once with
// an I/O error: nothing would ever serve it, and its reader would hang holding the device.
TEST_F(Interleavings, ASnapshotReadArrivingAfterTheThreadLeftFailsAtOnce)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    const int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);
    // Two blocks of staging buffer: zeroing the first chunk's slot must write to the file, and
    // every file write fails, so the first copy-out the thread stores ends the thread.
    sim::FileBehaviour no_writes = sim::failing_writes(EIO);
    no_writes.has_fallocate = false;
    qeltest::LentThread& t = lend_io_thread(id, 2 * 4096, no_writes);

    Event in_window, thread_left;
    std::atomic<int> held{0};
    kmodel::on_sync_point("virt_read:tested", [&] {
        if (!t_held_thread || held.fetch_add(1) != 0)
            return;
        in_window.set();
        thread_left.wait_for(10000ms);
    });
    kmodel::on_sync_point("io_thread:left", [&] { thread_left.set(); });
    ClearSyncPoints clear_at_end;

    const unsigned long long off = 64 * 4096;  // block 64 of the partition
    void* buf = agent_map(4096);
    std::atomic<long> read_rc{-1000};
    Event read_done;
    // Opened by the task that started the session (only it and its children may); the reading
    // thread shares the agent's descriptors.
    int fd = agent().call([&] {
        return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(QEL_CLONE_MAJOR, (unsigned)id),
                                 sim::OPEN_RDONLY | sim::OPEN_DIRECT);
    });
    ASSERT_GE(fd, 0) << log_dump();
    sim::Thread reader = agent().run([&] {
        t_held_thread = true;
        read_rc.store((long)sim::sys_pread(fd, buf, 4096, (loff_t)off));
        read_done.set();
    });
    ASSERT_TRUE(in_window.wait_for(10s)) << "the snapshot read never got past its test";

    // A write of the same block: its copy-out is the first thing the thread stores, and fails.
    std::vector<char> data(4096, 'n');
    EXPECT_EQ(qeltest::do_io(part, REQ_OP_WRITE, off / 512, data.data(), data.size()), 0);
    ASSERT_TRUE(thread_left.wait_for(10s)) << log_dump();
    ASSERT_TRUE(wait_returned(t));

    bool finished = read_done.wait_for(10s);
    if (!finished) {
        ADD_FAILURE() << "the snapshot read queued after the thread left never completed\n" << log_dump();
        std::abort();  // the reader holds the device and cannot be recovered
    }
    reader.join();
    agent().call([&] { return sim::sys_close(fd); });
    EXPECT_LT(read_rc.load(), 0);
    EXPECT_EQ(stop_session(id), 0) << log_dump();
}

// A copy-out is queued for the I/O thread before its block is marked `cowed`, so a snapshot read
// that finds the block `cowed` is queued behind the old contents and reads them back. Here a read
// is issued while the copy-out is held between the two steps: it must wait for the copy-out (the
// block is still `copying`) and then return the old contents, never overtake it.
TEST_F(Interleavings, ASnapshotReadNeverOvertakesTheCopyOutOfItsBlock)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    const sector_t sector = 4096;  // block 512, untouched by the filesystem
    std::vector<char> old(4096), fresh(4096, 'n'), seen(4096, 0);
    for (size_t i = 0; i < old.size(); i++)
        old[i] = (char)(i * 13 + 7);
    ASSERT_EQ(qeltest::do_io(part, REQ_OP_WRITE, sector, old.data(), old.size()), 0);

    ASSERT_EQ(start_snapshot(disk.partition_dev(1)), 1);
    lend_io_thread(1);
    struct blkdev_replica* r = get_blkdev_replica(1);
    ASSERT_NE(r, nullptr);
    struct block_device* snap = r->disk->part0;

    Event read_done;
    std::atomic<int> read_rc{-1000};
    std::atomic<int> hits{0};
    std::atomic<bool> overtook{false};
    // Each side submits as a task of its own (a submission belongs to its task).
    sim::Process& readers = machine().spawn("snapreader");
    sim::Process& writers = machine().spawn("livewriter");
    sim::Thread reader;
    kmodel::on_sync_point("copy_out:queued", [&] {
        if (hits.fetch_add(1) != 0)
            return;
        reader = readers.run([&] {
            read_rc.store(qeltest::do_io(snap, REQ_OP_READ, sector, seen.data(), seen.size()));
            read_done.set();
        });
        overtook.store(read_done.wait_for(500ms));
    });
    ClearSyncPoints clear_at_end;

    disk.hold_reads_only();
    std::atomic<int> write_rc{-1000};
    sim::Thread writer =
        writers.run([&] { write_rc.store(qeltest::do_io(part, REQ_OP_WRITE, sector, fresh.data(), fresh.size())); });
    ASSERT_TRUE(disk.wait_held(1)) << "the write sent no copy-out read";
    disk.release_completions();  // the copy-out completes here and meets the sync point
    writer.join();
    ASSERT_TRUE(read_done.wait_for(10s)) << "the snapshot read never ended";
    reader.join();

    EXPECT_EQ(hits.load(), 1);
    EXPECT_FALSE(overtook.load()) << "the read ended while its block's copy-out was not stored yet";
    EXPECT_EQ(write_rc.load(), 0);
    EXPECT_EQ(read_rc.load(), 0) << log_dump();
    EXPECT_EQ(std::memcmp(seen.data(), old.data(), old.size()), 0) << "the snapshot read other than the old contents";
}

}  // namespace
