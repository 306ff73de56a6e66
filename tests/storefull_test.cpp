// A backing file on a store that runs out of space. The live device must not notice: every write
// succeeds and lands. The snapshot can no longer hold the blocks it preserves, so its session is
// invalidated with "FILE IO ERROR", and from then on reads of the snapshot device fail with an
// I/O error rather than hand back stale (live) or unfilled data. Change tracking is a separate
// session and keeps recording. Stop and unload still work and nothing leaks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/sweep_util.h"

namespace {

using namespace std::chrono_literals;
using qeltest::E;
using qeltest::ERR;

constexpr sector_t kSpan = 32768;  // 16 MiB: 128 chunks of 128 KiB

class StoreFull : public qeltest::QelFixture {
protected:
    StoreFull() { fixture_options_.clock_speed = 5000.0; }

    void build(long long space_limit)
    {
        disk_ = &make_disk("sdc", 32ull << 20);
        std::vector<u8> init(kSpan * 512);
        sim::stamp_sectors(init.data(), 0, kSpan, 1);
        disk_->write_raw(0, init.data(), init.size());
        fs_ = mount_fs(disk_->bdev(), 4096);
        ASSERT_NE(fs_, nullptr);
        live_.capture(*disk_, 0, kSpan);
        frozen_ = live_.bytes;
        id_ = start_snapshot(disk_->dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
        ASSERT_GT(id_, 0);
        thread_ = &lend_io_thread(id_, 256u << 10, sim::out_of_space_at(space_limit));
        ASSERT_GE(thread_->file_fd.load(), 0);
        writer_ = &machine().spawn("writer");
    }

    // One stamped 4 KiB write through the filesystem; it must succeed whatever the store does.
    void write_block(sector_t s, u64 seq)
    {
        std::vector<u8> buf(4096);
        sim::stamp_sectors(buf.data(), s, 8, seq);
        int w = writer_->call([&] { return fs_->write(s * 512, buf.data(), buf.size()); });
        ASSERT_EQ(w, 0) << "live write at sector " << s;
        live_.apply(s, buf.data(), buf.size());
        written_.push_back(s);
    }

    std::string session_error()
    {
        auto* gs = agent_alloc<get_string>();
        gs->id = id_;
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        return std::string(gs->string, strnlen(gs->string, sizeof(gs->string)));
    }

    // Waits (bounded) until the session has a reason; returns it ("" on time-out).
    std::string wait_for_reason()
    {
        auto until = std::chrono::steady_clock::now() + 10s;
        std::string r;
        while ((r = session_error()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return r;
    }

    sim::MemoryDisk* disk_ = nullptr;
    sim::FileSystem* fs_ = nullptr;
    sweep::LiveModel live_;
    std::vector<u8> frozen_;
    int id_ = -1;
    qeltest::LentThread* thread_ = nullptr;
    sim::Process* writer_ = nullptr;
    std::vector<sector_t> written_;
};

TEST_F(StoreFull, LiveWritesGoOnTheSnapshotFailsWithItsReason)
{
    build(192 << 10);
    // One block in each of 64 chunks: the file needs far more than 192 KiB of slots.
    for (int i = 0; i < 64; i++)
        write_block((sector_t)i * 256, 2);
    EXPECT_EQ(wait_for_reason(), "FILE IO ERROR") << log_dump();
    EXPECT_TRUE(logged(ERR, E("Failed to do file io!"))) << log_dump();
    EXPECT_GT(thread_->control->bytes_written.load(), 0);

    // Both listings show the session in error.
    auto* sl = agent_alloc<session_list>(16);
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST, sl), 0);
    EXPECT_EQ(sl[0].id, id_);
    EXPECT_GT(sl[0].error, 0);

    // Reads of the snapshot fail with an I/O error: preserved blocks (their contents never
    // reached the file) and unchanged ones alike, since the session no longer answers for them.
    void* buf = agent_map(64 << 10);
    for (sector_t s : {written_[0], written_[10], written_[63], (sector_t)128, (sector_t)kSpan - 128}) {
        std::memset(buf, 0xEE, 4096);
        long n = sweep::read_snapshot(agent(), id_, s * 512, buf, 4096);
        EXPECT_EQ(n, -EIO) << "snapshot read at sector " << s;
    }
    long n = sweep::read_snapshot(agent(), id_, 0, buf, 64 << 10);
    EXPECT_EQ(n, -EIO) << "multi-block snapshot read";

    // The live device keeps taking writes, also to blocks the snapshot had preserved.
    write_block(written_[5], 3);
    write_block(8 * 1000, 3);
    EXPECT_EQ(live_.first_difference(*disk_), -1);

    // Tracking is its own session: every write is in the records and tracking still holds.
    auto* crr = agent_alloc<change_recrod_request_v2>();
    crr->size = 0;
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, crr), 0);
    int q = crr->inqueue;
    ASSERT_GE(q, (int)written_.size());
    auto* cru = agent_alloc<change_record_usr_v2>((size_t)q);
    crr->size = q;
    crr->cru = uaddr(cru);
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, crr), q);
    EXPECT_EQ(crr->tracking, 1);
    for (sector_t s : written_) {
        bool found = false;
        for (int i = 0; i < q && !found; i++)
            found = cru[i].start_sector <= s && s + 8 <= cru[i].start_sector + cru[i].num_sectors;
        EXPECT_TRUE(found) << "write at " << s << " not recorded";
    }

    // The stop and the thread's return still work; the unload at teardown checks the rest.
    EXPECT_EQ(stop_session(id_), 0) << log_dump();
    EXPECT_TRUE(wait_returned(*thread_, 20000));
    EXPECT_EQ(thread_->result.load(), 0);
    EXPECT_EQ(live_.first_difference(*disk_), -1);
}

// A store with no room at all. The first preserved block may still sit in the thread's staging
// buffer and read back from there; whatever comes back is its old contents or an I/O error,
// never its live contents. Once the buffer has to go to the file, the session fails.
TEST_F(StoreFull, NoRoomAtAllNeverServesLiveContentsForPreservedBlocks)
{
    build(0);
    write_block(800, 2);
    void* buf = agent_map(4096);
    long n = sweep::read_snapshot(agent(), id_, 800 * 512, buf, 4096);
    if (n == 4096)
        EXPECT_EQ(std::memcmp(buf, frozen_.data() + 800 * 512, 4096), 0);
    else
        EXPECT_EQ(n, -EIO);
    for (int i = 1; i < 100; i++)
        write_block((sector_t)i * 256 + 800, 3);
    EXPECT_EQ(wait_for_reason(), "FILE IO ERROR") << log_dump();
    EXPECT_EQ(sweep::read_snapshot(agent(), id_, 800 * 512, buf, 4096), -EIO);
    EXPECT_EQ(live_.first_difference(*disk_), -1);
    EXPECT_EQ(stop_session(id_), 0) << log_dump();
    EXPECT_TRUE(wait_returned(*thread_, 20000));
}

// Before the store fills, preserved blocks read back their freeze-time contents; only the
// overflow turns the session bad.
TEST_F(StoreFull, BlocksPreservedBeforeTheStoreFillsReadBackUntilItDoes)
{
    build(4 << 20);
    write_block(80, 2);
    write_block(80 + 256, 2);
    // Wait until the I/O thread has stored them.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (thread_->control->bytes_written.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    void* buf = agent_map(4096);
    for (sector_t s : {(sector_t)80, (sector_t)80 + 256}) {
        ASSERT_EQ(sweep::read_snapshot(agent(), id_, s * 512, buf, 4096), 4096);
        EXPECT_EQ(std::memcmp(buf, frozen_.data() + s * 512, 4096), 0) << "sector " << s;
    }
    EXPECT_EQ(session_error(), "");
    // 4 MiB of slots hold 32 chunks: writing into 100 chunks overflows.
    for (int i = 2; i < 100; i++)
        write_block((sector_t)i * 256 + 16, 3);
    EXPECT_EQ(wait_for_reason(), "FILE IO ERROR") << log_dump();
    EXPECT_EQ(sweep::read_snapshot(agent(), id_, 80 * 512, buf, 4096), -EIO);
    EXPECT_EQ(live_.first_difference(*disk_), -1);
    EXPECT_EQ(stop_session(id_), 0) << log_dump();
    EXPECT_TRUE(wait_returned(*thread_, 20000));
}

}  // namespace
