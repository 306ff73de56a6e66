// del_gendisk against submitters inside the disk's entry: it returns only once they have left,
// so a driver may free what its entry uses right after it, and bios that arrive later fail
// without reaching the entry.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/block_model.h"
#include "platform/platform.h"
#include "tests/platform_fixture.h"

namespace {

std::atomic<int> g_inside{0};
std::atomic<bool> g_release{false};
std::atomic<int> g_served{0};

// The disk's entry: waits (spinning on the host) until the test lets it go, then completes.
void slow_submit(struct bio* bio) {
    g_inside++;
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_served++;
    g_inside--;
    bio_endio(bio);
}

const struct block_device_operations slow_fops = {slow_submit, nullptr, nullptr, nullptr,
                                                  nullptr,     nullptr, nullptr, nullptr};

std::atomic<int> g_ended{0};
std::atomic<int> g_last_status{-1};
void count_end_io(struct bio* bio) {
    g_last_status = (int)bio->bi_status;
    g_ended++;
    bio_put(bio);
}

using Drain = PlatformTest;

TEST_F(Drain, DelGendiskWaitsForSubmittersInsideTheEntryAndFailsLaterBios) {
    kmodel_block_init();
    g_inside = 0;
    g_release = false;
    g_served = 0;
    g_ended = 0;
    struct queue_limits lim {};
    struct gendisk* disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
    ASSERT_FALSE(IS_ERR(disk));
    disk->major = 230;
    disk->first_minor = 0;
    disk->minors = 1;
    disk->fops = &slow_fops;
    set_capacity(disk, 1024);
    ASSERT_EQ(device_add_disk(nullptr, disk, nullptr), 0);

    std::thread submitter([&] {
        struct bio* bio = bio_alloc(disk->part0, 0, REQ_OP_FLUSH, GFP_KERNEL);
        bio->bi_end_io = count_end_io;
        submit_bio(bio);
    });
    while (g_inside.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        del_gendisk(disk);
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(deleted.load()) << "del_gendisk returned with a submitter inside the entry";
    g_release = true;
    deleter.join();
    submitter.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(g_inside.load(), 0);
    EXPECT_EQ(g_served.load(), 1);
    EXPECT_EQ(g_ended.load(), 1);

    // After del_gendisk: the bio fails at once and the entry never sees it.
    struct bio* late = bio_alloc(disk->part0, 0, REQ_OP_FLUSH, GFP_KERNEL);
    late->bi_end_io = count_end_io;
    submit_bio(late);
    EXPECT_EQ(g_ended.load(), 2);
    EXPECT_EQ(g_served.load(), 1);
    EXPECT_EQ(g_last_status.load(), (int)BLK_STS_IOERR);
    put_disk(disk);
    expect_none();
}

}  // namespace
