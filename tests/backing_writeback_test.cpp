// Which writes of a backing file lying on the snapshotted device are the driver's own. The lent
// thread's writes of the file's data (from its staging buffer, or the file's page cache it writes
// back itself) are: neither copied out nor recorded, so the thread never waits for itself. Anything
// else is the filesystem's and is preserved and recorded whoever writes it: metadata the thread is
// made to write back (a journal checkpoint), and the file's pages written back by the flusher, which
// may land in blocks of a file deleted after the freeze that the snapshot still holds.
#include <gtest/gtest.h>

#include <vector>

#include "driver/chunk.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/model.h"
#include "tests/support/qel_fixture.h"

namespace {

class BackingWriteback : public qeltest::QelFixture {};

TEST_F(BackingWriteback, OnlyTheLentThreadsOwnDataIsLeftUncopied)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct block_device* part = disk.partition(1);
    int id = start_snapshot(disk.partition_dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_EQ(id, 1);
    qeltest::LentThread& t = lend_io_thread(id);
    struct file* backing = kmodel::fd_lookup(agent().task()->files, t.file_fd.load());
    ASSERT_NE(backing, nullptr);
    ASSERT_NE(backing->f_mapping, nullptr);
    down(&workLock);
    struct cow_session* cs = get_cow_session_by_id(id);
    up(&workLock);
    ASSERT_NE(cs, nullptr);

    struct Case {
        const char* what;
        sector_t sector;
        struct address_space* mapping;
        bool by_thread;
        bool own;
    };
    const Case cases[] = {
        {"the flusher: a page of the backing file", 80, backing->f_mapping, false, false},
        {"the flusher: a page of the device's own page cache", 88, part->bd_mapping, false, false},
        {"the flusher: a page of no file", 96, nullptr, false, false},
        {"the thread: a page of the backing file", 104, backing->f_mapping, true, true},
        {"the thread: metadata of the device's page cache", 112, part->bd_mapping, true, false},
        {"the thread: a page of no file", 120, nullptr, true, false},
    };
    struct task_struct* flusher = kmodel::create_kthread("kworker/u8:1");
    std::vector<char> data(4096, 'f');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk.reset_counters();
        int records = atomic_read(&record_list_lenght);
        int rc;
        {
            sim::TaskScope as_flusher(flusher);
            if (c.by_thread)
                EXPECT_EQ(add_cow_thread(), 0);
            rc = qeltest::do_io(part, REQ_OP_WRITE, c.sector, data.data(), data.size(), c.mapping);
            if (c.by_thread)
                remove_cow_thread();
        }
        ASSERT_EQ(rc, 0);
        u64 blk = c.sector / 8;
        EXPECT_EQ(disk.counters().reads, c.own ? 0 : 1) << "copy-out reads";
        EXPECT_EQ(spbm_check_bit(cs->cowed, blk), c.own ? 0 : 1);
        EXPECT_EQ(atomic_read(&record_list_lenght) - records, c.own ? 0 : 1) << "records";
    }
    kmodel::destroy_task(flusher);
}

}  // namespace
