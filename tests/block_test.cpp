// The block layer model on its own: submission loop, remap, dispatch, bios, completion,
// disks and opening by number, freezing, the page cache and flushes. The disks here are tiny
// memory disks of the test itself, bio-based or multi-queue, completing inline or when the test
// releases them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/block_model.h"
#include "platform/model.h"
#include "platform/platform.h"

namespace {

// ---- a memory disk for these tests ----
struct Seen {
    enum req_op op;
    sector_t sector;
    unsigned int size;
    // Stays the device the bio was addressed to, a partition for instance: the remap moves the
    // sector but leaves the bio's device alone.
    struct block_device* bdev;
    // Copied out with the other fields when the bio is served, since a completed bio may be freed
    // or changed before a test looks at the record.
    bool remapped;
};

// Bios find this object through the gendisk's private_data, a raw pointer, so it must keep its
// address and outlive the disk; make_disk therefore hands it out in a unique_ptr.
struct TestDisk {
    struct gendisk* disk = nullptr;
    // Sector n starts at byte n * 512; make_disk sizes it to the disk's capacity and fills it with
    // zeros.
    std::vector<unsigned char> data;
    std::vector<Seen> seen;  // every bio the disk itself served, in order
    bool hold = false;       // keep bios instead of completing them
    std::vector<struct bio*> held;
    // Read at completion, not at submission, so a change also applies to bios already held. Data
    // is copied whatever the status says.
    blk_status_t status = BLK_STS_OK;  // status to complete with
    int flushes = 0;
    // Guards seen, held and flushes while a bio is served. Tests read them without the lock once
    // no other thread submits or completes.
    std::mutex mu;
    // Called for every bio reaching the disk's own entry before it is served; true = taken.
    std::function<bool(struct bio*)> intercept;

    // The intercept runs before the lock is taken, so it may submit further bios to this same
    // disk. A bio it takes is neither recorded nor completed here.
    void serve(struct bio* bio) {
        if (intercept && intercept(bio)) return;
        {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back({bio_op(bio), bio->bi_iter.bi_sector, bio->bi_iter.bi_size, bio->bi_bdev,
                            bio_flagged(bio, BIO_REMAPPED)});
            size_t off = (size_t)bio->bi_iter.bi_sector * 512;
            // A read fills the bio from the disk's bytes and a write goes the other way. A range
            // past the end of data copies nothing, yet the bio still completes with status.
            if (bio_op(bio) == REQ_OP_READ && off + bio->bi_iter.bi_size <= data.size())
                kmodel::bio_copy_from_buf(bio, data.data() + off, bio->bi_iter.bi_size);
            else if (bio_op(bio) == REQ_OP_WRITE && off + bio->bi_iter.bi_size <= data.size())
                kmodel::bio_copy_to_buf(bio, data.data() + off, bio->bi_iter.bi_size);
            else if (bio_op(bio) == REQ_OP_FLUSH)
                flushes++;
            if (hold) {
                held.push_back(bio);
                return;
            }
        }
        // Outside the lock, because the completion runs the bio's end_io, which may submit again
        // or free the bio. Nothing may touch the bio after this call.
        kmodel::blk_complete_bio(bio, status);
    }
    // Completes every held bio.
    void release_all() {
        // The list is emptied under the lock and completed without it, so an end_io may come back
        // into serve. A bio held in the meantime waits for the next call.
        std::vector<struct bio*> v;
        {
            std::lock_guard<std::mutex> g(mu);
            v.swap(held);
        }
        for (struct bio* b : v) kmodel::blk_complete_bio(b, status);
    }
};

// Goes through the gendisk, so a bio addressed to a partition finds the same TestDisk as one for
// the whole device.
TestDisk* of(struct bio* bio) { return static_cast<TestDisk*>(bio->bi_bdev->bd_disk->private_data); }

void td_submit(struct bio* bio) { of(bio)->serve(bio); }

// The multi-queue side's end point, stored in the queue by make_disk; hooks that pass a bio on
// with blk_mq_submit_bio arrive here.
void td_mq(struct bio* bio) { of(bio)->serve(bio); }

// Atomic because opens and closes also come from threads of their own. SetUp resets the two
// counters and the error, not the recorded tasks.
std::atomic<int> g_opens{0}, g_releases{0};
std::atomic<struct task_struct*> g_open_task{nullptr}, g_release_task{nullptr};
std::atomic<int> g_open_error{0};
// Counts the attempt and records the task even when it then returns the error set in g_open_error.
int td_open(struct gendisk*, unsigned int) {
    g_opens++;
    g_open_task = current;
    return g_open_error.load();
}
void td_release(struct gendisk*) {
    g_releases++;
    g_release_task = current;
}

const struct block_device_operations td_bio_fops = {td_submit, td_open, td_release, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr};
const struct block_device_operations td_mq_fops = {nullptr, td_open, td_release, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr};

// Start and length are in sectors. The device number is given explicitly, so a partition can have
// one outside its disk's major, as 259:7 does on disk 201.
struct PartitionLayout {
    sector_t start, len;
    int partno;
    dev_t dev;
};

// Builds a disk with the given partitions and adds it, ready for bios. The caller ends it with
// destroy_disk, or del_gendisk and put_disk by hand, or TearDown counts it as leaked.
std::unique_ptr<TestDisk> make_disk(int major, int first_minor, sector_t sectors, bool bio_based,
                                    const std::vector<PartitionLayout>& parts = {}, unsigned features = 0) {
    auto td = std::make_unique<TestDisk>();
    struct queue_limits lim {};
    lim.features = features;
    td->disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value and cannot be
    // used in a function that returns one.
    EXPECT_FALSE(IS_ERR(td->disk));
    td->disk->major = major;
    td->disk->first_minor = first_minor;
    td->disk->minors = 16;
    snprintf(td->disk->disk_name, DISK_NAME_LEN, "td%d", major);
    td->disk->fops = bio_based ? &td_bio_fops : &td_mq_fops;
    td->disk->private_data = td.get();
    td->disk->queue->mq_submit = td_mq;
    td->data.assign((size_t)sectors * 512, 0);
    set_capacity(td->disk, sectors);
    // Partitions go in before the disk is added.
    for (auto& p : parts) EXPECT_NE(kmodel::blk_add_partition(td->disk, p.start, p.len, p.partno, p.dev), nullptr);
    EXPECT_EQ(device_add_disk(nullptr, td->disk, nullptr), 0);
    return td;
}

// The order matters: the numbers go first, then the disk's reference, and the TestDisk last
// because the gendisk's private_data points at it. The caller's pointer is null afterwards.
void destroy_disk(std::unique_ptr<TestDisk>& td) {
    del_gendisk(td->disk);
    put_disk(td->disk);
    td.reset();
}

// Searches by number because the position in m_parts need not equal the partition number. Returns
// null when the disk has no such partition.
struct block_device* part(TestDisk& td, int partno) {
    for (int i = 0; i < td.disk->m_nr_parts; i++)
        if (bdev_partno(td.disk->m_parts[i]) == partno) return td.disk->m_parts[i];
    return nullptr;
}

// A bio with `pages` fresh pages of data (the pages belong to the test).
struct OwnedBio {
    struct bio* bio = nullptr;
    std::vector<struct page*> pages;
    // Inside a bio submission, pass GFP_NOIO (anything that may enter filesystem reclaim is refused there).
    OwnedBio(struct block_device* bdev, blk_opf_t op, sector_t sector, int npages, bio_end_io_t* end_io,
             void* priv = nullptr, gfp_t gfp = GFP_KERNEL) {
        bio = bio_alloc(bdev, (unsigned short)npages, op, gfp);
        bio->bi_iter.bi_sector = sector;
        for (int i = 0; i < npages; i++) {
            struct page* p = alloc_page(gfp);
            memset(page_address(p), 0x40 + i, PAGE_SIZE);
            pages.push_back(p);
            EXPECT_EQ(bio_add_page(bio, p, PAGE_SIZE, 0), (int)PAGE_SIZE);
        }
        bio->bi_end_io = end_io;
        bio->bi_private = priv;
    }
    ~OwnedBio() {
        for (auto* p : pages) __free_page(p);
    }
};

// Counting completion: records each call with the bio's status.
struct EndLog {
    // Completions can arrive on another thread. The stored bio pointers serve for comparison only,
    // as the bio may be gone by the time they are read.
    std::mutex mu;
    std::vector<std::pair<struct bio*, blk_status_t>> calls;
};
// Needs bi_private to point at an EndLog that lives until the last completion. It does not put the
// bio, so the test can still inspect it.
void log_end_io(struct bio* bio) {
    auto* l = static_cast<EndLog*>(bio->bi_private);
    std::lock_guard<std::mutex> g(l->mu);
    l->calls.push_back({bio, bio->bi_status});
}
// Same effect under a second function, so that a test can give a bio an end_io that differs from
// the one it had.
void other_end_io(struct bio* bio) { log_end_io(bio); }

// A thread running as a task of its own (threads that run as no task share init's bio lists).
std::thread task_thread(const char* comm, std::function<void()> fn) {
    return std::thread([comm, fn] {
        struct task_struct* t = kmodel::create_kthread(comm);
        kmodel::attach_current(t);
        fn();
        kmodel::detach_current();
        kmodel::destroy_task(t);
    });
}

class BlockTest : public ::testing::Test {
protected:
    // The baselines are taken after the block layer is initialised, so that whatever this sets up
    // does not count as a leak of the test.
    void SetUp() override {
        kmodel::reset_for_test();
        // Violations may be raised on threads the test started, hence the lock around the list.
        kmodel::set_violation_handler([this](const kmodel::Violation& v) {
            std::lock_guard<std::mutex> g(vmu);
            violations.push_back(v);
        });
        kmodel_block_init();
        allocs_before = kmodel::alloc_stats().outstanding_allocs;
        disks_before = kmodel::blk_live_disks();
        g_opens = 0;
        g_releases = 0;
        g_open_error = 0;
    }
    // Each test has to return to the starting counts of disks and allocations. Violations it
    // provoked on purpose must have been removed with take(), since whatever is left fails the
    // test.
    void TearDown() override {
        EXPECT_EQ(kmodel::blk_live_disks(), disks_before);
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, allocs_before)
            << [] {
                   std::string s;
                   for (auto& l : kmodel::outstanding_sites()) s += l + "\n";
                   return s;
               }();
        std::lock_guard<std::mutex> g(vmu);
        for (auto& v : violations) ADD_FAILURE() << "unexpected violation " << v.kind << ": " << v.message;
        kmodel::reset_for_test();
    }
    // Hands over what has been reported so far and leaves the list empty, so a later take() or
    // TearDown sees only newer reports.
    std::vector<kmodel::Violation> take() {
        std::lock_guard<std::mutex> g(vmu);
        std::vector<kmodel::Violation> out;
        out.swap(violations);
        return out;
    }
    std::mutex vmu;
    std::vector<kmodel::Violation> violations;
    long long allocs_before = 0, disks_before = 0;
};

// ---- submission loop ----

TEST_F(BlockTest, BiosSubmittedInsideASubmissionRunAfterTheEntryInOrderBeforeOlderOnes) {
    auto td = make_disk(200, 0, 1024, true);
    std::vector<std::string> events;
    std::vector<std::unique_ptr<OwnedBio>> bios;
    EndLog ends;
    auto make = [&](sector_t s) {
        bios.push_back(std::make_unique<OwnedBio>(td->disk->part0, REQ_OP_READ, s, 1, log_end_io, &ends, GFP_NOIO));
        return bios.back()->bio;
    };
    struct bio* x = make(0);
    size_t pending_in_a = 99;
    td->intercept = [&](struct bio* bio) {
        sector_t s = bio->bi_iter.bi_sector;
        EXPECT_NE(current->bio_list, nullptr);
        events.push_back("enter " + std::to_string(s));
        if (s == 0) {
            submit_bio_noacct(make(8));
            submit_bio_noacct(make(16));
        } else if (s == 8) {
            submit_bio_noacct(make(24));
            submit_bio_noacct(make(32));
            // Only the bios of this entry wait on the first list (older ones are set aside).
            pending_in_a = 0;
            for (struct bio* b = current->bio_list[0].head; b; b = b->bi_next) pending_in_a++;
        }
        events.push_back("exit " + std::to_string(s));
        return false;
    };
    submit_bio_noacct(x);
    EXPECT_EQ(current->bio_list, nullptr);
    std::vector<std::string> want = {"enter 0",  "exit 0",  "enter 8",  "exit 8", "enter 24",
                                     "exit 24", "enter 32", "exit 32", "enter 16", "exit 16"};
    EXPECT_EQ(events, want);
    EXPECT_EQ(pending_in_a, 2u);
    EXPECT_EQ(ends.calls.size(), 5u);
    for (auto& b : bios) bio_put(b->bio);
    bios.clear();
    destroy_disk(td);
}

TEST_F(BlockTest, PartitionStartIsAddedOnceAndAgainOnlyAfterTheDeviceChanges) {
    // Partition 1 starts at sector 100 and partition 2 at 2000, so the final sector shows which
    // starts were added and how often.
    auto td = make_disk(201, 0, 4096, true, {{100, 1000, 1, MKDEV(201, 1)}, {2000, 1000, 2, MKDEV(259, 7)}});
    struct block_device* p1 = part(*td, 1);
    struct block_device* p2 = part(*td, 2);
    ASSERT_TRUE(p1 && p2);
    EndLog ends;
    OwnedBio b(p1, REQ_OP_WRITE, 5, 1, log_end_io, &ends);
    int passes = 0;
    td->intercept = [&](struct bio* bio) {
        // Resubmit twice unchanged, then once after moving it to partition 2.
        passes++;
        // The bio arrives as sector 105, already marked as remapped. Sending it in again unchanged
        // must leave it at 105 on passes 2 and 3, not 205 or 305.
        if (passes <= 2) {
            submit_bio_noacct(bio);
            return true;
        }
        if (passes == 3) {
            // The sector is absolute by now, so it has to be made relative again before the device
            // changes. bio_set_dev clears the remapped mark, and pass 4 arrives at 2000 + 5.
            bio->bi_iter.bi_sector = 5;
            bio_set_dev(bio, p2);
            submit_bio_noacct(bio);
            return true;
        }
        return false;
    };
    submit_bio_noacct(b.bio);
    // Only the fourth pass is served; the intercept took the first three before anything was
    // recorded.
    ASSERT_EQ(td->seen.size(), 1u);
    EXPECT_EQ(td->seen[0].sector, 2005u);
    EXPECT_EQ(td->seen[0].bdev, p2);
    EXPECT_TRUE(td->seen[0].remapped);
    EXPECT_EQ(passes, 4);
    ASSERT_EQ(ends.calls.size(), 1u);
    bio_put(b.bio);

    // The whole device is not remapped.
    OwnedBio w(td->disk->part0, REQ_OP_READ, 5, 1, log_end_io, &ends);
    td->intercept = nullptr;
    submit_bio_noacct(w.bio);
    EXPECT_EQ(td->seen.back().sector, 5u);
    EXPECT_FALSE(td->seen.back().remapped);
    bio_put(w.bio);
    destroy_disk(td);
}

TEST_F(BlockTest, BeyondTheEndOfAPartitionFailsWithoutReachingTheDisk) {
    auto td = make_disk(202, 0, 4096, false, {{100, 16, 1, MKDEV(202, 1)}});
    EndLog ends;
    OwnedBio b(part(*td, 1), REQ_OP_READ, 12, 1, log_end_io, &ends);  // sectors 12..19 of 16
    submit_bio_noacct(b.bio);
    // On the disk itself sectors 112 to 119 of 4096 would fit, so only the partition's own length
    // can have refused the read. The submitter still gets its one completion.
    EXPECT_TRUE(td->seen.empty());
    ASSERT_EQ(ends.calls.size(), 1u);
    EXPECT_EQ(ends.calls[0].second, BLK_STS_IOERR);
    EXPECT_TRUE(kmodel::log_contains_substr("attempt to access beyond end of device"));
    bio_put(b.bio);
    destroy_disk(td);
}

// The request entry a hooked disk would get.
std::vector<struct block_device*> g_hooked;
// Notes the device and passes the bio on to the default path, so a hooked bio still reaches the
// disk.
void hook_entry(struct bio* bio) {
    g_hooked.push_back(bio->bi_bdev);
    blk_mq_submit_bio(bio);
}

TEST_F(BlockTest, DispatchFollowsTheBitOfEachBlockDevice) {
    auto td = make_disk(203, 0, 4096, false, {{64, 512, 1, MKDEV(203, 1)}, {1024, 512, 2, MKDEV(203, 2)}});
    struct block_device* p0 = td->disk->part0;
    struct block_device* p1 = part(*td, 1);
    struct block_device* p2 = part(*td, 2);
    // A multi-queue disk announces no request entry on any of its devices.
    for (auto* b : {p0, p1, p2}) EXPECT_FALSE(bdev_test_flag(b, BD_HAS_SUBMIT_BIO));

    // A copy of the plain table with one entry changed, so open and release keep working. It lives
    // on the stack, so the disk must get its own table back before the test ends.
    struct block_device_operations hooked = td_mq_fops;
    hooked.submit_bio = hook_entry;
    // Table and bit have to change as one step: a submitter that saw the bit without the new table
    // would find a null submit_bio.
    preempt_disable();
    td->disk->fops = &hooked;
    bdev_set_flag(p1, BD_HAS_SUBMIT_BIO);
    preempt_enable();

    // The table belongs to the whole disk but the bit to each device. All three devices now share
    // the hooked table, and only partition 1, whose bit is set, may go through the hook.
    struct Case {
        struct block_device* bdev;
        bool through_hook;
    } cases[] = {{p0, false}, {p1, true}, {p2, false}};
    EndLog ends;
    for (auto& c : cases) {
        g_hooked.clear();
        size_t before = td->seen.size();
        OwnedBio b(c.bdev, REQ_OP_WRITE, 8, 1, log_end_io, &ends);
        submit_bio_noacct(b.bio);
        EXPECT_EQ(g_hooked.size(), c.through_hook ? 1u : 0u) << "partno " << (int)bdev_partno(c.bdev);
        EXPECT_EQ(td->seen.size(), before + 1);  // reaches the disk either way
        bio_put(b.bio);
    }
    // Clearing the bit takes the partition back to the default path.
    bdev_clear_flag(p1, BD_HAS_SUBMIT_BIO);
    g_hooked.clear();
    OwnedBio b(p1, REQ_OP_WRITE, 8, 1, log_end_io, &ends);
    // The hooked table is still installed here, so the cleared bit alone keeps the bio away from
    // the hook.
    submit_bio_noacct(b.bio);
    EXPECT_TRUE(g_hooked.empty());
    bio_put(b.bio);
    td->disk->fops = &td_mq_fops;

    // A bio-based disk announces its entry on every device.
    auto tb = make_disk(204, 0, 4096, true, {{64, 512, 1, MKDEV(204, 1)}});
    EXPECT_TRUE(bdev_test_flag(tb->disk->part0, BD_HAS_SUBMIT_BIO));
    EXPECT_TRUE(bdev_test_flag(part(*tb, 1), BD_HAS_SUBMIT_BIO));
    destroy_disk(tb);
    destroy_disk(td);
}

std::atomic<int> g_hook_calls{0};
void counting_hook(struct bio* bio) {
    g_hook_calls++;
    // As the driver forwards to a multi-queue disk: the queue entry is given back for the call,
    // which enters the queue itself.
    struct request_queue* q = bio->bi_bdev->bd_disk->queue;
    percpu_ref_put(&q->q_usage_counter);
    blk_mq_submit_bio(bio);
    percpu_ref_get(&q->q_usage_counter);
}

TEST_F(BlockTest, SwappingTheTableWhileBiosFlowLosesNone) {
    auto td = make_disk(217, 0, 4096, false);
    struct block_device* p0 = td->disk->part0;
    static struct block_device_operations hooked;
    hooked = td_mq_fops;
    hooked.submit_bio = counting_hook;
    g_hook_calls = 0;
    std::atomic<bool> stop{false};
    // Installs and restores the way the driver does: a table with an entry goes in, the queue
    // frozen, before the bit is set; the bit is cleared, the tasks between a bit they saw and the
    // table's load are waited for (a bio tests the bit before it enters the queue, so a freeze
    // does not hold them), and only then does the table without an entry go back.
    std::thread swapper([&] {
        while (!stop.load()) {
            blk_mq_freeze_queue(td->disk->queue);
            __atomic_store_n(&td->disk->fops, &hooked, __ATOMIC_RELEASE);
            bdev_set_flag(p0, BD_HAS_SUBMIT_BIO);
            blk_mq_unfreeze_queue(td->disk->queue);
            bdev_clear_flag(p0, BD_HAS_SUBMIT_BIO);
            synchronize_rcu_tasks();
            blk_mq_freeze_queue(td->disk->queue);
            __atomic_store_n(&td->disk->fops, &td_mq_fops, __ATOMIC_RELEASE);
            blk_mq_unfreeze_queue(td->disk->queue);
        }
    });
    EndLog ends;
    const int n = 300;
    for (int i = 0; i < n; i++) {
        struct bio* bio = bio_alloc(p0, 0, REQ_OP_FLUSH, GFP_KERNEL);
        bio->bi_end_io = log_end_io;
        bio->bi_private = &ends;
        submit_bio_noacct(bio);
        bio_put(bio);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(td->seen.size(), (size_t)n);
    EXPECT_EQ(ends.calls.size(), (size_t)n);
    for (auto& c : ends.calls) EXPECT_EQ(c.second, BLK_STS_OK);
    EXPECT_LE(g_hook_calls.load(), n);
    destroy_disk(td);
}

// Entries that hand every bio back to the submission loop unchanged. Without a scheduler call in
// between, a kernel spins on it for ever: the model reports it (after seconds of spinning, as a
// lockup detector does) and fails the bio. A few rounds, or an entry that waits between two
// passes (as a write waiting for a copy-out does), are left alone.
std::atomic<int> g_round_passes{0};
std::atomic<int> g_round_limit{0};
void round_entry(struct bio* bio) {
    if (++g_round_passes > g_round_limit.load()) {
        blk_mq_submit_bio(bio);
        return;
    }
    submit_bio_noacct(bio);
}
void waiting_round_entry(struct bio* bio) {
    if (++g_round_passes > g_round_limit.load()) {
        blk_mq_submit_bio(bio);
        return;
    }
    io_schedule();
    submit_bio_noacct(bio);
}

TEST_F(BlockTest, ABioSentRoundWithoutProgressIsAViolationAndFails) {
    struct Case {
        const char* name;
        void (*entry)(struct bio*);
        int rounds;
        bool violation;
    } cases[] = {
        {"spins", round_entry, 1 << 30, true},
        {"spins briefly", round_entry, 10, false},
        {"waits between passes", waiting_round_entry, 200, false},
    };
    auto td = make_disk(219, 0, 4096, false);
    // The busy-loop bound would name the entry first; this is the check for entries that do
    // sleep now and then but make no progress.
    kmodel::set_busy_loop_limit(0);
    static struct block_device_operations round;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        round = td_mq_fops;
        round.submit_bio = c.entry;
        td->disk->fops = &round;
        bdev_set_flag(td->disk->part0, BD_HAS_SUBMIT_BIO);
        g_round_passes = 0;
        g_round_limit = c.rounds;
        EndLog ends;
        OwnedBio b(td->disk->part0, REQ_OP_WRITE, 8, 1, log_end_io, &ends);
        size_t before = td->seen.size();
        submit_bio_noacct(b.bio);
        ASSERT_EQ(ends.calls.size(), 1u);
        std::vector<kmodel::Violation> v = take();
        if (c.violation) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].kind, "bio-loop");
            EXPECT_NE(v[0].message.find("td219 at sector 8"), std::string::npos) << v[0].message;
            EXPECT_EQ(ends.calls[0].second, BLK_STS_IOERR);
            EXPECT_EQ(td->seen.size(), before) << "the spinning bio never reached the disk";
            EXPECT_LT(g_round_passes.load(), c.rounds);
        } else {
            EXPECT_TRUE(v.empty()) << v[0].kind << ": " << v[0].message;
            EXPECT_EQ(ends.calls[0].second, BLK_STS_OK);
            EXPECT_EQ(td->seen.size(), before + 1);
        }
        bio_put(b.bio);
        bdev_clear_flag(td->disk->part0, BD_HAS_SUBMIT_BIO);
        td->disk->fops = &td_mq_fops;
    }
    destroy_disk(td);
}

void sleeping_round_entry(struct bio* bio) {
    if (++g_round_passes > g_round_limit.load()) {
        blk_mq_submit_bio(bio);
        return;
    }
    msleep(1);
    submit_bio_noacct(bio);
}

// With a bound on busy rounds, a task that sends the bio it handles back unchanged, or gives up the
// processor while staying runnable, more often than the bound in a row without sleeping is reported
// by name and place, and the bio is failed; sleeping in between, or going round fewer times, is not.
TEST_F(BlockTest, ABusyLoopNamesTheTaskAndTheSite) {
    kmodel::set_busy_loop_limit(50);
    register_symbol((const void*)&round_entry, 0, "round_entry");
    register_symbol((const void*)&waiting_round_entry, 0, "waiting_round_entry");
    struct Case {
        const char* name;
        void (*entry)(struct bio*);
        int rounds;
        const char* site;  // null: no violation
    } cases[] = {
        {"resubmits without sleeping", round_entry, 1 << 30, "round_entry"},
        {"yields between passes", waiting_round_entry, 1 << 30, "waiting_round_entry"},
        {"resubmits a few times", round_entry, 40, nullptr},
        {"sleeps between passes", sleeping_round_entry, 120, nullptr},
    };
    auto td = make_disk(229, 0, 4096, false);
    static struct block_device_operations round;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        round = td_mq_fops;
        round.submit_bio = c.entry;
        td->disk->fops = &round;
        bdev_set_flag(td->disk->part0, BD_HAS_SUBMIT_BIO);
        g_round_passes = 0;
        g_round_limit = c.rounds;
        EndLog ends;
        std::thread t = task_thread("looper", [&] {
            OwnedBio b(td->disk->part0, REQ_OP_WRITE, 8, 1, log_end_io, &ends);
            submit_bio_noacct(b.bio);
            bio_put(b.bio);
        });
        t.join();
        ASSERT_EQ(ends.calls.size(), 1u);
        std::vector<kmodel::Violation> v = take();
        if (c.site) {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].kind, "busy-loop");
            EXPECT_NE(v[0].message.find("task looper:"), std::string::npos) << v[0].message;
            EXPECT_NE(v[0].message.find(c.site), std::string::npos) << v[0].message;
            EXPECT_EQ(ends.calls[0].second, BLK_STS_IOERR);
            EXPECT_LT(g_round_passes.load(), 200);
        } else {
            EXPECT_TRUE(v.empty()) << v[0].kind << ": " << v[0].message;
            EXPECT_EQ(ends.calls[0].second, BLK_STS_OK);
        }
        bdev_clear_flag(td->disk->part0, BD_HAS_SUBMIT_BIO);
        td->disk->fops = &td_mq_fops;
    }
    unregister_symbol((const void*)&round_entry);
    unregister_symbol((const void*)&waiting_round_entry);
    destroy_disk(td);
}

// The same bound holds for a retry loop outside any bio: a task that yields in a loop until
// something changes, without ever sleeping.
TEST_F(BlockTest, ARetryLoopThatNeverSleepsIsABusyLoop) {
    kmodel::set_busy_loop_limit(50);
    for (bool sleeps : {false, true}) {
        SCOPED_TRACE(sleeps ? "sleeps" : "yields");
        std::thread t = task_thread("retrier", [&] {
            for (int i = 0; i < 100; i++) {
                if (sleeps) schedule_timeout_uninterruptible(1);
                else yield();
            }
        });
        t.join();
        std::vector<kmodel::Violation> v = take();
        if (sleeps) {
            EXPECT_TRUE(v.empty()) << v[0].kind << ": " << v[0].message;
        } else {
            ASSERT_EQ(v.size(), 1u) << "reported once per run of rounds";
            EXPECT_EQ(v[0].kind, "busy-loop");
            EXPECT_NE(v[0].message.find("task retrier:"), std::string::npos) << v[0].message;
            EXPECT_NE(v[0].message.find("yields"), std::string::npos) << v[0].message;
        }
    }
}

// The block layer calls through the table whenever the bit is set: a bit left set over a table
// without an entry is a call through null in a kernel. The model reports it, names the block
// device and fails the bio instead of taking the default path.
TEST_F(BlockTest, ABitSetOverATableWithoutAnEntryIsAViolation) {
    auto td = make_disk(221, 0, 4096, false, {{64, 512, 1, MKDEV(259, 7)}});
    struct block_device* p1 = part(*td, 1);
    bdev_set_flag(p1, BD_HAS_SUBMIT_BIO);
    EndLog ends;
    OwnedBio b(p1, REQ_OP_WRITE, 8, 1, log_end_io, &ends);
    size_t before = td->seen.size();
    submit_bio_noacct(b.bio);
    std::vector<kmodel::Violation> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "stale-submit-bit");
    EXPECT_NE(v[0].message.find("block device 259:7"), std::string::npos) << v[0].message;
    ASSERT_EQ(ends.calls.size(), 1u);
    EXPECT_EQ(ends.calls[0].second, BLK_STS_IOERR);
    EXPECT_EQ(td->seen.size(), before) << "the bio must not reach the disk by the default path";
    bio_put(b.bio);

    // With the bit clear the same bio takes the default path.
    bdev_clear_flag(p1, BD_HAS_SUBMIT_BIO);
    OwnedBio c(p1, REQ_OP_WRITE, 8, 1, log_end_io, &ends);
    submit_bio_noacct(c.bio);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(td->seen.size(), before + 1);
    bio_put(c.bio);
    destroy_disk(td);
}

TEST_F(BlockTest, BlkMqSubmitBioIsARegisteredSymbol) {
    const char* name = lookup_symbol_name((unsigned long)(void*)&blk_mq_submit_bio);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "blk_mq_submit_bio");
}

// ---- split, chain, completion ----

TEST_F(BlockTest, SplitSharesSegmentsAndTheParentCompletesAfterEveryChild) {
    auto td = make_disk(205, 0, 4096, true);
    td->hold = true;
    struct bio_set bs {};
    ASSERT_EQ(bioset_init(&bs, 256, 0, 0), 0);
    EndLog ends;
    OwnedBio parent(td->disk->part0, REQ_OP_READ, 16, 4, log_end_io, &ends);  // 32 sectors
    for (size_t i = 0; i < td->data.size(); i++) td->data[i] = (unsigned char)(i * 7 + i / 4096);

    // Sizes that cannot be split off.
    for (int bad : {0, -8, 32, 40}) EXPECT_EQ(bio_split(parent.bio, bad, GFP_NOIO, &bs), nullptr) << bad;

    struct bio* a = bio_split(parent.bio, 8, GFP_NOIO, &bs);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(bio_flagged(a, BIO_CLONED));
    EXPECT_EQ(a->bi_io_vec, parent.bio->bi_io_vec);
    EXPECT_EQ(a->bi_iter.bi_sector, 16u);
    EXPECT_EQ(a->bi_iter.bi_size, 4096u);
    EXPECT_EQ(parent.bio->bi_iter.bi_sector, 24u);
    EXPECT_EQ(parent.bio->bi_iter.bi_size, 3u * 4096);
    bio_chain(a, parent.bio);
    struct bio* b = bio_split(parent.bio, 12, GFP_NOIO, &bs);  // ends inside the second page
    ASSERT_NE(b, nullptr);
    bio_chain(b, parent.bio);
    EXPECT_EQ(atomic_read(&parent.bio->__bi_remaining), 3);

    // The segments of the second piece: page 1 whole and half of page 2.
    std::vector<std::pair<unsigned, unsigned>> segs;
    struct bio_vec bv;
    struct bvec_iter it;
    bio_for_each_segment(bv, b, it) segs.push_back({bv.bv_offset, bv.bv_len});
    EXPECT_EQ(segs, (std::vector<std::pair<unsigned, unsigned>>{{0, 4096}, {0, 2048}}));

    submit_bio_noacct(a);
    submit_bio_noacct(b);
    submit_bio_noacct(parent.bio);
    ASSERT_EQ(td->held.size(), 3u);
    EXPECT_EQ(td->seen[1].sector, 24u);
    EXPECT_EQ(td->seen[1].size, 6144u);
    EXPECT_EQ(td->seen[2].sector, 36u);  // the rest: its iterator starts inside the third page
    EXPECT_EQ(td->seen[2].size, 6144u);
    // The rest first, then the pieces; the parent's own completion waits for the last one. The
    // first piece fails, the second fails differently: the first error wins.
    std::vector<struct bio*> held = td->held;
    td->held.clear();
    kmodel::blk_complete_bio(held[2], BLK_STS_OK);
    EXPECT_TRUE(ends.calls.empty());
    kmodel::blk_complete_bio(held[0], BLK_STS_NOSPC);
    EXPECT_TRUE(ends.calls.empty());
    kmodel::blk_complete_bio(held[1], BLK_STS_IOERR);
    ASSERT_EQ(ends.calls.size(), 1u);
    EXPECT_EQ(ends.calls[0].first, parent.bio);
    EXPECT_EQ(ends.calls[0].second, BLK_STS_NOSPC);
    // Each piece read its own part of the range into the shared pages.
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(memcmp(page_address(parent.pages[p]), td->data.data() + 16 * 512 + p * 4096, 4096), 0) << p;
    // The pieces are freed by the chain; only the parent is left.
    EXPECT_EQ(bs.m_outstanding.sum(), 0);
    bioset_exit(&bs);
    bio_put(parent.bio);
    destroy_disk(td);
}

TEST_F(BlockTest, ASecondCompletionIsReportedAndDoesNotRunTheEndIoAgain) {
    EndLog ends;
    struct bio* bio = bio_alloc(nullptr, 0, REQ_OP_READ, GFP_KERNEL);
    bio->bi_end_io = log_end_io;
    bio->bi_private = &ends;
    bio_endio(bio);
    bio_endio(bio);
    EXPECT_EQ(ends.calls.size(), 1u);
    auto v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "double-completion");
    // A chained bio with no count left to drop (a kernel's BUG_ON): flagged by hand here, since
    // the last count clears the flag.
    bio_set_flag(bio, BIO_CHAIN);
    atomic_set(&bio->__bi_remaining, 0);
    bio->bi_end_io = other_end_io;
    bio_endio(bio);
    EXPECT_EQ(ends.calls.size(), 1u);
    v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "double-completion");
    EXPECT_NE(v[0].message.find("no completion left to count"), std::string::npos) << v[0].message;
    bio_put(bio);
}

TEST_F(BlockTest, ReArmedBiosCompleteAgainWithoutAViolation) {
    auto td = make_disk(206, 0, 1024, true);
    struct Case {
        const char* name;
        std::function<void(struct bio*)> rearm_and_complete;
        bool switches_end_io;
    };
    std::vector<Case> cases = {
        {"new end_io", [](struct bio* b) { b->bi_end_io = other_end_io; bio_endio(b); }, true},
        {"resubmission", [](struct bio* b) { submit_bio_noacct(b); }, false},
    };
    for (auto& c : cases) {
        EndLog ends;
        OwnedBio b(td->disk->part0, REQ_OP_READ, 0, 1, log_end_io, &ends);
        submit_bio_noacct(b.bio);
        ASSERT_EQ(ends.calls.size(), 1u) << c.name;
        c.rearm_and_complete(b.bio);
        EXPECT_EQ(ends.calls.size(), 2u) << c.name;
        EXPECT_TRUE(take().empty()) << c.name;
        // Without a new arming, one more completion is a double one.
        bio_endio(b.bio);
        EXPECT_EQ(ends.calls.size(), 2u) << c.name;
        auto v = take();
        ASSERT_EQ(v.size(), 1u) << c.name;
        EXPECT_EQ(v[0].kind, "double-completion");
        bio_put(b.bio);
    }
    destroy_disk(td);
}

// The kernel's counting rule: only a bio with BIO_CHAIN (a chain's parent, or one given a count
// with bio_inc_remaining) drops a count of __bi_remaining per completion; any other completes at
// once and keeps its count. A count added to a bio that already completed is one more completion
// it waits for: re-arming a completed bio that way leaves it pending for ever.
TEST_F(BlockTest, OnlyChainedBiosCountTheirCompletions) {
    struct Case {
        const char* name;
        bool complete_first;  // one completion before the counts are added
        int counts_added;     // bio_inc_remaining calls
        int endios;           // bio_endio calls after that
        size_t want_calls;    // end_io runs in all
        int want_remaining;
        bool want_chain_flag;
    } cases[] = {
        {"plain bio", false, 0, 1, 1, 1, false},
        {"one count added", false, 1, 1, 0, 1, true},
        {"one count added, both dropped", false, 1, 2, 1, 0, false},
        {"two counts added, all dropped", false, 2, 3, 1, 0, false},
        {"count added after completing", true, 1, 1, 1, 1, true},
    };
    for (auto& c : cases) {
        EndLog ends;
        struct bio* bio = bio_alloc(nullptr, 0, REQ_OP_READ, GFP_KERNEL);
        bio->bi_end_io = log_end_io;
        bio->bi_private = &ends;
        if (c.complete_first) {
            bio_endio(bio);
            ASSERT_EQ(ends.calls.size(), 1u) << c.name;
            EXPECT_EQ(atomic_read(&bio->__bi_remaining), 1) << c.name << ": an unchained completion counts nothing";
        }
        for (int i = 0; i < c.counts_added; i++) bio_inc_remaining(bio);
        for (int i = 0; i < c.endios; i++) bio_endio(bio);
        EXPECT_EQ(ends.calls.size(), c.want_calls) << c.name;
        EXPECT_EQ(atomic_read(&bio->__bi_remaining), c.want_remaining) << c.name;
        EXPECT_EQ(bio_flagged(bio, BIO_CHAIN), c.want_chain_flag) << c.name;
        EXPECT_TRUE(take().empty()) << c.name;
        bio_put(bio);
    }
}

// A forwarded read: the completion restores the requester's own end_io and completes again.
struct Fwd {
    // The requester's completion and private pointer, kept while the bio carries the forwarder's
    // own.
    bio_end_io_t* end_io;
    void* priv;
    int calls = 0;
};
void fwd_end_io(struct bio* bio) {
    auto* f = static_cast<Fwd*>(bio->bi_private);
    f->calls++;
    bio->bi_end_io = f->end_io;
    bio->bi_private = f->priv;
    bio_endio(bio);
}

TEST_F(BlockTest, AForwardedSplitPieceStillCompletesItsParentOnce) {
    auto td = make_disk(207, 0, 1024, true);
    EndLog ends;
    OwnedBio parent(td->disk->part0, REQ_OP_READ, 0, 2, log_end_io, &ends);
    struct bio* piece = bio_split(parent.bio, 8, GFP_NOIO, &fs_bio_set);
    ASSERT_NE(piece, nullptr);
    bio_chain(piece, parent.bio);
    // Saved after bio_chain, which installs the chaining end_io and the parent pointer. Saving
    // earlier would lose the link, and the parent would wait forever.
    Fwd f{piece->bi_end_io, piece->bi_private};
    piece->bi_end_io = fwd_end_io;
    piece->bi_private = &f;
    // Completes inline: fwd_end_io runs, then the chain's completion, which frees the piece and
    // lowers the parent's count from 2 to 1.
    submit_bio_noacct(piece);
    EXPECT_EQ(f.calls, 1);
    EXPECT_TRUE(ends.calls.empty());
    submit_bio_noacct(parent.bio);
    ASSERT_EQ(ends.calls.size(), 1u);
    bio_put(parent.bio);
    destroy_disk(td);
}

// An allocation that may enter filesystem reclaim (__GFP_FS with direct reclaim) inside a bio
// submission can wait for write-back queued behind the very submission that waits for it: every
// allocator refuses it there, and allows it outside a submission and without __GFP_FS.
TEST_F(BlockTest, ReclaimIntoAFilesystemIsRefusedInsideASubmission) {
    auto td = make_disk(209, 0, 1024, true);
    struct Case {
        const char* name;
        std::function<void()> alloc;
        bool refused;
    } cases[] = {
        {"kmalloc GFP_KERNEL", [] { kfree(kmalloc(32, GFP_KERNEL)); }, true},
        {"kzalloc GFP_KERNEL", [] { kfree(kzalloc(32, GFP_KERNEL)); }, true},
        {"alloc_page GFP_KERNEL", [] { __free_page(alloc_page(GFP_KERNEL)); }, true},
        {"bio_alloc GFP_KERNEL", [] { bio_put(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_KERNEL)); }, true},
        {"kmalloc GFP_NOIO", [] { kfree(kmalloc(32, GFP_NOIO)); }, false},
        {"kmalloc GFP_NOFS", [] { kfree(kmalloc(32, GFP_NOFS)); }, false},
        {"alloc_page GFP_NOIO", [] { __free_page(alloc_page(GFP_NOIO)); }, false},
        {"kmalloc GFP_ATOMIC", [] { kfree(kmalloc(32, GFP_ATOMIC)); }, false},
        {"bio_alloc GFP_NOIO", [] { bio_put(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOIO)); }, false},
    };
    for (auto& c : cases) {
        td->intercept = [&](struct bio*) {
            c.alloc();
            return false;
        };
        OwnedBio b(td->disk->part0, REQ_OP_READ, 0, 1, nullptr, nullptr);
        submit_bio_noacct(b.bio);
        auto v = take();
        if (c.refused) {
            ASSERT_EQ(v.size(), 1u) << c.name;
            EXPECT_EQ(v[0].kind, "fs-reclaim-in-submission") << c.name;
            EXPECT_NE(v[0].message.find("bio submission"), std::string::npos) << v[0].message;
        } else {
            EXPECT_TRUE(v.empty()) << c.name << ": " << (v.empty() ? "" : v[0].message);
        }
        // The same allocation outside a submission is always fine.
        td->intercept = nullptr;
        c.alloc();
        EXPECT_TRUE(take().empty()) << c.name;
        bio_put(b.bio);
    }
    destroy_disk(td);
}

TEST_F(BlockTest, ACompletionInInterruptContextMayNotSleep) {
    auto td = make_disk(208, 0, 1024, true);
    td->hold = true;
    struct bio* bio = bio_alloc(td->disk->part0, 0, REQ_OP_FLUSH, GFP_KERNEL);
    // The end_io drops the only reference, so the test must not touch the bio once it has been
    // released.
    bio->bi_end_io = [](struct bio* b) {
        msleep(1);
        bio_put(b);
    };
    submit_bio_noacct(bio);
    std::thread irq([&] {
        // Marks this thread as being in interrupt context, so the msleep in the end_io is reported
        // instead of passing unnoticed.
        kmodel::IrqScope scope;
        td->release_all();
    });
    irq.join();
    auto v = take();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].kind, "sleep-in-atomic");
    destroy_disk(td);
}

TEST_F(BlockTest, SubmitBioWaitSleepsUntilAnotherThreadCompletes) {
    auto td = make_disk(209, 0, 1024, false);
    td->hold = true;
    td->status = BLK_STS_IOERR;
    std::thread completer([&] {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(td->mu);
                // Leaving the loop also leaves the guard's scope, which is needed because
                // release_all takes the same mutex.
                if (!td->held.empty()) break;
            }
            std::this_thread::yield();
        }
        kmodel::IrqScope scope;
        td->release_all();
    });
    struct bio bio;
    // The bio lives on this stack, so submit_bio_wait may not return before the other thread has
    // completed it. BLK_STS_IOERR comes back as -EIO.
    bio_init(&bio, td->disk->part0, nullptr, 0, REQ_OP_FLUSH);
    EXPECT_EQ(submit_bio_wait(&bio), -EIO);
    completer.join();
    destroy_disk(td);
}

// ---- bios, bio sets and accounting ----

TEST_F(BlockTest, BioSetsAndAccounting) {
    struct bio_set never {};
    bioset_exit(&never);  // never initialised: nothing happens
    EXPECT_TRUE(take().empty());

    // A set made without BIOSET_NEED_BVECS hands out bios without segments only: the kernel
    // warns and fails one with segments.
    struct bio_set nobvec {};
    ASSERT_EQ(bioset_init(&nobvec, 256, 0, 0), 0);
    EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_WRITE, GFP_NOIO, &nobvec), nullptr);
    auto refused = take();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].kind, "bad-bioset");
    struct bio* bare = bio_alloc_bioset(nullptr, 0, REQ_OP_WRITE, GFP_NOIO, &nobvec);
    ASSERT_NE(bare, nullptr);
    bio_put(bare);
    bioset_exit(&nobvec);
    EXPECT_TRUE(take().empty());

    struct bio_set bs {};
    ASSERT_EQ(bioset_init(&bs, 256, 0, BIOSET_NEED_BVECS), 0);
    long long before = kmodel::alloc_stats().outstanding_allocs;
    struct bio* bio = bio_alloc_bioset(nullptr, 3, REQ_OP_WRITE, GFP_NOIO, &bs);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before + 1);
    EXPECT_EQ(kmodel::outstanding_by_site("TestBody"), 1);

    // Room for exactly three single-page segments.
    struct page* pg = alloc_page(GFP_KERNEL);
    EXPECT_EQ(bio_add_page(bio, pg, 4096, 0), 4096);
    EXPECT_EQ(bio_add_page(bio, pg, 512, 512), 512);
    EXPECT_EQ(bio_add_page(bio, pg, 4096, 512), 0);  // crosses the page end
    EXPECT_EQ(bio_add_page(bio, pg, 1024, 0), 1024);
    EXPECT_EQ(bio_add_page(bio, pg, 512, 0), 0);  // no room
    EXPECT_EQ(bio->bi_iter.bi_size, 4096u + 512 + 1024);

    bioset_exit(&bs);  // a bio of the set is still out
    auto v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "leak");
    bio_put(bio);
    __free_page(pg);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before);

    // Fault injection reaches bio allocation and split.
    ASSERT_EQ(bioset_init(&bs, 256, 0, BIOSET_NEED_BVECS), 0);
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    kmodel::fault_arm(plan);
    EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &bs), nullptr);
    kmodel::fault_disarm();
    bio = bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &bs);
    pg = alloc_page(GFP_KERNEL);
    bio_add_page(bio, pg, 4096, 0);
    kmodel::fault_arm(plan);
    EXPECT_EQ(bio_split(bio, 4, GFP_NOIO, &bs), nullptr);
    kmodel::fault_disarm();
    EXPECT_EQ(bio->bi_iter.bi_size, 4096u);  // untouched by the failed split
    bio_put(bio);
    __free_page(pg);
    bioset_exit(&bs);
    EXPECT_TRUE(take().empty());
}

TEST_F(BlockTest, BioListsKeepOrder) {
    struct bio a, b, c;
    // Lists link bios through their own bi_next field, so a bio can be on one list at a time.
    for (struct bio* x : {&a, &b, &c}) bio_init(x, nullptr, nullptr, 0, REQ_OP_READ);
    struct bio_list l1, l2;
    bio_list_init(&l1);
    bio_list_init(&l2);
    bio_list_add(&l1, &a);
    bio_list_add(&l2, &b);
    bio_list_add(&l2, &c);
    // Puts the second list behind the tail of the first: a, then b and c in their old order.
    bio_list_merge(&l1, &l2);
    EXPECT_EQ(bio_list_pop(&l1), &a);
    EXPECT_EQ(bio_list_pop(&l1), &b);
    EXPECT_EQ(bio_list_pop(&l1), &c);
    EXPECT_EQ(bio_list_pop(&l1), nullptr);
    EXPECT_TRUE(bio_list_empty(&l1));
}

// ---- disks, opening by number ----

TEST_F(BlockTest, OpenCallsTheDiskWithTheCallerAsCurrentAndFailsAfterDelGendisk) {
    auto td = make_disk(210, 0, 2048, true, {{64, 512, 1, MKDEV(210, 1)}});
    struct cred* cr = kmodel::make_cred(0, true);
    struct task_struct* t = kmodel::create_process("opener", kmodel::init_task(), cr);
    struct file* f = nullptr;
    // Attaching a task changes current for the calling thread, so a thread of its own leaves the
    // test's current alone.
    std::thread th([&] {
        kmodel::attach_current(t);
        f = bdev_file_open_by_dev(MKDEV(210, 1), BLK_OPEN_READ, nullptr, nullptr);
        kmodel::detach_current();
    });
    th.join();
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    EXPECT_EQ(g_opens.load(), 1);
    EXPECT_EQ(g_open_task.load(), t);
    EXPECT_EQ(file_bdev(f), part(*td, 1));
    // The count is kept on the opened partition.
    EXPECT_EQ(atomic_read(&part(*td, 1)->bd_openers), 1);

    // Unknown numbers and the disk's own error.
    EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(210, 5), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
    g_open_error = -EACCES;
    EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(210, 0), BLK_OPEN_READ, nullptr, nullptr)), -EACCES);
    g_open_error = 0;

    // Takes the numbers away, so new opens fail, but a file that is already open keeps working.
    del_gendisk(td->disk);
    EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(210, 1), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
    EXPECT_EQ(kmodel::blk_lookup_dev(MKDEV(210, 0)), nullptr);
    put_disk(td->disk);
    // The open file keeps the device alive until it is closed.
    EXPECT_EQ(kmodel::blk_live_disks(), disks_before + 1);
    EXPECT_EQ(file_bdev(f)->bd_start_sect, 64u);
    // Taken just before the close, so only this one close is measured.
    int releases = g_releases.load();
    std::thread th2([&] {
        kmodel::attach_current(t);
        bdev_fput(f);
        kmodel::detach_current();
    });
    th2.join();
    EXPECT_EQ(g_releases.load(), releases + 1);
    EXPECT_EQ(g_release_task.load(), t);
    EXPECT_EQ(kmodel::blk_live_disks(), disks_before);
    // The disk was already deleted and put above, so destroy_disk would do both twice; only the
    // TestDisk is left to free.
    td.reset();
    kmodel::destroy_task(t);
}

TEST_F(BlockTest, DiskRegistrationErrors) {
    EXPECT_EQ(__register_blkdev(121, "clone", nullptr), 0);
    EXPECT_EQ(__register_blkdev(121, "other", nullptr), -EBUSY);
    EXPECT_EQ(kmodel::blk_major_name(121), "clone");
    unregister_blkdev(121, "clone");
    EXPECT_EQ(kmodel::blk_major_name(121), "");

    auto td = make_disk(211, 0, 2048, true);
    // A second disk with the same number is refused; a disk still added may not be put.
    struct gendisk* dup = __blk_alloc_disk(nullptr, NUMA_NO_NODE, nullptr);
    dup->major = 211;
    dup->fops = &td_bio_fops;
    // first_minor was left at 0, so both disks claim 211:0. The refused disk was never added and
    // is put without del_gendisk.
    EXPECT_EQ(device_add_disk(nullptr, dup, nullptr), -EEXIST);
    put_disk(dup);

    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    // Limits the fault to allocations made in device_add_disk; without it any other allocation
    // could use up the failure.
    plan.site = "device_add_disk";
    struct gendisk* g = __blk_alloc_disk(nullptr, NUMA_NO_NODE, nullptr);
    g->major = 212;
    g->fops = &td_bio_fops;
    kmodel::fault_arm(plan);
    EXPECT_EQ(device_add_disk(nullptr, g, nullptr), -ENOMEM);
    kmodel::fault_disarm();
    // A failed add must take back whatever it had registered, so the number leads nowhere.
    EXPECT_EQ(kmodel::blk_lookup_dev(MKDEV(212, 0)), nullptr);
    put_disk(g);

    // The disk is still added, so this put is reported and does not free it; destroy_disk below
    // then ends it in the proper order.
    put_disk(td->disk);
    auto v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "leak");
    destroy_disk(td);
}

// ---- freezing ----
struct HolderLog {
    // Counts calls of the holder's callbacks, including a freeze it refuses through freeze_result.
    int freezes = 0, thaws = 0;
    int freeze_result = 0;
};
HolderLog g_holder;
const struct blk_holder_ops test_hops = {
    nullptr, nullptr, [](struct block_device*) { g_holder.freezes++; return g_holder.freeze_result; },
    [](struct block_device*) { g_holder.thaws++; return 0; }};

TEST_F(BlockTest, FreezeNestsAndGoesThroughTheHolder) {
    auto td = make_disk(213, 0, 2048, true, {{64, 512, 1, MKDEV(213, 1)}});
    g_holder = {};
    // Only the address matters: it identifies the holder and takes the place of a superblock.
    int sb = 0;
    struct file* f = bdev_file_open_by_dev(MKDEV(213, 1), BLK_OPEN_READ | BLK_OPEN_WRITE, &sb, &test_hops);
    ASSERT_FALSE(IS_ERR(f));
    struct block_device* bdev = file_bdev(f);
    EXPECT_EQ(bdev->bd_holder, &sb);
    // Another holder is refused while this one holds the device.
    int other = 0;
    EXPECT_EQ(PTR_ERR(bdev_file_open_by_dev(MKDEV(213, 1), BLK_OPEN_READ, &other, &test_hops)), -EBUSY);

    // A refusal by the holder is passed on and leaves the freeze count at 0, so no thaw is owed
    // for it.
    g_holder.freeze_result = -EBUSY;
    EXPECT_EQ(bdev_freeze(bdev), -EBUSY);
    EXPECT_EQ(bdev->bd_fsfreeze_count, 0);
    g_holder.freeze_result = 0;
    EXPECT_EQ(bdev_freeze(bdev), 0);
    EXPECT_EQ(bdev_freeze(bdev), 0);
    // One refused call and one successful outermost freeze. The nested freeze only raised the
    // count from 1 to 2 without asking the holder.
    EXPECT_EQ(g_holder.freezes, 2);
    // Lowers the count from 2 to 1; the holder hears only of the thaw that reaches 0.
    EXPECT_EQ(bdev_thaw(bdev), 0);
    EXPECT_EQ(g_holder.thaws, 0);
    EXPECT_EQ(bdev_thaw(bdev), 0);
    EXPECT_EQ(g_holder.thaws, 1);
    EXPECT_EQ(bdev_thaw(bdev), -EINVAL);
    bdev_fput(f);
    EXPECT_EQ(bdev->bd_holder, nullptr);

    // Without a holder, freezing writes the cache out.
    const char msg[] = "frozen";
    ASSERT_EQ(kmodel::blk_buffered_write(td->disk->part0, 512, msg, sizeof(msg)), (ssize_t)sizeof(msg));
    EXPECT_EQ(bdev_freeze(td->disk->part0), 0);
    EXPECT_EQ(memcmp(td->data.data() + 512, msg, sizeof(msg)), 0);
    EXPECT_EQ(bdev_thaw(td->disk->part0), 0);
    // Still 2, so freezing the whole device did not go to the holder of the partition.
    EXPECT_EQ(g_holder.freezes, 2);
    destroy_disk(td);
}

// ---- queue freezing ----

bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// A bio-based disk whose entry keeps the bios that reach it inside until the test lets them go.
struct Inside {
    std::atomic<int> in{0};
    std::atomic<bool> go{false};
    bool take(struct bio*) {
        in++;
        while (!go.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return false;
    }
};

TEST_F(BlockTest, FreezeWaitsForEveryBioInsideAndHoldsNewOnesAtTheEntryUntilTheLastUnfreeze) {
    auto td = make_disk(223, 0, 2048, true);
    struct request_queue* q = td->disk->queue;
    Inside inside;
    td->intercept = [&](struct bio* b) { return inside.take(b); };
    EndLog ends;
    auto submit_one = [&](sector_t s) {
        return task_thread("submitter", [&, s] {
            OwnedBio b(td->disk->part0, REQ_OP_WRITE, s, 1, log_end_io, &ends);
            submit_bio_noacct(b.bio);
            bio_put(b.bio);
        });
    };
    std::thread first = submit_one(0);
    ASSERT_TRUE(eventually([&] { return inside.in.load() == 1; }));
    std::atomic<bool> frozen{false};
    std::thread freezer([&] {
        blk_mq_freeze_queue(q);
        blk_mq_freeze_queue(q);  // nested: returns at once, the queue is empty
        frozen = true;
    });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&q->m_freeze_wq); }));
    EXPECT_FALSE(frozen.load()) << "the freeze returned with a bio inside the queue";
    std::thread second = submit_one(8);  // waits at the entry of the freezing queue
    inside.go = true;
    first.join();
    ASSERT_TRUE(eventually([&] { return frozen.load(); }));
    freezer.join();
    EXPECT_EQ(inside.in.load(), 1) << "a bio entered a frozen queue";
    blk_mq_unfreeze_queue(q);
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&q->m_freeze_wq); }));  // still frozen once
    EXPECT_EQ(inside.in.load(), 1) << "a bio entered before the last unfreeze";
    blk_mq_unfreeze_queue(q);
    second.join();
    EXPECT_EQ(inside.in.load(), 2);
    EXPECT_EQ(ends.calls.size(), 2u);
    EXPECT_EQ(q->q_usage_counter.m_count.sum(), 0);
    blk_mq_unfreeze_queue(q);
    std::vector<kmodel::Violation> v = take();
    std::string all;
    for (auto& x : v) all += x.kind + ": " + x.message + "\n";
    ASSERT_EQ(v.size(), 1u) << all;
    EXPECT_EQ(v[0].kind, "bad-unlock") << "an unfreeze of a queue that is not frozen";
    destroy_disk(td);
}

// ---- plugging ----

struct PlugWork {
    struct work_struct work;
    struct blk_plug plug;
};
void plug_and_return(struct work_struct* w) { blk_start_plug(&container_of(w, PlugWork, work)->plug); }

// A task's plug holds what it sends to a multi-queue disk (inside the queue: a freeze would wait)
// until it is finished, until it is full, or until the task sleeps; a nested plug changes
// nothing and a bio-based disk is not plugged. A work item that returns with its plug started is
// caught.
TEST_F(BlockTest, APlugHoldsRequestsUntilItsFinishAFullPlugOrASleep) {
    auto mq = make_disk(224, 0, 2048, false);
    auto bb = make_disk(225, 0, 2048, true);
    struct request_queue* q = mq->disk->queue;
    EndLog ends;
    std::thread t = task_thread("plugger", [&] {
        std::vector<std::unique_ptr<OwnedBio>> bios;
        auto send = [&](TestDisk* td, sector_t s) {
            bios.push_back(std::make_unique<OwnedBio>(td->disk->part0, REQ_OP_WRITE, s, 1, log_end_io, &ends));
            submit_bio_noacct(bios.back()->bio);
        };
        struct blk_plug plug, inner;
        blk_start_plug(&plug);
        for (sector_t s = 0; s < 3; s++)
            send(mq.get(), s * 8);
        send(bb.get(), 0);
        EXPECT_EQ(mq->seen.size(), 0u) << "a plugged request reached the disk";
        EXPECT_EQ(bb->seen.size(), 1u) << "a bio-based disk's bio was plugged";
        EXPECT_EQ(q->q_usage_counter.m_count.sum(), 3) << "plugged requests are inside their queue";
        blk_start_plug(&inner);
        blk_finish_plug(&inner);
        EXPECT_EQ(mq->seen.size(), 0u) << "a nested plug's finish flushed the outer one";
        msleep(1);
        EXPECT_EQ(mq->seen.size(), 3u) << "a task slept on what its plug held";
        for (sector_t s = 0; s < BLK_MAX_REQUEST_COUNT + 1; s++)
            send(mq.get(), 64 + s * 8);
        EXPECT_EQ(mq->seen.size(), 3u + BLK_MAX_REQUEST_COUNT) << "a full plug was not flushed";
        blk_finish_plug(&plug);
        EXPECT_EQ(mq->seen.size(), 4u + BLK_MAX_REQUEST_COUNT);
        EXPECT_EQ(current->plug, nullptr);
        for (auto& b : bios)
            bio_put(b->bio);
    });
    t.join();
    EXPECT_EQ(ends.calls.size(), 5u + BLK_MAX_REQUEST_COUNT);
    EXPECT_EQ(q->q_usage_counter.m_count.sum(), 0);

    PlugWork pw{};
    INIT_WORK(&pw.work, plug_and_return);
    queue_work(system_wq, &pw.work);
    flush_work(&pw.work);
    std::vector<kmodel::Violation> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "plug-left");
    destroy_disk(mq);
    destroy_disk(bb);
}

std::atomic<int> g_other_calls{0};
void other_entry(struct bio* bio) {
    g_other_calls++;
    td_submit(bio);
}

// A disk's table is swapped under a frozen queue: no bio is inside while it changes. Swapped
// without freezing while a bio is inside, the bio finds another table when it leaves.
TEST_F(BlockTest, SwappingATableIsSafeUnderAFrozenQueueAndCaughtWithoutOne) {
    kmodel::set_fops_swap_check(true);
    auto td = make_disk(224, 0, 2048, true);
    struct request_queue* q = td->disk->queue;
    static struct block_device_operations other;
    other = td_bio_fops;
    other.submit_bio = other_entry;
    for (bool freeze : {true, false}) {
        SCOPED_TRACE(freeze ? "frozen" : "not frozen");
        Inside inside;
        td->intercept = [&](struct bio* b) { return inside.take(b); };
        std::thread submitter = task_thread("submitter", [&] {
            OwnedBio b(td->disk->part0, REQ_OP_WRITE, 0, 1, nullptr);
            submit_bio_noacct(b.bio);
            bio_put(b.bio);
        });
        ASSERT_TRUE(eventually([&] { return inside.in.load() == 1; }));
        std::thread swapper([&] {
            if (freeze) blk_mq_freeze_queue(q);
            const struct block_device_operations* cur = td->disk->fops;
            __atomic_store_n(&td->disk->fops, cur == &other ? &td_bio_fops : &other, __ATOMIC_RELEASE);
            if (freeze) blk_mq_unfreeze_queue(q);
        });
        if (freeze) ASSERT_TRUE(eventually([&] { return waitqueue_active(&q->m_freeze_wq); }));
        else swapper.join();
        inside.go = true;
        submitter.join();
        if (swapper.joinable()) swapper.join();
        std::vector<kmodel::Violation> v = take();
        if (freeze) {
            EXPECT_TRUE(v.empty()) << v[0].kind << ": " << v[0].message;
        } else {
            ASSERT_EQ(v.size(), 1u);
            EXPECT_EQ(v[0].kind, "unfrozen-fops-swap");
            EXPECT_NE(v[0].message.find("td224"), std::string::npos) << v[0].message;
        }
    }
    // The table swapped under the freeze serves the next bio.
    td->intercept = nullptr;
    g_other_calls = 0;
    OwnedBio b(td->disk->part0, REQ_OP_WRITE, 0, 1, nullptr);
    submit_bio_noacct(b.bio);
    bio_put(b.bio);
    EXPECT_EQ(g_other_calls.load(), td->disk->fops == &other ? 1 : 0);
    td->disk->fops = &td_bio_fops;
    destroy_disk(td);
}

struct request_queue* g_freeze_from_inside = nullptr;
void freezing_entry(struct bio* bio) {
    blk_mq_freeze_queue(g_freeze_from_inside);
    td_submit(bio);
}

TEST_F(BlockTest, FreezingAQueueFromInsideItsOwnEntryIsADeadlock) {
    auto td = make_disk(225, 0, 2048, true);
    g_freeze_from_inside = td->disk->queue;
    static struct block_device_operations freezing;
    freezing = td_bio_fops;
    freezing.submit_bio = freezing_entry;
    td->disk->fops = &freezing;
    OwnedBio b(td->disk->part0, REQ_OP_WRITE, 0, 1, nullptr);
    submit_bio_noacct(b.bio);
    bio_put(b.bio);
    std::vector<kmodel::Violation> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "freeze-deadlock");
    td->disk->fops = &td_bio_fops;
    destroy_disk(td);
}

// ---- checks of the submission path ----

struct block_device* g_wait_target = nullptr;
std::atomic<int> g_wait_result{1};
// An entry that waits for a bio of another disk: that bio queues behind this entry on the task's
// own list and can only run after the entry returns.
void waiting_entry(struct bio* bio) {
    OwnedBio other(g_wait_target, REQ_OP_WRITE, 0, 1, nullptr, nullptr, GFP_NOIO);
    g_wait_result = submit_bio_wait(other.bio);
    bio_put(other.bio);
    td_submit(bio);
}

TEST_F(BlockTest, SubmitBioWaitInsideASubmissionIsAViolationAndFails) {
    auto outer = make_disk(226, 0, 2048, true);
    auto target = make_disk(227, 0, 2048, true);
    g_wait_target = target->disk->part0;
    static struct block_device_operations waiting;
    waiting = td_bio_fops;
    waiting.submit_bio = waiting_entry;
    outer->disk->fops = &waiting;
    std::atomic<bool> done{false};
    std::thread submitter = task_thread("submitter", [&] {
        OwnedBio b(outer->disk->part0, REQ_OP_WRITE, 0, 1, nullptr);
        submit_bio_noacct(b.bio);
        bio_put(b.bio);
        done = true;
    });
    if (!eventually([&] { return done.load(); })) {
        ADD_FAILURE() << "submit_bio_wait inside a submission waits for ever";
        submitter.detach();
        return;
    }
    submitter.join();
    std::vector<kmodel::Violation> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "sleep-in-submission");
    EXPECT_EQ(g_wait_result.load(), -EIO);
    EXPECT_TRUE(target->seen.empty()) << "the waited-for bio was not submitted";
    outer->disk->fops = &td_bio_fops;
    destroy_disk(outer);
    destroy_disk(target);
}

TEST_F(BlockTest, ABioFreedBeforeItCompletesIsAViolation) {
    if (!kmodel::bios_in_flight_recorded()) GTEST_SKIP() << "bios in flight are recorded in debug builds only";
    auto td = make_disk(228, 0, 2048, true);
    td->hold = true;
    struct page* pg = alloc_page(GFP_KERNEL);
    struct bio_vec vec;
    struct bio bio;
    bio_init(&bio, td->disk->part0, &vec, 1, REQ_OP_WRITE);
    ASSERT_EQ(bio_add_page(&bio, pg, PAGE_SIZE, 0), (int)PAGE_SIZE);
    submit_bio_noacct(&bio);
    ASSERT_EQ(td->held.size(), 1u);
    bio_put(&bio);  // still at the disk
    std::vector<kmodel::Violation> v = take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].kind, "bio-freed-in-flight");
    EXPECT_NE(v[0].message.find("never completed"), std::string::npos) << v[0].message;
    td->held.clear();  // the disk forgets it: completing a freed bio would be a fault of its own
    __free_page(pg);
    // A bio put after its completion is no violation.
    td->hold = false;
    struct bio done;
    bio_init(&done, td->disk->part0, nullptr, 0, REQ_OP_FLUSH);
    submit_bio_noacct(&done);
    bio_put(&done);
    EXPECT_TRUE(take().empty());
    destroy_disk(td);
}

// ---- page cache and flushes ----

TEST_F(BlockTest, BufferedWritesReachTheDiskOnlyWhenWrittenBack) {
    auto td = make_disk(214, 0, 4096, false, {{1000, 2000, 1, MKDEV(214, 1)}});
    struct block_device* whole = td->disk->part0;
    struct block_device* p1 = part(*td, 1);
    // Each byte holds its sector number modulo 256, so sector 1000 reads as 232 and a byte from
    // the wrong place shows up.
    for (size_t i = 0; i < td->data.size(); i++) td->data[i] = (unsigned char)(i / 512);

    // A partial write reads the rest of its page first and keeps it.
    std::vector<unsigned char> w(5000, 0xab);
    // Bytes 100 to 5099 touch two pages of 4096, hence two dirty pages. Bytes 0 to 99 and those
    // from 5100 on must keep the disk's contents.
    ASSERT_EQ(kmodel::blk_buffered_write(p1, 100, w.data(), w.size()), 5000);
    EXPECT_EQ(kmodel::blk_dirty_pages(p1), 2u);
    EXPECT_EQ(td->data[(1000 * 512) + 100], (unsigned char)1000);  // not on the disk yet
    std::vector<unsigned char> r(8192);
    ASSERT_EQ(kmodel::blk_buffered_read(p1, 0, r.data(), r.size()), 8192);
    EXPECT_EQ(r[99], (unsigned char)(1000 % 256));
    EXPECT_EQ(r[100], 0xab);
    EXPECT_EQ(r[5099], 0xab);
    // Byte 5100 lies in the partition's sector 9, disk sector 1009, and so holds 241.
    EXPECT_EQ(r[5100], (unsigned char)((1000 + 5100 / 512) % 256));

    // The whole disk has its own cache and sees the disk's old contents.
    std::vector<unsigned char> rw(512);
    ASSERT_EQ(kmodel::blk_buffered_read(whole, 1000 * 512, rw.data(), 512), 512);
    EXPECT_EQ(rw[100], (unsigned char)(1000 % 256));

    // Counted from here because filling the cache has already sent reads to the disk.
    size_t writes_before = td->seen.size();
    EXPECT_EQ(filemap_write_and_wait_range(p1->bd_mapping, 0, LLONG_MAX_K), 0);
    EXPECT_EQ(kmodel::blk_dirty_pages(p1), 0u);
    ASSERT_EQ(td->seen.size(), writes_before + 1);  // two neighbouring pages, one write
    EXPECT_EQ(td->seen.back().op, REQ_OP_WRITE);
    EXPECT_EQ(td->seen.back().sector, 1000u);
    // Whole pages are written, so the 5000 changed bytes go out as 8192.
    EXPECT_EQ(td->seen.back().size, 8192u);
    EXPECT_EQ(td->data[1000 * 512 + 100], 0xab);
    EXPECT_EQ(td->data[1000 * 512 + 99], (unsigned char)(1000 % 256));
    // Written back: a second write-back has nothing to do.
    EXPECT_EQ(sync_blockdev(p1), 0);
    EXPECT_EQ(td->seen.size(), writes_before + 1);

    // A failed write-back reports the error and keeps the data dirty.
    ASSERT_EQ(kmodel::blk_buffered_write(p1, 0, w.data(), 10), 10);
    td->status = BLK_STS_IOERR;
    EXPECT_EQ(sync_blockdev(p1), -EIO);
    // Were the page marked clean after the error, the retry below would write nothing and the data
    // would be lost.
    EXPECT_EQ(kmodel::blk_dirty_pages(p1), 1u);
    td->status = BLK_STS_OK;
    EXPECT_EQ(sync_blockdev(p1), 0);
    EXPECT_EQ(td->data[1000 * 512], 0xab);

    // Writes stop at the end of the device.
    EXPECT_EQ(kmodel::blk_buffered_write(p1, 2000 * 512, w.data(), 1), -ENOSPC);
    EXPECT_EQ(kmodel::blk_buffered_write(p1, 2000 * 512 - 10, w.data(), 100), 10);
    EXPECT_EQ(kmodel::blk_buffered_read(p1, 2000 * 512, r.data(), 10), 0);

    kmodel::blk_invalidate_cache(whole, false);
    EXPECT_EQ(kmodel::blk_cached_pages(whole), 0u);
    destroy_disk(td);
}

TEST_F(BlockTest, IssueFlushNeedsAWriteCache) {
    auto plain = make_disk(215, 0, 1024, true);
    // Refused before any bio is sent, as the flush count of 0 shows.
    EXPECT_EQ(blkdev_issue_flush(plain->disk->part0), -EOPNOTSUPP);
    EXPECT_EQ(plain->flushes, 0);
    // The feature has to be passed at creation, since make_disk hands it over in the queue limits.
    auto cached = make_disk(216, 0, 1024, false, {}, BLK_FEAT_WRITE_CACHE);
    EXPECT_EQ(blkdev_issue_flush(cached->disk->part0), 0);
    EXPECT_EQ(cached->flushes, 1);
    EXPECT_EQ(cached->seen.back().size, 0u);
    cached->status = BLK_STS_IOERR;
    EXPECT_EQ(blkdev_issue_flush(cached->disk->part0), -EIO);
    destroy_disk(plain);
    destroy_disk(cached);
}

}  // namespace
