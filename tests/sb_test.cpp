// Request hook registry: installing the handler on disks and partitions, restoring, forwarding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/sb.h"
#include "platform/block_model.h"
#include "platform/model.h"
#include "sim/disk.h"
#include "sim/machine.h"

namespace {

// Exercises a registry that swaps a disk's operations table for a copy whose submit_bio is a
// handler, and later puts the original back. A typical test takes a record with get_ssb, installs
// it with set_sb, writes, removes the hook with unset_sb and drops its reference with put_ssb. An
// intercepted write reaches counting_handler, which counts it and forwards it through get_orig_sb,
// so comparing these counters with the disk's own write counter shows whether a write was
// intercepted and whether it arrived once. The handler is a plain function pointer with no
// context, so its counters are globals that the fixture zeroes before each test.
std::atomic<int> g_handled{0};
// Slot 0 counts writes to the whole disk and slot n those to partition n, with the last slot
// shared by partition 7 and above.
std::atomic<int> g_handled_by_part[8];

// Clamps the partition number to the eight counters: the whole disk gives 0, partition 2 gives 2
// and partition 9 gives 7.
int part_index(struct block_device* b) { return bdev_partno(b) < 8 ? bdev_partno(b) : 7; }

// The handler as the driver's write path uses it: count, then forward to the disk's own entry.
void counting_handler(struct bio* bio) {
    // Counted before the lookup, so a bio that finds no forward target still shows up as handled.
    g_handled++;
    g_handled_by_part[part_index(bio->bi_bdev)]++;
    // The lookup must give the disk's original entry; if it gave the installed one, the call below
    // would come straight back here and recurse.
    submit_bio_fn fn = get_orig_sb(bio->bi_bdev->bd_disk);
    if (!fn) {
        // With nobody to forward to, the bio has to be completed here, or its submitter would wait
        // for an end that does not come.
        bio_io_error(bio);
        return;
    }
    fn(bio);
}
// Behaves like counting_handler but has another address, which is what set_sb compares to tell a
// changed mapping from a repeated one.
void other_handler(struct bio* bio) { counting_handler(bio); }

// Builds an expected log message at run time, for texts that hold device numbers or structure
// sizes. snprintf cuts the result at 255 characters.
template <class... A>
std::string line(const char* fmt, A... a) {
    char buf[256];
    snprintf(buf, sizeof buf, fmt, a...);
    return buf;
}

class SbTest : public ::testing::Test {
protected:
    // The model is reset before the machine is built on it, and the log is cleared afterwards so
    // that messages from building the machine cannot satisfy a test. The hash table must exist
    // before a test can file records in it.
    void SetUp() override {
        kmodel::reset_for_test();
        machine_ = std::make_unique<sim::Machine>();
        kmodel::log_clear();
        g_handled = 0;
        for (auto& c : g_handled_by_part) c = 0;
        ASSERT_EQ(init_sb_hash(), 0);
        // This is the forward target for disks without a submit_bio of their own. It starts as
        // null, so a test that writes through a hooked multi-queue disk has to bind
        // blk_mq_submit_bio itself.
        default_request_fn = nullptr;
    }
    void TearDown() override {
        default_request_fn = nullptr;
        // The table is kept while a record is still linked in it, so the null check that follows
        // also catches a test that left a hook installed.
        free_sb_hash();
        EXPECT_EQ(sb_hash, nullptr);
        kmodel::fault_disarm();
        // The machine goes last, once the table and the records are freed, because its leak check
        // looks at what is still allocated.
        machine_.reset();
    }

    // Adds an 8 MiB disk, which is 16384 sectors; the machine owns it, so the reference is good
    // until TearDown. With bio_based the disk's table has its own submit_bio, without it that
    // entry is null.
    sim::Disk& disk(bool bio_based, int parts = 0, const char* name = "sda") {
        sim::DiskOptions o;
        o.name = name;
        o.size_bytes = 8ull << 20;
        o.bio_based = bio_based;
        o.minors = 8;
        // Partitions lie back to back: the first at sector 2048, the second at 6144, the third
        // from 10240 to 14336. A fourth would end at 18432, past the end of the disk.
        for (int i = 0; i < parts; i++) o.partitions.push_back({(sector_t)(2048 + i * 4096), 4096});
        return machine_->add_memory_disk(o);
    }
    // Writes one sector, counted from the start of the given block device, and returns the number
    // of bytes written, so success is 512. The buffer is per thread because one test writes from
    // four threads at once, and aligned to a sector for direct I/O.
    static int write_sector(struct block_device* b, sector_t s) {
        alignas(512) static thread_local char buf[512];
        memset(buf, 0x5a, sizeof buf);
        return (int)kmodel::blk_direct_io(b, true, (loff_t)s * 512, buf, sizeof buf);
    }
    // The bit belongs to each block device and not to the disk. The block layer looks at it to
    // decide whether to call the table's submit_bio, so a hook has to bring it in line on the
    // whole disk and on each partition.
    static bool has_entry(struct block_device* b) { return bdev_test_flag(b, BD_HAS_SUBMIT_BIO); }
    // Counts lines whose whole text is equal, which lets a test assert that a message did not
    // appear.
    static size_t count_lines(const std::string& text) {
        size_t n = 0;
        for (const auto& l : kmodel::log_lines()) n += l.text == text;
        return n;
    }

    std::unique_ptr<sim::Machine> machine_;
};

// The key is the major number shifted left by 20 bits, combined with the first minor. The product
// wraps at 64 bits and its top 12 bits choose the bucket, giving 0 to 4095.
TEST_F(SbTest, BucketIsTheGoldenRatioHash) {
    for (u32 key : {0u, 1u, (8u << 20), (8u << 20) | 16u, 0xffffffffu, (259u << 20) | 3u}) {
        u32 want = (u32)(((u64)key * 0x61c8864680b583ebULL) >> 52);
        EXPECT_EQ(test_sb_bucket(key), want) << key;
        EXPECT_LT(test_sb_bucket(key), 4096u);
    }
    // Worked by hand: with key 1 the product is the multiplier itself, and its top 12 bits are its
    // first three hex digits, 61c.
    EXPECT_EQ(test_sb_bucket(1), 0x61cu);
}

TEST_F(SbTest, HashLifecycleAndAllocationFailure) {
    struct list_head* h = sb_hash;
    ASSERT_NE(h, nullptr);
    for (u32 i = 0; i < SB_HASH_SIZE; i++) ASSERT_TRUE(list_empty(&h[i]));
    // Init has to be repeatable: a fresh table would lose the records already linked in the old
    // one.
    EXPECT_EQ(init_sb_hash(), 0);
    EXPECT_EQ(sb_hash, h) << "a second init keeps the table";
    free_sb_hash();
    EXPECT_EQ(sb_hash, nullptr);
    free_sb_hash();  // only resets
    EXPECT_EQ(sb_hash, nullptr);

    // Baseline for the failure below: a failed init must leave the number of live allocations as
    // it was.
    const long long before = kmodel::alloc_stats().outstanding_allocs;
    kmodel::FaultPlan plan;
    plan.fail_nth = 1;
    // Limits the fault to allocations made in init_sb_hash, so the first one there fails; the
    // injected count then proves that the plan was hit.
    plan.site = "init_sb_hash";
    kmodel::fault_arm(plan);
    EXPECT_EQ(init_sb_hash(), 1);
    EXPECT_EQ(kmodel::faults_injected(), 1);
    kmodel::fault_disarm();
    EXPECT_EQ(sb_hash, nullptr);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before);
    // The first argument is the kernel log level: 3 is error, 4 warning and 6 info.
    EXPECT_TRUE(kmodel::log_contains(
        3, line("qel: ERROR: Failed to allocate submit_bio hash, size: %d.", (int)sizeof(struct list_head))));
    // A failed init leaves nothing behind that would block a later one.
    ASSERT_EQ(init_sb_hash(), 0);
}

// get_ssb makes two allocations, first the record and then its copy of the operations table. When
// the second fails, the record already allocated has to be released again, which the outstanding
// count checks.
TEST_F(SbTest, GetSsbAllocationFailures) {
    sim::Disk& d = disk(true);
    struct Case { long long nth; std::string text; } cases[] = {
        {1, line("qel: ERROR: failed to allocate saved_sb, size: %d.", (int)sizeof(struct saved_sb))},
        {2, line("qel: ERROR: failed to allocate fops for saved_sb, size: %d.",
                 (int)sizeof(struct block_device_operations))},
    };
    for (const auto& c : cases) {
        const long long before = kmodel::alloc_stats().outstanding_allocs;
        kmodel::log_clear();
        kmodel::FaultPlan plan;
        plan.fail_nth = c.nth;
        plan.site = "alloc_ssb";
        kmodel::fault_arm(plan);
        EXPECT_EQ(get_ssb(d.gendisk()), nullptr);
        EXPECT_EQ(kmodel::faults_injected(), 1);
        kmodel::fault_disarm();
        EXPECT_TRUE(kmodel::log_contains(3, c.text)) << c.text;
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before) << "nothing left allocated";
    }
}

// Each case leaves out one argument of set_sb. A refusal must come before the first change, so the
// disk's table, the mapped count and the record's link are compared with their state before the
// call.
TEST_F(SbTest, RefusedInstallsChangeNothing) {
    sim::Disk& d = disk(true);
    struct saved_sb* ssb = get_ssb(d.gendisk());
    ASSERT_NE(ssb, nullptr);
    const struct block_device_operations* orig = d.gendisk()->fops;
    struct Case { struct saved_sb* s; struct block_device* b; submit_bio_fn h; const char* text; } cases[] = {
        {nullptr, d.bdev(), counting_handler,
         "qel: ERROR: can not start mapping: no container allocated for saving submit_bio!"},
        {ssb, d.bdev(), nullptr, "qel: ERROR: can not start mapping: no submit_bio provided for handling cow data"},
        {ssb, nullptr, counting_handler, "qel: ERROR: can not start mapping: no block device"},
    };
    for (const auto& c : cases) {
        kmodel::log_clear();
        EXPECT_EQ(set_sb(c.s, c.b, c.h), 1);
        EXPECT_TRUE(kmodel::log_contains(3, c.text)) << c.text;
        EXPECT_EQ(d.gendisk()->fops, orig);
        EXPECT_EQ(atomic_read(&ssb->mapped), 0);
        EXPECT_EQ(test_ssb_linked(ssb), 0);
    }
    EXPECT_EQ(find_ssb(nullptr), nullptr);
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: no disk found!"));
    // Drops the reference from get_ssb; since the record was not linked or mapped, nothing stands
    // in the way of freeing it.
    put_ssb(ssb);
}

TEST_F(SbTest, InstallAndRestoreOnBioBasedDisk) {
    sim::Disk& d = disk(true);
    struct gendisk* g = d.gendisk();
    // The hook replaces the pointer to the table and leaves the disk's own table alone, so
    // comparing pointers is enough to prove that the original is back.
    const struct block_device_operations* orig = g->fops;
    ASSERT_NE(orig->submit_bio, nullptr);
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_NE(ssb, nullptr);
    EXPECT_EQ(atomic_read(&ssb->count), 1);
    EXPECT_EQ(ssb->major, g->major);
    EXPECT_EQ(ssb->minor, g->first_minor);
    EXPECT_EQ(find_ssb(g), nullptr) << "not linked before set_sb";

    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);
    EXPECT_TRUE(kmodel::log_contains(6, "qel: INFO: no earlier mapping found. starting mapping"));
    EXPECT_EQ(g->fops, ssb->fops);
    EXPECT_EQ(ssb->fops_orig, orig);
    // The copy differs from the original in submit_bio; open and release are carried over, so
    // opening and closing the disk works as before while it is hooked.
    EXPECT_EQ(ssb->fops->submit_bio, counting_handler);
    EXPECT_EQ(ssb->fops->open, orig->open);
    EXPECT_EQ(ssb->fops->release, orig->release);
    EXPECT_EQ(atomic_read(&ssb->mapped), 1);
    EXPECT_EQ(test_ssb_linked(ssb), 1);
    EXPECT_EQ(find_ssb(g), ssb);
    EXPECT_EQ(get_orig_sb(g), orig->submit_bio);

    ASSERT_EQ(write_sector(d.bdev(), 10), 512);
    EXPECT_EQ(g_handled, 1);
    // One handled bio and one write on the disk mean that it was forwarded exactly once.
    EXPECT_EQ(d.counters().writes, 1);

    kmodel::log_clear();
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    // The original table of a bio-based disk has a submit_bio too, so the bit stays set after the
    // restore.
    EXPECT_TRUE(has_entry(d.bdev()));
    EXPECT_EQ(test_ssb_linked(ssb), 0);
    EXPECT_EQ(find_ssb(g), nullptr);
    // The last number is the disk's last minor: with first minor 0 and 8 minors the range ends at
    // 7.
    EXPECT_TRUE(kmodel::log_contains(
        6, line("qel: INFO: Flushing devices (%d,%d)->(%d)", g->major, g->first_minor, g->first_minor + g->minors - 1)));
    EXPECT_TRUE(kmodel::log_contains(6, "qel: INFO: Done flushing devices."));
    ASSERT_EQ(write_sector(d.bdev(), 11), 512);
    EXPECT_EQ(g_handled, 1) << "restored: no longer intercepted";
    put_ssb(ssb);  // freed; the machine's leak check confirms
}

// With 0 minors, first minor plus minors less one would name a device below the first one, so the
// range must end at the first minor itself.
TEST_F(SbTest, FlushingADiskWithoutMinorsNamesItsOneDevice) {
    sim::DiskOptions o;
    o.name = "sdz";
    o.size_bytes = 8ull << 20;
    o.bio_based = true;
    o.minors = 0;
    sim::Disk& d = machine_->add_memory_disk(o);
    struct gendisk* g = d.gendisk();
    ASSERT_EQ(g->minors, 0);
    kmodel::log_clear();
    bdev_flush_all(g);
    EXPECT_TRUE(kmodel::log_contains(6, line("qel: INFO: Flushing devices (%d,%d)->(%d)", g->major, g->first_minor,
                                             g->first_minor)));
    EXPECT_TRUE(kmodel::log_contains(6, "qel: INFO: Done flushing devices."));
}

TEST_F(SbTest, PartitionInstallHooksTheWholeMultiQueueDisk) {
    // A multi-queue disk has a null submit_bio in its table, so the handler's lookup needs this
    // default to forward to.
    default_request_fn = blk_mq_submit_bio;
    sim::Disk& d = disk(false, 2);
    struct gendisk* g = d.gendisk();
    struct block_device* p1 = d.partition(1);
    struct block_device* p2 = d.partition(2);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    const struct block_device_operations* orig = g->fops;
    ASSERT_EQ(orig->submit_bio, nullptr);
    EXPECT_FALSE(has_entry(d.bdev()));
    EXPECT_FALSE(has_entry(p1));
    EXPECT_FALSE(has_entry(p2));

    struct saved_sb* ssb = get_ssb(p1->bd_disk);
    ASSERT_NE(ssb, nullptr);
    // The operations table belongs to the disk, so installing through one partition hooks the
    // other partition and the whole disk as well.
    ASSERT_EQ(set_sb(ssb, p1, counting_handler), 0);
    EXPECT_TRUE(kmodel::log_contains(6, "qel: INFO: using parent block device for mapping"));
    EXPECT_EQ(g->fops, ssb->fops);
    EXPECT_EQ(ssb->minor, g->first_minor) << "the record is per disk";
    EXPECT_TRUE(has_entry(d.bdev()));
    EXPECT_TRUE(has_entry(p1));
    EXPECT_TRUE(has_entry(p2)) << "every block device of the disk enters the handler";

    // Two partitions share one record.
    struct saved_sb* again = get_ssb(p2->bd_disk);
    // get_ssb finds the linked record and adds a reference instead of allocating. A reference is
    // not an installation: mapped is still 1, so one unset_sb below removes the hook while two
    // put_ssb calls are needed.
    EXPECT_EQ(again, ssb);
    EXPECT_EQ(atomic_read(&ssb->count), 2);

    // The multi-queue disk forwards through the default entry point.
    EXPECT_EQ(get_orig_sb(g), blk_mq_submit_bio);
    ASSERT_EQ(write_sector(p1, 0), 512);
    ASSERT_EQ(write_sector(p2, 0), 512);
    ASSERT_EQ(write_sector(d.bdev(), 0), 512);
    EXPECT_EQ(g_handled_by_part[1], 1);
    EXPECT_EQ(g_handled_by_part[2], 1);
    EXPECT_EQ(g_handled_by_part[0], 1);
    EXPECT_EQ(d.counters().writes, 3);

    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    EXPECT_FALSE(has_entry(d.bdev()));
    EXPECT_FALSE(has_entry(p1));
    EXPECT_FALSE(has_entry(p2));
    ASSERT_EQ(write_sector(p2, 8), 512);
    EXPECT_EQ(g_handled, 3);
    EXPECT_EQ(d.counters().writes, 4);
    put_ssb(again);
    EXPECT_EQ(atomic_read(&ssb->count), 1);
    put_ssb(ssb);
}

// The block layer numbers partitions past a disk's minors under the extended major, and some
// disks have no minors at all: a hook must reach every block device of the disk whatever its
// number. Installed, each partition enters the handler; restored, none keeps a bit over the
// disk's own table (for a multi-queue disk a bit left set is a call through null).
struct Numbering {
    // Becomes the suffix of the test's name, so it must be unique and hold just letters, digits or
    // underscores, as GoogleTest requires.
    const char* name;
    int minors;
    bool extended;  // partitions numbered under major 259
    // Also decides what a restore must leave: the bit set where the disk's table has a submit_bio,
    // cleared where it has none.
    bool bio_based;
};

class PartitionNumbering : public SbTest, public ::testing::WithParamInterface<Numbering> {};

TEST_P(PartitionNumbering, EveryPartitionIsHookedAndRestored) {
    const Numbering& n = GetParam();
    default_request_fn = blk_mq_submit_bio;
    sim::DiskOptions o;
    o.name = "sdx";
    o.size_bytes = 8ull << 20;
    o.bio_based = n.bio_based;
    o.minors = n.minors;
    // The extended cases number the partitions 259:40 to 259:42, which cannot be worked out from
    // the disk's major and first minor. A hook that walked the disk's range of minors would miss
    // them.
    for (int i = 0; i < 3; i++)
        o.partitions.push_back({(sector_t)(2048 + i * 4096), 4096, n.extended ? MKDEV(259, 40 + i) : 0});
    sim::Disk& d = machine_->add_memory_disk(o);
    ASSERT_EQ(d.error(), 0);
    struct gendisk* g = d.gendisk();
    const struct block_device_operations* orig = g->fops;
    std::vector<struct block_device*> all{d.bdev(), d.partition(1), d.partition(2), d.partition(3)};

    struct saved_sb* ssb = get_ssb(g);
    ASSERT_NE(ssb, nullptr);
    // Installed through the middle partition, so that reaching the other three block devices is
    // the work of set_sb and not of the argument.
    ASSERT_EQ(set_sb(ssb, d.partition(2), counting_handler), 0);
    for (struct block_device* b : all) {
        EXPECT_TRUE(has_entry(b)) << "partition " << (int)bdev_partno(b);
        ASSERT_EQ(write_sector(b, 0), 512);
    }
    EXPECT_EQ(g_handled, 4) << "every block device's write enters the handler";
    EXPECT_EQ(d.counters().writes, 4);

    std::vector<kmodel::Violation> seen;
    std::mutex mu;
    // Violations found by the model while the hook comes off and the next writes run are collected
    // and then reported as failures. The lock is there because they may be raised on other
    // threads.
    kmodel::set_violation_handler([&](const kmodel::Violation& v) {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(v);
    });
    ASSERT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    for (struct block_device* b : all) {
        EXPECT_EQ(has_entry(b), n.bio_based) << "partition " << (int)bdev_partno(b);
        ASSERT_EQ(write_sector(b, 8), 512);
    }
    kmodel::set_violation_handler({});
    for (const auto& v : seen) ADD_FAILURE() << v.kind << ": " << v.message;
    EXPECT_EQ(g_handled, 4) << "restored: no longer intercepted";
    // Four writes while hooked and four after the restore reach the disk, while the handler's
    // count stays at four.
    EXPECT_EQ(d.counters().writes, 8);
    put_ssb(ssb);
}

// One minor is enough for the whole disk alone and zero not even for that, so those cases use
// extended partition numbers. Both kinds of disk are covered because they expect opposite bits
// after the restore.
INSTANTIATE_TEST_SUITE_P(Disks, PartitionNumbering,
                         ::testing::Values(Numbering{"MinorsMultiQueue", 8, false, false},
                                           Numbering{"ExtendedMultiQueue", 1, true, false},
                                           Numbering{"NoMinorsMultiQueue", 0, true, false},
                                           Numbering{"ExtendedBioBased", 1, true, true},
                                           Numbering{"NoMinorsBioBased", 0, true, true}),
                         [](const ::testing::TestParamInfo<Numbering>& i) { return std::string(i.param.name); });

TEST_F(SbTest, SecondInstallBySameHandlerIsCounted) {
    sim::Disk& d = disk(true, 2);
    struct gendisk* g = d.gendisk();
    const struct block_device_operations* orig = g->fops;
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.partition(1), counting_handler), 0);
    kmodel::log_clear();
    // The handler is the one already installed, so this call only raises mapped from 1 to 2; the
    // table and the link stay as they are.
    ASSERT_EQ(set_sb(ssb, d.partition(2), counting_handler), 0);
    EXPECT_TRUE(kmodel::log_contains(6, "qel: INFO: mapping unchanged"));
    EXPECT_EQ(count_lines("qel: INFO: restarting mapping"), 0u);
    EXPECT_EQ(atomic_read(&ssb->mapped), 2);
    EXPECT_EQ(test_ssb_linked(ssb), 1) << "linked once";
    // By the second install the disk's table is already the record's copy. Saving that as the
    // original would make forwarding lead back into the handler.
    EXPECT_EQ(ssb->fops_orig, orig);

    kmodel::log_clear();
    // Lowers mapped from 2 to 1. With a holder left, nothing is restored or flushed, hence the
    // empty log.
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, ssb->fops) << "the other holder keeps the hook";
    EXPECT_EQ(test_ssb_linked(ssb), 1);
    EXPECT_EQ(kmodel::log_lines().size(), 0u);
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    EXPECT_EQ(test_ssb_linked(ssb), 0);
    for (int i : {0, 1, 2}) EXPECT_TRUE(has_entry(i ? d.partition(i) : d.bdev())) << i;
    put_ssb(ssb);
}

TEST_F(SbTest, ReinstallWithAnotherHandlerWarns) {
    sim::Disk& d = disk(true);
    struct gendisk* g = d.gendisk();
    const struct block_device_operations* orig = g->fops;
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);
    kmodel::log_clear();
    // The new handler goes into the same copy, and mapped still rises to 2, so two unset_sb calls
    // are needed below.
    ASSERT_EQ(set_sb(ssb, d.bdev(), other_handler), 0);
    EXPECT_TRUE(kmodel::log_contains(4, "qel: INFO: new mapping differs from old"));
    EXPECT_TRUE(kmodel::log_contains(6, "qel: INFO: restarting mapping"));
    EXPECT_EQ(ssb->fops->submit_bio, other_handler);
    EXPECT_EQ(ssb->fops_orig, orig) << "never the record's own copy";
    EXPECT_EQ(atomic_read(&ssb->mapped), 2);
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    put_ssb(ssb);
}

TEST_F(SbTest, ReinstallAfterFallbackKeepsTheSavedTable) {
    // The handler's fallback gives the disk up while it still runs on our copy: the copy keeps
    // its entry (bios may be inside), the record is marked and the bits go.
    sim::Disk& d = disk(true, 1);
    struct gendisk* g = d.gendisk();
    const struct block_device_operations* orig = g->fops;
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);
    // Set by hand in place of the handler's fallback. With this mark the flag update clears the
    // bits although the disk's table still has a submit_bio.
    atomic_set(&ssb->gave_up, 1);
    sb_update_disk_flags(g, g->fops);
    EXPECT_FALSE(has_entry(d.bdev()));
    EXPECT_FALSE(has_entry(d.partition(1)));

    kmodel::log_clear();
    // The disk still points at the record's copy here, so a set_sb that took the current table as
    // the original would save its own copy. Reinstalling must also bring the bits back.
    ASSERT_EQ(set_sb(ssb, d.partition(1), counting_handler), 0);
    EXPECT_EQ(g->fops, ssb->fops);
    EXPECT_EQ(ssb->fops_orig, orig) << "fops_orig must not become the copy";
    EXPECT_NE(ssb->fops_orig, ssb->fops);
    EXPECT_EQ(ssb->fops->submit_bio, counting_handler);
    EXPECT_EQ(get_orig_sb(g), orig->submit_bio);
    EXPECT_TRUE(has_entry(d.bdev()));
    EXPECT_TRUE(has_entry(d.partition(1)));
    ASSERT_EQ(write_sector(d.partition(1), 0), 512);
    EXPECT_EQ(g_handled, 1) << "forwarded once, not back into the handler";
    EXPECT_EQ(d.counters().writes, 1);

    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    put_ssb(ssb);
}

TEST_F(SbTest, RestoreAfterThirdPartyReplacedTheTable) {
    sim::Disk& d = disk(true, 2);
    struct gendisk* g = d.gendisk();
    const struct block_device_operations* orig = g->fops;
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);

    // Someone else stacks on the disk after us.
    struct block_device_operations third = *g->fops;
    // The stacked table starts as a copy of ours but sends bios straight to the disk's own entry.
    third.submit_bio = orig->submit_bio;
    g->fops = &third;
    // Put out of step on purpose, so that finding the bit set at the end proves that the restore
    // went over the partitions too.
    bdev_clear_flag(d.partition(1), BD_HAS_SUBMIT_BIO);

    // Whoever replaced our table may forward into it (a filter stacked above us does): the hook
    // cannot come off, and the record and its copy stay.
    kmodel::log_clear();
    EXPECT_EQ(unset_sb(ssb), 1);
    EXPECT_EQ(g->fops, &third) << "the third party's table stays";
    EXPECT_TRUE(kmodel::log_contains(
        6, line("qel: INFO: not resetting mapping because mapping has changed on device (%d,%d)!", g->major,
                g->first_minor)));
    EXPECT_EQ(test_ssb_linked(ssb), 1);
    // This drops the last reference, but the record stays because it is linked; sb_restore_all
    // frees it later, and ssb must not be used after that.
    put_ssb(ssb);
    EXPECT_EQ(find_ssb(g), ssb) << "a linked record is not freed";
    EXPECT_EQ(free_sb_hash(), 1) << "nor the registry under it";
    EXPECT_NE(sb_hash, nullptr);

    // The third party goes and the disk is back on its own table: the retry of the unload unlinks
    // the record, brings every block device in line with the table and frees the record.
    g->fops = orig;
    kmodel::log_clear();
    EXPECT_EQ(sb_restore_all(), 0);
    EXPECT_TRUE(kmodel::log_contains(
        6, line("qel: INFO: Flushing devices (%d,%d)->(%d)", g->major, g->first_minor, g->first_minor + g->minors - 1)));
    EXPECT_TRUE(has_entry(d.partition(1))) << "every block device is brought in line with the table";
    EXPECT_EQ(find_ssb(g), nullptr);
}

TEST_F(SbTest, ForwardTargetLookup) {
    EXPECT_EQ(get_orig_sb(nullptr), nullptr);
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: submit_bio undefined for null disk!"));

    sim::Disk& mq = disk(false, 0, "sdb");
    struct gendisk* g = mq.gendisk();
    kmodel::log_clear();
    // The running total is compared, not the live count, so an allocation that was freed again
    // would be noticed too.
    const long long a0 = kmodel::alloc_stats().total_allocs;
    EXPECT_EQ(get_orig_sb(g), nullptr);
    EXPECT_EQ(kmodel::alloc_stats().total_allocs, a0) << "the lookup allocates nothing";
    EXPECT_TRUE(kmodel::log_contains(
        3, line("qel: ERROR: Could not find saved submit_bio for device (%d,%d)", g->major, g->first_minor)));

    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, mq.bdev(), counting_handler), 0);
    kmodel::log_clear();
    // The record is found, but the disk's own entry is null and so is the default. That is a
    // silent null, unlike the disk without a record above, which logs an error.
    EXPECT_EQ(get_orig_sb(g), nullptr) << "no default entry bound yet";
    EXPECT_EQ(kmodel::log_lines().size(), 0u);
    // Bound after the install and still found, because the default is read at lookup time and not
    // saved in the record.
    default_request_fn = blk_mq_submit_bio;
    EXPECT_EQ(get_orig_sb(g), blk_mq_submit_bio);
    EXPECT_EQ(unset_sb(ssb), 0);
    put_ssb(ssb);
}

// The lookup of every bio walks a bucket without the registry's lock. A hook that comes off
// while a lookup stands on its record (here a lookup of another disk of the same bucket) keeps
// the record's link until that lookup has left: emptied at once, the link would point at the
// record itself and the walk would never end.
TEST_F(SbTest, AHookComingOffWaitsForALookupStandingOnItsRecord) {
    if (!kmodel::driver_sync_points()) GTEST_SKIP() << "the driver's sync points are compiled out of this build";
    sim::Disk& d = disk(true);
    struct gendisk* g = d.gendisk();
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);
    const u32 key = ((u32)g->major << MINORBITS) | (u32)g->first_minor;
    // Searches for another device number in the same bucket, so that its lookup has to step over
    // this record without matching it.
    u32 other = key + 1;
    while (test_sb_bucket(other) != test_sb_bucket(key)) other++;
    // A bare structure that is not part of the machine; the two numbers set here give the lookup
    // its key.
    struct gendisk* looked_up = new gendisk{};
    looked_up->major = (int)(other >> MINORBITS);
    looked_up->first_minor = (int)(other & MINORMASK);

    std::mutex mu;
    std::condition_variable cv;
    bool on_record = false, go = false, unlinked = false;
    // Each thread has its own copy, and just the lookup thread sets it, so other callers pass the
    // sync point without stopping. It is cleared at the first stop, so the lookup is held once.
    thread_local bool held = false;
    kmodel::on_sync_point("get_orig_sb:on_record", [&] {
        if (!held) return;
        held = false;
        std::unique_lock<std::mutex> g(mu);
        on_record = true;
        cv.notify_all();
        // Bounded, so that a test that fails elsewhere does not leave this thread stuck.
        cv.wait_for(g, std::chrono::seconds(10), [&] { return go; });
    });
    kmodel::on_sync_point("sb_restore:unlinked", [&] {
        std::lock_guard<std::mutex> g(mu);
        unlinked = true;
    });
    std::atomic<bool> looked{false};
    std::thread lookup([&] {
        held = true;
        EXPECT_EQ(get_orig_sb(looked_up), nullptr);
        looked = true;
    });
    {
        // The removal may start only when the lookup is known to stand on the record; otherwise
        // the two might not overlap at all.
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return on_record; }));
    }
    std::thread unhook([&] { EXPECT_EQ(unset_sb(ssb), 0); });
    // Gives unset_sb time to reach the unlink if it does not wait for the lookup. A slow thread
    // could hide a failure here, but not cause one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool early;
    {
        std::lock_guard<std::mutex> g(mu);
        // Read under the same lock that lets the lookup go, so an unlink seen here came before the
        // release; one that comes later is correct.
        early = unlinked;
        go = true;
        cv.notify_all();
    }
    if (early) {
        // The walk now goes round the emptied link for ever: leave it behind.
        ADD_FAILURE() << "the record's link was emptied while a lookup stood on it";
        lookup.detach();
        unhook.join();
        kmodel::clear_sync_points();
        return;
    }
    lookup.join();
    unhook.join();
    kmodel::clear_sync_points();
    EXPECT_TRUE(looked.load());
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(find_ssb(g), nullptr);
    // Freed after the join, as the lookup reads it until it returns.
    delete looked_up;
    put_ssb(ssb);
}

TEST_F(SbTest, PutSsbRefusesWhileUsedOrInstalled) {
    sim::Disk& d = disk(true);
    struct gendisk* g = d.gendisk();
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);

    // The refusal concerns freeing, not counting: the reference is still dropped to 0, and the
    // record lives on because it is mapped.
    put_ssb(ssb);
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: Freeing of saved submit_bio while mapped present is not allowed!"));
    EXPECT_EQ(find_ssb(g), ssb) << "the record stays";
    EXPECT_EQ(atomic_read(&ssb->count), 0);

    // Takes the count from 0 back to 1 so that the next put_ssb is again the last one. The mapping
    // is still there too, yet the message expected now is the one about users.
    grab_ssb(ssb);
    atomic_set(&ssb->users, 1);
    kmodel::log_clear();
    put_ssb(ssb);
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: freeing of saved submit_bio while users present is not allowed!"));
    EXPECT_EQ(find_ssb(g), ssb);
    atomic_set(&ssb->users, 0);

    // With users back at 0, one more reference and the removal of the hook clear the way, so the
    // last put_ssb can free the record.
    grab_ssb(ssb);
    EXPECT_EQ(unset_sb(ssb), 0);
    inc_mapped(nullptr);  // ignored
    put_ssb(ssb);
}

// Stands in for a device that can no longer be opened.
int failing_open(struct gendisk*, unsigned int) { return -EIO; }

TEST_F(SbTest, HookThatCannotBeRemovedKeepsTheRecord) {
    sim::Disk& d = disk(true);
    struct gendisk* g = d.gendisk();
    const struct block_device_operations* orig = g->fops;
    struct saved_sb* ssb = get_ssb(g);
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);

    // The device cannot be opened any more.
    auto saved_open = ssb->fops->open;
    // Changed in the record's copy, because that is the table the disk is using while it is
    // hooked.
    ssb->fops->open = failing_open;
    kmodel::log_clear();
    // Removing the hook needs the block device opened, and the open error is returned as it is.
    // The mapped count has already gone to 0, so 0 does not mean that the hook is off.
    EXPECT_EQ(unset_sb(ssb), -EIO);
    EXPECT_TRUE(kmodel::log_contains(6, line("qel: INFO: failed to get (%d, %d) block device", g->major, g->first_minor)));
    EXPECT_EQ(g->fops, ssb->fops) << "table not restored";
    EXPECT_EQ(test_ssb_linked(ssb), 1);
    EXPECT_EQ(atomic_read(&ssb->mapped), 0);

    // The last reference goes while the disk still points at our copy: the record stays.
    kmodel::log_clear();
    // Mapped is 0 and nobody uses the record, so what keeps it here is the check that the disk
    // still points at its copy. Freeing it would leave the disk with a dangling table.
    put_ssb(ssb);
    EXPECT_TRUE(kmodel::log_contains(
        3, line("qel: ERROR: Freeing of saved submit_bio while still installed on device (%d,%d) is not allowed!",
                g->major, g->first_minor)));
    EXPECT_EQ(find_ssb(g), ssb);
    EXPECT_EQ(get_orig_sb(g), orig->submit_bio) << "forwarding keeps working";
    ASSERT_EQ(write_sector(d.bdev(), 1), 512);
    EXPECT_EQ(d.counters().writes, 1);

    // Once the device can be opened again the hook comes off and the record can go.
    ssb->fops->open = saved_open;
    grab_ssb(ssb);
    // No new set_sb is needed: with mapped already at 0, calling unset_sb again retries the
    // removal.
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(g->fops, orig);
    put_ssb(ssb);
    EXPECT_EQ(find_ssb(g), nullptr);
}

TEST_F(SbTest, MismatchedNumbersWarn) {
    sim::Disk& a = disk(true, 0, "sda");
    sim::Disk& b = disk(true, 0, "sdb");
    struct gendisk* ga = a.gendisk();
    struct gendisk* gb = b.gendisk();
    const struct block_device_operations* orig_b = gb->fops;
    // The test means something only if the two disks have different numbers.
    ASSERT_FALSE(ga->major == gb->major && ga->first_minor == gb->first_minor);

    // A record not installed anywhere follows the disk it is installed on.
    struct saved_sb* ssb = get_ssb(ga);
    // The record was made for the first disk but is not installed, so it takes the second disk's
    // numbers and is filed under them; looking up the first disk then finds nothing.
    ASSERT_EQ(set_sb(ssb, b.bdev(), counting_handler), 0);
    EXPECT_TRUE(kmodel::log_contains(
        4, line("qel: INFO: starting mapping submit_bio with mismatched device numbers (%d,%d) -> (%d,%d).",
                gb->major, gb->first_minor, ga->major, ga->first_minor)));
    EXPECT_EQ(gb->fops, ssb->fops);
    EXPECT_EQ(find_ssb(gb), ssb);
    EXPECT_EQ(find_ssb(ga), nullptr);
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(gb->fops, orig_b);
    put_ssb(ssb);

    // A record installed on its own disk is not shared with another one.
    const struct block_device_operations* orig_a = ga->fops;
    ssb = get_ssb(ga);
    ASSERT_EQ(set_sb(ssb, a.bdev(), counting_handler), 0);
    kmodel::log_clear();
    // A record has room for one original table. Accepting a second disk would overwrite the first
    // one's, and that disk could then be neither forwarded to nor restored.
    EXPECT_EQ(set_sb(ssb, b.bdev(), counting_handler), 1);
    EXPECT_TRUE(kmodel::log_contains(
        3, line("qel: ERROR: can not start mapping: saved submit_bio is in use by device (%d,%d)", ga->major,
                ga->first_minor)));
    EXPECT_EQ(gb->fops, orig_b);
    EXPECT_EQ(ssb->fops_orig, orig_a);
    EXPECT_EQ(atomic_read(&ssb->mapped), 1);
    EXPECT_EQ(unset_sb(ssb), 0);
    EXPECT_EQ(ga->fops, orig_a);
    put_ssb(ssb);
}

TEST_F(SbTest, ForwardingFromManyThreadsWithInterruptCompletions) {
    sim::DiskOptions o;
    o.name = "sdc";
    o.size_bytes = 8ull << 20;
    o.bio_based = true;
    // Completions run on threads of their own, so bios end while other writers are still inside
    // the handler.
    o.completion = sim::CompletionMode::Threads;
    sim::Disk& d = machine_->add_memory_disk(o);
    struct saved_sb* ssb = get_ssb(d.gendisk());
    ASSERT_EQ(set_sb(ssb, d.bdev(), counting_handler), 0);
    sim::Process& writers = machine_->spawn("writer");
    std::vector<sim::Thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.push_back(writers.run([&d, t] {
            // The ranges do not overlap: thread 0 writes sectors 0 to 24, thread 1 sectors 100 to
            // 124, and so on, which makes 4 times 25, or 100 writes.
            for (int i = 0; i < 25; i++) ASSERT_EQ(write_sector(d.bdev(), (sector_t)(t * 100 + i)), 512);
        }));
    }
    // The writers are joined before the counters are read and the hook comes off, so the totals
    // are final.
    for (auto& t : ts) t.join();
    EXPECT_EQ(g_handled, 100);
    EXPECT_EQ(d.counters().writes, 100);
    EXPECT_EQ(unset_sb(ssb), 0);
    put_ssb(ssb);
}

}  // namespace
