// The hung-request watchdog: a bio left uncompleted, or a task left in an uninterruptible wait,
// longer than the limit is a violation that names it; an interruptible wait is not; a bio still
// in flight when the machine goes is reported by the teardown check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "platform/platform.h"
#include "sim/disk.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace {

using namespace std::chrono_literals;

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override
    {
        kmodel::reset_for_test();
        // The handler may run on a thread other than the test's, so it appends under mu_. It
        // captures this, so it has to be removed before the fixture is destroyed.
        kmodel::set_violation_handler([this](const kmodel::Violation& v) {
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(v);
        });
        machine_ = std::make_unique<sim::Machine>();
        kmodel::set_clock_speed(1000.0);
        // Short limits: 2 s of model time and 50 ms of real time.
        kmodel::set_hung_limits(2000, 50);
    }
    void TearDown() override
    {
        // The machine goes first, while the handler, mu_ and seen_ are all still alive, so a
        // violation raised during its destruction still has somewhere to go. Only then is the
        // handler replaced by an empty one.
        machine_.reset();
        kmodel::set_violation_handler({});
        kmodel::reset_for_test();
    }
    // The violations of `kind` seen so far.
    std::vector<kmodel::Violation> of_kind(const std::string& kind)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<kmodel::Violation> out;
        for (auto& v : seen_)
            if (v.kind == kind)
                out.push_back(v);
        return out;
    }
    // Polls every 5 ms until a violation of the kind appears or the bound passes. The lock is held
    // only inside of_kind, never across the sleep, so the handler can get in between polls. A
    // false result always costs the full bound.
    bool wait_for_kind(const std::string& kind, std::chrono::milliseconds bound = 5s)
    {
        auto until = std::chrono::steady_clock::now() + bound;
        while (of_kind(kind).empty()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::unique_ptr<sim::Machine> machine_;
    std::mutex mu_;
    std::vector<kmodel::Violation> seen_;
};

struct Pending {
    // Atomic because the test thread polls it while the completion callback may run elsewhere.
    std::atomic<int> done{0};
};
// Needs bi_private to point at a live Pending. It only counts: the bio and its page stay with the
// test, which frees them after seeing the count.
void pending_end_io(struct bio* b) { static_cast<Pending*>(b->bi_private)->done.fetch_add(1); }

TEST_F(Watchdog, ABioLeftUncompletedIsNamed)
{
    if (!kmodel::bios_in_flight_recorded())
        GTEST_SKIP() << "optimised builds keep no record of bios in flight";
    sim::DiskOptions o;
    o.name = "sdw";
    o.size_bytes = 8ull << 20;
    sim::MemoryDisk& disk = machine_->add_memory_disk(o);
    disk.hold_completions();
    Pending p;
    struct bio* b = bio_alloc(disk.bdev(), 1, REQ_OP_READ, GFP_KERNEL);
    struct page* pg = alloc_page(GFP_KERNEL);
    bio_add_page(b, pg, 4096, 0);
    // The 8 MiB disk has 16384 sectors of 512 bytes; this 4096-byte read covers sectors 808 to
    // 815. The number is looked for in the message below.
    b->bi_iter.bi_sector = 808;
    b->bi_end_io = pending_end_io;
    b->bi_private = &p;
    submit_bio(b);
    ASSERT_TRUE(disk.wait_held(1));

    ASSERT_TRUE(wait_for_kind("hung-bio")) << "the held bio was never reported";
    auto v = of_kind("hung-bio");
    ASSERT_EQ(v.size(), 1u) << "reported once, not on every scan";
    EXPECT_NE(v[0].message.find("on sdw"), std::string::npos) << v[0].message;
    EXPECT_NE(v[0].message.find("sector 808"), std::string::npos) << v[0].message;

    disk.release_completions();
    // The callback writes to p on this stack, and the page and bio are still in use until it has
    // run, so nothing is freed before done becomes non-zero.
    while (!p.done.load())
        std::this_thread::sleep_for(1ms);
    __free_page(pg);
    bio_put(b);
    EXPECT_EQ(kmodel::check_bios_completed(), 0u);
    EXPECT_TRUE(of_kind("bio-never-completed").empty());
}

TEST_F(Watchdog, ABioInFlightAtTeardownIsReported)
{
    if (!kmodel::bios_in_flight_recorded())
        GTEST_SKIP() << "optimised builds keep no record of bios in flight";
    sim::DiskOptions o;
    o.name = "sdx";
    o.size_bytes = 8ull << 20;
    sim::MemoryDisk& disk = machine_->add_memory_disk(o);
    // Replaces the short limits from SetUp before the bio is submitted, so the hung-bio check at
    // the end can expect an empty list.
    kmodel::set_hung_limits(1000000, 1000000);  // only the teardown check speaks here
    disk.hold_completions();
    Pending p;
    struct bio* b = bio_alloc(disk.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
    struct page* pg = alloc_page(GFP_KERNEL);
    bio_add_page(b, pg, 4096, 0);
    b->bi_iter.bi_sector = 16;
    b->bi_end_io = pending_end_io;
    b->bi_private = &p;
    submit_bio(b);
    ASSERT_TRUE(disk.wait_held(1));

    // Called with the bio still held, so the return value counts one bio, and the same call is
    // expected to raise one violation naming the disk.
    EXPECT_EQ(kmodel::check_bios_completed(), 1u);
    auto v = of_kind("bio-never-completed");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].message.find("on sdx"), std::string::npos) << v[0].message;
    EXPECT_TRUE(of_kind("hung-bio").empty());

    disk.release_completions();
    while (!p.done.load())
        std::this_thread::sleep_for(1ms);
    __free_page(pg);
    bio_put(b);
}

struct WaitCase {
    const char* name;
    bool interruptible;
    // Whether a hung-task violation is expected for this kind of wait.
    bool reported;
};

TEST_F(Watchdog, OnlyUninterruptibleWaitsAreHung)
{
    for (WaitCase c : {WaitCase{"down", false, true}, WaitCase{"down_interruptible", true, false}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(mu_);
            // Without this the report from the down pass would still be in the list and the
            // down_interruptible pass would find it.
            seen_.clear();
        }
        static struct semaphore sem;
        // The semaphore is static, so each pass sets it up again. A count of 0 makes the waiter
        // block until the up() below.
        sema_init(&sem, 0);
        sim::Process& p = machine_->spawn(std::string("waiter-") + (c.interruptible ? "i" : "u"));
        sim::Thread t = p.run([&] {
            if (c.interruptible)
                (void)down_interruptible(&sem);
            else
                down(&sem);
        });
        // The down pass returns at the first report; the down_interruptible pass waits out all
        // 1500 ms, 30 times the 50 ms real-time limit, to show that none comes.
        bool reported = wait_for_kind("hung-task", 1500ms);
        EXPECT_EQ(reported, c.reported);
        if (reported) {
            auto v = of_kind("hung-task");
            ASSERT_EQ(v.size(), 1u);
            EXPECT_NE(v[0].message.find("waiter-u"), std::string::npos) << v[0].message;
        }
        // Wakes the waiter so that join can return. The lambda refers to c, a local of this pass,
        // so the thread must end before the next one starts.
        up(&sem);
        t.join();
    }
}

}  // namespace
