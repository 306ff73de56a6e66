// Ending a snapshot under load: a stop, an unload command and a module removal (refused while the
// agent holds its devices open, then an unload command) each arrive while
// several writers write the live device, the agent reads and writes the snapshot device, and
// some copy-out and forwarded reads are held by the disk at that moment. The disk completes on
// its interrupt-context threads. Every request must complete exactly once and within bounds, the
// live device must hold, sector for sector, the last version each writer saw completed, the
// snapshot must have served the freeze-time contents while it lived, and nothing may leak.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/filter.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/sweep_util.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request a submitter made, kept until the end so a late second completion is still seen.
struct Req {
    std::atomic<int> completions{0};
    std::atomic<int> status{0};
    std::vector<struct page*> pages;
};

// Runs in completion context (interrupt context on the disk's threads): counts only.
void req_end_io(struct bio* bio)
{
    Req* r = static_cast<Req*>(bio->bi_private);
    r->status.store(bio->bi_status);
    r->completions.fetch_add(1);
}

struct Tally {
    std::atomic<long> submitted{0}, completed{0}, failed{0}, hung{0};
};

// Submits one bio as the calling task and waits (real time, bounded) for its completion.
// Returns the request (owned by `keep`) or null when it did not complete in time.
Req* submit_and_wait(struct block_device* bdev, blk_opf_t op, sector_t sector, const void* wdata, void* rdata,
                     size_t bytes, std::vector<std::unique_ptr<Req>>& keep, Tally& t)
{
    auto r = std::make_unique<Req>();
    unsigned short nr = (unsigned short)((bytes + 4095) / 4096);
    struct bio* b = bio_alloc(bdev, nr, op, GFP_KERNEL);
    if (!b)
        return nullptr;
    b->bi_iter.bi_sector = sector;
    for (size_t off = 0; off < bytes; off += 4096) {
        struct page* p = alloc_page(GFP_KERNEL);
        size_t len = std::min<size_t>(4096, bytes - off);
        if (wdata)
            memcpy(page_address(p), (const char*)wdata + off, len);
        bio_add_page(b, p, (unsigned)len, 0);
        r->pages.push_back(p);
    }
    b->bi_end_io = req_end_io;
    b->bi_private = r.get();
    t.submitted.fetch_add(1);
    submit_bio(b);
    auto until = Clock::now() + 20s;
    while (r->completions.load() == 0) {
        if (Clock::now() > until) {
            t.hung.fetch_add(1);
            keep.push_back(std::move(r));  // the bio may still complete: keep what it points at
            return nullptr;
        }
        std::this_thread::sleep_for(50us);
    }
    t.completed.fetch_add(1);
    if (r->status.load() != 0)
        t.failed.fetch_add(1);
    if (rdata)
        for (size_t i = 0; i < r->pages.size(); i++)
            memcpy((char*)rdata + i * 4096, page_address(r->pages[i]), std::min<size_t>(4096, bytes - i * 4096));
    for (struct page* p : r->pages)
        __free_page(p);
    r->pages.clear();
    bio_put(b);
    Req* raw = r.get();
    keep.push_back(std::move(r));
    return raw;
}

enum class Ending { Stop, UnloadCommand, ModuleRemoval };

// With `filtered`, another module's filter hooks the disk after the snapshot started and stands
// above our hook through the load. It stays there through a stop and through an unload command
// (which cannot take our hook off from under it, says so, and succeeds once the filter is gone);
// before a module removal it comes off first, as filters come off in the order they went on.
struct TeardownCase {
    Ending ending;
    bool filtered;
};

class TeardownSweep : public qeltest::QelFixture {
protected:
    static constexpr int kWriters = 4;
    static constexpr sector_t kPerWriter = 16384;                   // 8 MiB of its own for each writer
    static constexpr sector_t kSnapWriteArea = kWriters * kPerWriter;  // written through the snapshot only
    static constexpr sector_t kSnapWriteSectors = 2048;
    static constexpr sector_t kStamped = kSnapWriteArea + kSnapWriteSectors;

    // One whole run: load, the ending, and every check. Assertions end the run.
    void run(TeardownCase c);
};

class TeardownUnderLoad : public TeardownSweep, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownUnderLoad, EveryRequestCompletesOnceAndTheLiveDeviceIsIntact) { run(GetParam()); }

// The same runs with the model's preemption storm on, one seed per case (sweep::storm_seed).
class TeardownUnderStorm : public TeardownSweep, public ::testing::WithParamInterface<std::tuple<TeardownCase, int>> {
protected:
    void TearDown() override
    {
        kmodel::stop_preemption_storm();
        TeardownSweep::TearDown();
    }
};

TEST_P(TeardownUnderStorm, EveryRequestCompletesOnceAndTheLiveDeviceIsIntact)
{
    const long long injected_before = kmodel::storm_preemptions();
    kmodel::set_preemption_storm(sweep::storm_seed("teardown storm", std::get<1>(GetParam())), sweep::kStormPermille);
    run(std::get<0>(GetParam()));
    EXPECT_GT(kmodel::storm_preemptions(), injected_before) << "the storm never struck";
}

void TeardownSweep::run(TeardownCase c)
{
    const Ending ending = c.ending;
    const bool filtered = c.filtered;
    sim::DiskOptions o;
    o.name = "sda";
    o.size_bytes = 48ull << 20;
    o.completion = sim::CompletionMode::Threads;
    o.completion_threads = 2;
    sim::MemoryDisk& disk = make_disk(o);
    {
        std::vector<u8> init(kStamped * 512);
        sim::stamp_sectors(init.data(), 0, kStamped, 1);
        disk.write_raw(0, init.data(), init.size());
    }
    ASSERT_NE(mount_fs(disk.bdev(), 4096), nullptr);
    int id = start_snapshot(disk.dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GE(id, 0);
    qeltest::LentThread& io = lend_io_thread(id);
    struct blkdev_replica* rep = get_blkdev_replica(id);
    ASSERT_NE(rep, nullptr);
    struct block_device* snap = rep->disk->part0;
    struct block_device* live = disk.bdev();
    ASSERT_NE(find_ssb(disk.gendisk()), nullptr);
    const struct block_device_operations* own = find_ssb(disk.gendisk())->fops_orig;
    std::unique_ptr<sim::StackedFilter> filter;
    if (filtered)
        filter = std::make_unique<sim::StackedFilter>(disk);

    std::atomic<bool> stop_live{false}, stop_snap{false}, ending_issued{false};
    Tally live_t, snap_t;
    std::mutex keep_mu;
    std::vector<std::unique_ptr<Req>> kept;  // every request of every submitter
    auto keep_all = [&](std::vector<std::unique_ptr<Req>>& mine) {
        std::lock_guard<std::mutex> g(keep_mu);
        for (auto& r : mine)
            kept.push_back(std::move(r));
    };

    // Live writers: each owns its sectors, one request in flight, and remembers the version of
    // each sector it saw completed.
    std::vector<std::vector<u64>> last(kWriters, std::vector<u64>(kPerWriter, 1));
    sim::Process& wp = machine().spawn("writer");
    std::vector<sim::Thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.push_back(wp.run([&, w] {
            std::mt19937_64 rng(7 + (u64)w);
            std::vector<std::unique_ptr<Req>> mine;
            std::vector<u8> buf(16 * 512);
            u64 seq = 2;
            const sector_t base = (sector_t)w * kPerWriter;
            while (!stop_live.load()) {
                sector_t n = 1 + rng() % 16, s = rng() % (kPerWriter - n + 1);
                sim::stamp_sectors(buf.data(), base + s, n, seq);
                Req* r = submit_and_wait(live, REQ_OP_WRITE, base + s, buf.data(), nullptr, n * 512, mine, live_t);
                if (!r)
                    break;
                if (r->status.load() == 0)
                    for (sector_t i = 0; i < n; i++)
                        last[w][s + i] = seq;
                seq++;
            }
            keep_all(mine);
        }));
    }

    // The agent's snapshot users: the agent holds the snapshot device open (so the device
    // outlives its removal; only the agent itself and its children may open it) and its threads
    // send their own requests to it. Reads that completed before the ending was
    // issued must show the freeze-time contents.
    std::atomic<long> stale_reads{0}, checked_reads{0};
    auto snap_user = [&](bool writer, u64 seed) {
        return agent().run(
            [&, writer, seed] {
                std::mt19937_64 rng(seed);
                std::vector<std::unique_ptr<Req>> mine;
                std::vector<u8> buf(16 * 512);
                u64 seq = 1000;
                while (!stop_snap.load()) {
                    sector_t n = 1 + rng() % 16;
                    if (writer) {
                        sector_t s = kSnapWriteArea + rng() % (kSnapWriteSectors - n + 1);
                        sim::stamp_sectors(buf.data(), s, n, seq++);
                        if (!submit_and_wait(snap, REQ_OP_WRITE, s, buf.data(), nullptr, n * 512, mine, snap_t))
                            break;
                        continue;
                    }
                    sector_t s = rng() % (kSnapWriteArea - n + 1);
                    Req* r = submit_and_wait(snap, REQ_OP_READ, s, nullptr, buf.data(), n * 512, mine, snap_t);
                    if (!r)
                        break;
                    if (r->status.load() != 0 || ending_issued.load())
                        continue;
                    checked_reads.fetch_add(1);
                    for (sector_t i = 0; i < n; i++) {
                        sim::StampCheck c = sim::check_sector(buf.data() + i * 512, s + i);
                        if (c.state != sim::StampState::Valid || c.seq != 1) {
                            stale_reads.fetch_add(1);
                            break;
                        }
                    }
                }
                keep_all(mine);
            },
            "vmo-snapuser");
    };
    int snap_fd = agent().call([&] { return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(CLONE_MAJOR, id), O_RDWR); });
    ASSERT_GE(snap_fd, 0) << log_dump();
    threads.push_back(snap_user(false, 11));
    threads.push_back(snap_user(false, 12));
    threads.push_back(snap_user(true, 13));

    auto until = Clock::now() + 20s;
    while ((live_t.completed.load() < 200 || snap_t.completed.load() < 100) && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(snap_t.completed.load(), 100) << "the snapshot users made no progress\n" << log_dump();

    // Hold the disk's reads: copy-outs of the live writers and snapshot reads forwarded to the
    // live device stay in flight across the moment of the ending.
    disk.hold_reads_only();
    ASSERT_TRUE(disk.wait_held(2)) << "no read was held";
    size_t held_at_ending = disk.held();

    std::atomic<long> ending_rc{-1000};
    std::atomic<bool> ended{false};
    std::atomic<int> removal_rc{-1000};
    std::atomic<bool> removal_left_loaded{false};
    // The live writes submitted while the filter stood above the hook (all of them, unless it
    // comes off before the ending).
    long submitted_under_filter = -1;
    if (filter && ending == Ending::ModuleRemoval) {
        submitted_under_filter = live_t.submitted.load();
        ASSERT_TRUE(filter->unhook());
    }
    ending_issued.store(true);
    std::thread ender([&] {
        long rc = 0;
        switch (ending) {
        case Ending::Stop: rc = stop_session(id); break;
        case Ending::UnloadCommand: rc = ioctl(QEL_IOCTL_UNLOAD, 0ul); break;
        case Ending::ModuleRemoval:
            // Refused while the agent holds the control device and the snapshot device open:
            // nothing may change under the load. The agent then unloads by command and lets go.
            removal_rc.store(unload_driver());
            removal_left_loaded.store(driver_loaded() && get_blkdev_replica(id) != nullptr);
            rc = ioctl(QEL_IOCTL_UNLOAD, 0ul);
            break;
        }
        ending_rc.store(rc);
        ended.store(true);
    });
    std::this_thread::sleep_for(30ms);
    disk.release_completions();
    until = Clock::now() + 30s;
    while (!ended.load() && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    bool finished = ended.load();
    if (!finished) {
        ADD_FAILURE() << "the ending did not return within 30 s\n" << log_dump();
        ender.detach();  // cannot recover from a hang; the process ends with the test run
        GTEST_SKIP();
    }
    ender.join();
    const bool stuck = filtered && ending == Ending::UnloadCommand;
    EXPECT_EQ(ending_rc.load(), stuck ? -1 : 0) << log_dump();
    EXPECT_TRUE(wait_returned(io, 20000)) << "the lent I/O thread did not return";
    EXPECT_EQ(io.result.load(), 0);

    // The snapshot users stop once the ending has returned (their last requests meet a device
    // that is gone); the writers go on a little longer on the live device.
    stop_snap.store(true);
    long at_end = live_t.completed.load();
    until = Clock::now() + 10s;
    while (live_t.completed.load() < at_end + 50 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    stop_live.store(true);
    stop_snap.store(true);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(agent().call([&] { return sim::sys_close(snap_fd); }), 0);
    if (ending == Ending::ModuleRemoval) {
        EXPECT_EQ(removal_rc.load(), -EBUSY);
        EXPECT_TRUE(removal_left_loaded.load()) << "a refused removal changed something";
        close_control();
        EXPECT_EQ(unload_driver(), 0) << log_dump();
        EXPECT_TRUE(logged(6, "qel: INFO: driver unloaded.")) << log_dump();
    }

    EXPECT_GT(held_at_ending, 0u);
    EXPECT_EQ(live_t.hung.load(), 0) << log_dump();
    EXPECT_EQ(snap_t.hung.load(), 0) << log_dump();
    EXPECT_EQ(live_t.failed.load(), 0) << "live writes failed";
    EXPECT_GT(checked_reads.load(), 0);
    EXPECT_EQ(stale_reads.load(), 0) << "the snapshot served something other than the freeze-time contents";
    long twice = 0, never = 0;
    for (auto& r : kept) {
        int c = r->completions.load();
        twice += c > 1;
        never += c == 0;
    }
    EXPECT_EQ(twice, 0) << "requests completed more than once";
    EXPECT_EQ(never, 0) << "requests never completed";
    EXPECT_EQ((long)kept.size(), live_t.submitted.load() + snap_t.submitted.load());

    // The live device: every writer's sectors hold the last version it saw completed; the area
    // written only through the snapshot device still holds the freeze-time version.
    std::vector<u8> raw(kStamped * 512);
    disk.read_raw(0, raw.data(), raw.size());
    long bad = 0;
    for (sector_t s = 0; s < kStamped; s++) {
        u64 want = s < kSnapWriteArea ? last[s / kPerWriter][s % kPerWriter] : 1;
        sim::StampCheck c = sim::check_sector(raw.data() + s * 512, s);
        if (c.state != sim::StampState::Valid || c.seq != want) {
            if (bad++ < 8)
                ADD_FAILURE() << "live sector " << s << ": state " << (int)c.state << " seq " << c.seq << ", want "
                              << want;
        }
    }
    EXPECT_EQ(bad, 0);

    // After an unload nothing of the module's sessions is left: no snapshot device, no session.
    if (ending != Ending::Stop) {
        EXPECT_EQ(get_blkdev_replica(id), nullptr);
        EXPECT_TRUE(list_empty(&session_list_head));
    }
    if (ending == Ending::Stop) {
        EXPECT_TRUE(logged(6, "qel: INFO: qel session qel" + std::to_string(id) + " stopped.")) << log_dump();
    }

    if (filter) {
        // A write counted as submitted may not have reached the filter yet when it came off: at
        // most one per writer.
        long under = submitted_under_filter >= 0 ? submitted_under_filter - kWriters : live_t.submitted.load();
        EXPECT_GT(filter->passes(), under) << "the writes went through the filter";
        if (stuck) {
            EXPECT_TRUE(logged(3, "qel: ERROR: could not restore the original submit_bio of every hooked device!"))
                << log_dump();
            EXPECT_TRUE(filter->hooked());
        }
        // Off in the order they went on; then an unload puts the disk's own table back.
        if (filter->hooked())
            ASSERT_TRUE(filter->unhook());
        if (ending != Ending::ModuleRemoval)
            EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
        EXPECT_EQ(disk.gendisk()->fops, own);
    }
}

int failing_open(struct gendisk*, unsigned int) { return -EIO; }

// A hook that could not come off at its stop (the disk could not be opened) stays installed and
// linked; the unload tries it again. While it still cannot come off, the unload says so and
// keeps the registry its disk's bios look the record up in, so writes go on reaching the disk;
// once the disk can be opened again, the next unload puts its own table back and frees
// everything.
class HookLeftAtStop : public qeltest::QelFixture {};

TEST_F(HookLeftAtStop, IsRetriedByTheUnloadAndTheRegistryOutlivesIt)
{
    sim::MemoryDisk& disk = make_disk("sda", 32ull << 20);
    ASSERT_NE(mount_fs(disk.bdev(), 4096), nullptr);
    struct gendisk* g = disk.gendisk();
    const struct block_device_operations* own = g->fops;
    int id = start_snapshot(disk.dev());
    ASSERT_GT(id, 0);
    struct saved_sb* ssb = find_ssb(g);
    ASSERT_NE(ssb, nullptr);
    ASSERT_EQ(g->fops, ssb->fops);

    ssb->fops->open = failing_open;
    kmodel::log_clear();
    stop_session(id);
    EXPECT_TRUE(logged(3, "qel: ERROR: could not set submit_bio to original submit_bio for device (" +
                              std::to_string(MAJOR(disk.dev())) + "," + std::to_string(MINOR(disk.dev())) + ")"))
        << log_dump();
    EXPECT_EQ(g->fops, ssb->fops);
    EXPECT_EQ(test_ssb_linked(ssb), 1);

    sim::Process& user = machine().spawn("writer");
    std::vector<u8> data(4096, 0x5a);
    auto write_once = [&](sector_t s) {
        return user.call([&] { return qeltest::do_io(disk.bdev(), REQ_OP_WRITE, s, data.data(), data.size()); });
    };

    // Still stuck: the unload reports it and keeps what the disk's bios need.
    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), -1) << log_dump();
    EXPECT_TRUE(logged(3, "qel: ERROR: could not restore the original submit_bio of every hooked device!"))
        << log_dump();
    EXPECT_NE(sb_hash, nullptr);
    EXPECT_EQ(find_ssb(g), ssb);
    long long writes = disk.counters().writes;
    EXPECT_EQ(write_once(800), 0) << log_dump();
    EXPECT_EQ(disk.counters().writes, writes + 1);

    // Openable again: the next unload takes the hook off and frees the record and the registry.
    ssb->fops->open = own->open;
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    EXPECT_EQ(g->fops, own);
    EXPECT_EQ(sb_hash, nullptr);
    EXPECT_EQ(write_once(808), 0);
    EXPECT_EQ(disk.counters().writes, writes + 2);
}

static std::string case_name(const TeardownCase& c)
{
    std::string f = c.filtered ? "UnderAFilter" : "";
    switch (c.ending) {
    case Ending::Stop: return "Stop" + f;
    case Ending::UnloadCommand: return "UnloadCommand" + f;
    default: return "ModuleRemoval" + f;
    }
}

const TeardownCase kTeardownCases[] = {
    {Ending::Stop, false}, {Ending::UnloadCommand, false}, {Ending::ModuleRemoval, false},
    {Ending::Stop, true},  {Ending::UnloadCommand, true},  {Ending::ModuleRemoval, true},
};

INSTANTIATE_TEST_SUITE_P(Storm, TeardownUnderStorm,
                         ::testing::Combine(::testing::ValuesIn(kTeardownCases), ::testing::Range(0, sweep::kStormCases)),
                         [](const ::testing::TestParamInfo<std::tuple<TeardownCase, int>>& i) {
                             return case_name(std::get<0>(i.param)) + "_" + std::to_string(std::get<1>(i.param));
                         });

INSTANTIATE_TEST_SUITE_P(Endings, TeardownUnderLoad, ::testing::ValuesIn(kTeardownCases),
                         [](const ::testing::TestParamInfo<TeardownCase>& i) { return case_name(i.param); });

// The module removed with a session left (a failed one, or a healthy one whose agent went away
// before lending a thread): the exit stops it, flushing its snapshot device without opening a
// file on it, whose last release would run only after the module is gone. The model reports
// such a release (and anything left running) at the fixture's teardown.
class RemovalWithASessionLeft : public qeltest::QelFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovalWithASessionLeft, StopsItWithNothingLeftForAfterTheExit)
{
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    int id = start_snapshot(disk.partition_dev(1));
    ASSERT_EQ(id, 1);
    if (GetParam()) {
        down(&workLock);
        invalidate_session(get_cow_session_by_id(id), "TEST FAILURE");
        up(&workLock);
    }
    std::vector<char> data(4096, 'x');
    ASSERT_EQ(qeltest::do_io(disk.partition(1), REQ_OP_WRITE, 0, data.data(), data.size()), 0);
    close_control();
    EXPECT_EQ(unload_driver(), 0) << log_dump();
    EXPECT_TRUE(logged(qeltest::INFO, qeltest::I("qel session qel1 stopped."))) << log_dump();
    EXPECT_TRUE(logged(qeltest::INFO, qeltest::I("driver unloaded.")));
}

INSTANTIATE_TEST_SUITE_P(Sessions, RemovalWithASessionLeft, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Failed" : "WithoutThread"; });

}  // namespace
