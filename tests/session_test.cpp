// Sessions: the sector match, references, invalidation, time differences, the agent test, the
// tracking-session helpers, creation (every failure path by fault injection) and start/stop on a
// simulated machine with partitioned disks and mounted filesystems.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/hostio.h"
#include "tests/support/qel_fixture.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Hand-built records: a disk with two adjacent partitions and sessions on them. No machine.
// ---------------------------------------------------------------------------------------------

constexpr int kDiskMajor = 8;
constexpr sector_t kP1Start = 2048, kP1Len = 1000;
constexpr sector_t kP2Start = kP1Start + kP1Len, kP2Len = 1000;

struct HandDisk {
    gendisk disk{};
    block_device whole{};
    block_device p1{};
    block_device p2{};
    HandDisk() {
        disk.major = kDiskMajor;
        disk.first_minor = 16;
        disk.part0 = &whole;
        whole.bd_disk = &disk;
        whole.bd_nr_sectors = 1 << 20;
        for (auto* p : {&p1, &p2})
            p->bd_disk = &disk;
        p1.bd_start_sect = kP1Start;
        p1.bd_nr_sectors = kP1Len;
        p2.bd_start_sect = kP2Start;
        p2.bd_nr_sectors = kP2Len;
    }
};

struct HandSession {
    cow_session cs{};
    char msg[SESSION_ERR_MSG_LEN] = {};
    HandSession(block_device* bdev, u32 dev, int first_minor, int id) {
        cs.bdev = bdev;
        cs.dev = dev;
        cs.major = kDiskMajor;
        cs.first_minor = first_minor;
        cs.clone_id = id;
        cs.errorMsg = msg;
        spin_lock_init(&cs.users_lock);
        init_waitqueue_head(&cs.users_wait);
        spin_lock_init(&cs.park_lock);
        INIT_WORK(&cs.park_work, cow_park_work);
        INIT_LIST_HEAD(&cs.list);
    }
};

// Keeps the global lists empty around a test that fills them by hand.
class HandLists : public ::testing::Test {
protected:
    void SetUp() override {
        kmodel::reset_for_test();
        kmodel::log_clear();
        ASSERT_TRUE(list_empty(&session_list_head));
        ASSERT_TRUE(list_empty(&ct_list_head));
        // The module's load initialises the list lock; these tests run without a module.
        init_rwsem(&session_list_lock);
        before_ = kmodel::alloc_stats().outstanding_allocs;
    }
    void TearDown() override {
        INIT_LIST_HEAD(&session_list_head);
        INIT_LIST_HEAD(&ct_list_head);
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before_);
        kmodel::reset_for_test();
    }
    void list(HandSession& s) { list_add_tail(&s.cs.list, &session_list_head); }
    void list(ct_session& c) { list_add_tail(&c.list, &ct_list_head); }
    static void make_bio(bio& b, block_device* bdev, sector_t sector, sector_t nr = 0) {
        b.bi_bdev = bdev;
        b.bi_iter.bi_sector = sector;
        b.bi_iter.bi_size = (unsigned)(nr * 512);
    }
    std::vector<cow_session*> matches(sector_t sector, sector_t nr = 0) {
        HandDisk* d = disk_;
        bio b{};
        make_bio(b, &d->whole, sector, nr);
        LIST_HEAD(nodes);
        u64 n = get_cow_sessions(&b, &nodes);
        std::vector<cow_session*> out;
        session_node* node;
        list_for_each_entry(node, &nodes, list) out.push_back(node->cs);
        EXPECT_EQ(n, out.size());
        put_cow_sessions(&nodes);
        EXPECT_TRUE(list_empty(&nodes));
        return out;
    }
    HandDisk* disk_ = nullptr;
    long long before_ = 0;
};

TEST_F(HandLists, NoSessionMatchesNothing) {
    HandDisk d;
    disk_ = &d;
    EXPECT_TRUE(matches(kP1Start).empty());
}

// Adjacent partitions: the first sector of the second partition belongs to it alone.
TEST_F(HandLists, AdjacentPartitionsUseExclusiveUpperBound) {
    HandDisk d;
    disk_ = &d;
    HandSession s1(&d.p1, MKDEV(kDiskMajor, 17), 16, 1);
    HandSession s2(&d.p2, MKDEV(kDiskMajor, 18), 16, 2);
    list(s1);
    list(s2);
    ct_session c1{}, c2{};
    for (auto [c, start, len] : {std::tuple{&c1, kP1Start, kP1Len}, std::tuple{&c2, kP2Start, kP2Len}}) {
        c->major = kDiskMajor;
        c->first_minor = 16;
        c->start_sect = start;
        c->nr_sects = len;
        atomic_set(&c->started, 1);
        list(*c);
    }
    // A bio without data matches by its first sector; one with data by any overlap.
    struct Case {
        sector_t sector;
        sector_t nr;
        std::vector<cow_session*> sessions;
        ct_session* cts;
    } cases[] = {
        {kP1Start - 1, 0, {}, nullptr},
        {kP1Start, 0, {&s1.cs}, &c1},
        {kP2Start - 1, 0, {&s1.cs}, &c1},
        {kP2Start, 0, {&s2.cs}, &c2},  // the boundary sector: not the first partition's
        {kP2Start + kP2Len - 1, 0, {&s2.cs}, &c2},
        {kP2Start + kP2Len, 0, {}, nullptr},
        {kP1Start - 8, 8, {}, nullptr},  // ends right before the first partition
        {kP1Start - 4, 8, {&s1.cs}, &c1},  // starts before it and runs into it
        {kP2Start - 1, 1, {&s1.cs}, &c1},  // the last sector of the first partition only
        {kP2Start - 4, 8, {&s1.cs, &s2.cs}, &c1},  // spans both
        {kP2Start + kP2Len - 1, 8, {&s2.cs}, &c2},  // runs past the end of the second
    };
    for (auto& c : cases) {
        SCOPED_TRACE("sector " + std::to_string(c.sector) + " + " + std::to_string(c.nr));
        EXPECT_EQ(matches(c.sector, c.nr), c.sessions);
        bio b{};
        make_bio(b, &d.whole, c.sector, c.nr);
        EXPECT_EQ(get_cts_session_bio(&b), c.cts);
        EXPECT_EQ(get_cow_session(&b), c.sessions.empty() ? nullptr : c.sessions[0]);
    }
    // Another disk with the same major but another first minor matches nothing.
    HandDisk other;
    other.disk.first_minor = 32;
    bio b{};
        make_bio(b, &other.whole, kP1Start);
    LIST_HEAD(nodes);
    EXPECT_EQ(get_cow_sessions(&b, &nodes), 0u);
    EXPECT_EQ(get_cts_session_bio(&b), nullptr);
}

// A partition numbered under another major than its disk: both matches compare the disk's
// major, so the partition's writes reach its snapshot session as they reach its tracking
// session (compared with the major of `dev`, they would pass uncopied and the snapshot would
// silently show the new data).
TEST_F(HandLists, ExtendedMajorPartition) {
    HandDisk d;
    disk_ = &d;
    HandSession s(&d.p1, MKDEV(259, 3), 16, 1);
    list(s);
    ct_session c{};
    c.major = kDiskMajor;
    c.first_minor = 16;
    c.start_sect = kP1Start;
    c.nr_sects = kP1Len;
    list(c);
    EXPECT_EQ(matches(kP1Start + 5), (std::vector<cow_session*>{&s.cs}));
    bio b{};
        make_bio(b, &d.whole, kP1Start + 5);
    EXPECT_EQ(get_cow_session(&b), &s.cs);
    EXPECT_EQ(get_cts_session_bio(&b), &c);
}

TEST_F(HandLists, FlagsAndLookupById) {
    HandDisk d;
    disk_ = &d;
    HandSession a(&d.p1, MKDEV(kDiskMajor, 17), 16, 4);
    HandSession b(&d.p1, MKDEV(kDiskMajor, 17), 16, 5);
    HandSession c(&d.p1, MKDEV(kDiskMajor, 17), 16, 6);
    list(a);
    list(b);
    list(c);
    EXPECT_EQ(matches(kP1Start), (std::vector<cow_session*>{&a.cs, &b.cs, &c.cs}));
    atomic_set(&a.cs.sd, 1);
    atomic_set(&b.cs.error, 1);
    EXPECT_EQ(matches(kP1Start), (std::vector<cow_session*>{&c.cs}));
    // get_cow_session skips invalidated sessions only.
    bio bb{};
        make_bio(bb, &d.whole, kP1Start);
    EXPECT_EQ(get_cow_session(&bb), &a.cs);
    atomic_set(&a.cs.error, 1);
    EXPECT_EQ(get_cow_session(&bb), &c.cs);
    // By id whatever the flags, first in list order.
    EXPECT_EQ(get_cow_session_by_id(4), &a.cs);
    EXPECT_EQ(get_cow_session_by_id(5), &b.cs);
    EXPECT_EQ(get_cow_session_by_id(7), nullptr);
    EXPECT_EQ(get_cow_session_count(), 3);
    EXPECT_EQ(is_valid_session(&a.cs), 0);
    EXPECT_EQ(is_valid_session(&c.cs), 1);
    EXPECT_EQ(is_shutdown(&a.cs), 1);
    EXPECT_EQ(is_error(&c.cs), 0);
    EXPECT_EQ(close_files(&c.cs), 0);
    set_close_files(&c.cs);
    EXPECT_EQ(close_files(&c.cs), 1);
}

TEST_F(HandLists, NodesHoldReferences) {
    HandDisk d;
    disk_ = &d;
    HandSession a(&d.p1, MKDEV(kDiskMajor, 17), 16, 1);
    HandSession b(&d.p1, MKDEV(kDiskMajor, 17), 16, 2);
    list(a);
    list(b);
    bio bb{};
        make_bio(bb, &d.whole, kP1Start);
    LIST_HEAD(nodes);
    ASSERT_EQ(get_cow_sessions(&bb, &nodes), 2u);
    EXPECT_EQ(get_users(&a.cs), 1u);
    EXPECT_EQ(get_users(&b.cs), 1u);
    LIST_HEAD(all);
    EXPECT_EQ(get_all_sessions(&all), 2);
    EXPECT_EQ(get_users(&a.cs), 2u);
    put_cow_sessions(&nodes);
    put_cow_sessions(&all);
    EXPECT_EQ(get_users(&a.cs), 0u);
    EXPECT_EQ(get_users(&b.cs), 0u);
    dec_users(&a.cs);  // never below 0
    EXPECT_EQ(get_users(&a.cs), 0u);
    inc_users(&a.cs);
    EXPECT_EQ(get_users(&a.cs), 1u);
    dec_users(&a.cs);

    // A node taken where sleeping is not allowed (a spinlock held in task context) must not
    // make a sleeping allocation.
    std::vector<kmodel::Violation> seen;
    kmodel::set_violation_handler([&](const kmodel::Violation& v) { seen.push_back(v); });
    {
        spinlock_t held;
        unsigned long flags;
        spin_lock_init(&held);
        spin_lock_irqsave(&held, flags);
        struct session_node* node = get_session_node(&a.cs);
        spin_unlock_irqrestore(&held, flags);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(get_users(&a.cs), 1u);
        put_session_node(node);
    }
    kmodel::set_violation_handler({});
    for (const auto& v : seen) ADD_FAILURE() << v.kind << ": " << v.message;
    EXPECT_EQ(get_users(&a.cs), 0u);
}

// The node allocation is retried once; when both attempts fail, that session misses the write
// and the walk goes on.
TEST_F(HandLists, NodeAllocationRetryAndFailure) {
    HandDisk d;
    disk_ = &d;
    HandSession a(&d.p1, MKDEV(kDiskMajor, 17), 16, 1);
    HandSession b(&d.p1, MKDEV(kDiskMajor, 17), 16, 2);
    list(a);
    list(b);

    kmodel::FaultPlan once;
    once.site = "get_session_node";
    once.fail_nth = 1;
    kmodel::fault_arm(once);
    EXPECT_EQ(matches(kP1Start), (std::vector<cow_session*>{&a.cs, &b.cs}));
    EXPECT_EQ(kmodel::faults_injected(), 1);
    EXPECT_FALSE(kmodel::log_contains_substr("Could not allocate session node!"));

    // Every attempt fails from now on: both sessions miss the write, each with its message.
    kmodel::FaultPlan all;
    all.site = "get_session_node";
    all.fail_nth = 1;
    all.persistent = true;
    kmodel::fault_arm(all);
    EXPECT_TRUE(matches(kP1Start).empty());
    kmodel::fault_disarm();
    int n = 0;
    for (auto& l : kmodel::log_lines())
        n += (l.level == 3 && l.text == "qel: ERROR: Could not allocate session node!");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(get_users(&a.cs), 0u);
    EXPECT_EQ(get_users(&b.cs), 0u);
}

TEST_F(HandLists, InvalidateKeepsFirstReason) {
    HandDisk d;
    HandSession s(&d.p1, MKDEV(kDiskMajor, 17), 16, 1);
    invalidate_session(nullptr, "NOTHING");  // ignored
    invalidate_session(&s.cs, "COW_REQ COWED SET BIT");
    invalidate_session(&s.cs, "FILE IO ERROR");
    EXPECT_EQ(atomic_read(&s.cs.error), 1);
    EXPECT_STREQ(s.msg, "COW_REQ COWED SET BIT");

    // A text longer than the buffer is cut and stays terminated.
    HandSession l(&d.p1, MKDEV(kDiskMajor, 17), 16, 2);
    std::string long_text(600, 'x');
    invalidate_session(&l.cs, long_text.c_str());
    EXPECT_EQ(strnlen(l.msg, sizeof(l.msg)), SESSION_ERR_MSG_LEN - 1);
}

// Many paths fail at once, some of them in interrupt context: exactly one reason is stored, whole.
TEST_F(HandLists, InvalidateRaceStoresOneWholeReason) {
    HandDisk d;
    const std::vector<std::string> reasons = {"COW_REQ COPYING SET BIT", "COPY BLOCK ENDIO COWED SET BIT",
                                              "VIRT READ BIT", "FILE IO ERROR", "VIRT SUBMIT COPY BIT",
                                              "NO THREADS"};
    for (int round = 0; round < 50; round++) {
        HandSession s(&d.p1, MKDEV(kDiskMajor, 17), 16, 1);
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (size_t i = 0; i < reasons.size(); i++)
            ts.emplace_back([&, i] {
                while (!go.load()) {
                }
                kmodel::IrqScope irq;
                invalidate_session(&s.cs, reasons[i].c_str());
            });
        go.store(true);
        for (auto& t : ts)
            t.join();
        std::string got(s.msg);
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), got), reasons.end()) << got;
        EXPECT_EQ(atomic_read(&s.cs.error), 1);
    }
}

// The change-record commands ask for missed writes with no lock of their own while a start links
// a tracking session and the unload unlinks and frees them: the answer must come from a walk that
// neither of them can cut (the sanitizers catch a walk that does).
TEST_F(HandLists, MissedWriteQueryIsSafeAgainstLinkAndFree) {
    std::atomic<bool> stop{false}, asking{false};
    std::thread changer([&] {
        while (!asking.load())  // overlap the two, also on a loaded machine
            std::this_thread::yield();
        for (int round = 0; round < 300; round++) {
            ct_session* c = alloc_cts_session();
            ASSERT_NE(c, nullptr);
            atomic_set(&c->missed_write, round & 1);
            down_write(&session_list_lock);
            start_cts(c);
            up_write(&session_list_lock);
            down_write(&session_list_lock);
            list_del_init(&c->list);
            up_write(&session_list_lock);
            kfree(c);
        }
        stop = true;
    });
    int asked = 0;
    asking = true;
    while (!stop.load()) {
        int r = any_cts_has_error();
        EXPECT_TRUE(r == 0 || r == 1);
        asked++;
    }
    changer.join();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(any_cts_has_error(), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
}

TEST(SessionTime, CalcTimeDiffBorrows) {
    struct Case {
        timespec64 a, b, want;
    } cases[] = {
        {{5, 900000000}, {7, 100000000}, {1, 200000000}},  // borrow one second
        {{3, 100}, {3, 100}, {0, 0}},
        {{3, 500000000}, {4, 600000000}, {1, 100000000}},
        {{0, 999999999}, {1, 0}, {0, 1}},
    };
    for (auto& c : cases) {
        timespec64 diff{123, 456};
        calcTimeDiff(&c.a, &c.b, &diff);
        EXPECT_EQ(diff.tv_sec, c.want.tv_sec);
        EXPECT_EQ(diff.tv_nsec, c.want.tv_nsec);
    }
    timespec64 now = current_kernel_time(), later = current_kernel_time();
    EXPECT_GE(later.tv_sec * 1000000000LL + later.tv_nsec, now.tv_sec * 1000000000LL + now.tv_nsec);
}

TEST_F(HandLists, TrackingHelpers) {
    HandDisk d;
    ct_session a{}, b{};
    for (auto* c : {&a, &b}) {
        INIT_LIST_HEAD(&c->list);
        c->major = kDiskMajor;
        c->first_minor = 16;
    }
    a.start_sect = kP1Start;
    a.nr_sects = kP1Len;
    b.start_sect = kP1Start;  // same range, later in the list
    b.nr_sects = kP1Len;

    start_cts(&a);
    start_cts(&a);  // once only
    start_cts(&b);
    ASSERT_EQ(ct_list_head.next, &a.list);
    ASSERT_EQ(a.list.next, &b.list);
    ASSERT_EQ(b.list.next, &ct_list_head);
    EXPECT_EQ(any_cts_has_error(), 0);

    cts_set_error(nullptr);
    cts_clear_error(nullptr);
    cts_set_error(&a);
    cts_set_error(&a);
    const std::string line = "qel: INFO: CTS has been disabled 8.16[2048+1000]";
    int n = 0;
    for (auto& l : kmodel::log_lines())
        n += (l.level == 6 && l.text == line);
    EXPECT_EQ(n, 2);  // printed at every call
    EXPECT_EQ(any_cts_has_error(), 1);
    // The first match decides: a has missed writes, so no session, although b would match.
    bio bb{};
        make_bio(bb, &d.whole, kP1Start);
    EXPECT_EQ(get_cts_session_bio(&bb), nullptr);
    cts_clear_error(&a);
    EXPECT_EQ(get_cts_session_bio(&bb), &a);
    EXPECT_EQ(any_cts_has_error(), 0);

    // error_all_cts marks only started sessions; any_cts_has_error looks at started ones only.
    atomic_set(&b.started, 0);
    error_all_cts();
    EXPECT_EQ(atomic_read(&a.missed_write), 1);
    EXPECT_EQ(atomic_read(&b.missed_write), 0);
    atomic_set(&a.missed_write, 0);
    atomic_set(&b.missed_write, 1);
    EXPECT_EQ(any_cts_has_error(), 0);

    // clear_all_cts marks the tracking session of every listed snapshot session, silently.
    atomic_set(&b.missed_write, 0);
    HandSession s(&d.p1, MKDEV(kDiskMajor, 17), 16, 1);
    s.cs.cts = &b;
    HandSession t(&d.p1, MKDEV(kDiskMajor, 17), 16, 2);
    list(s);
    list(t);
    kmodel::log_clear();
    clear_all_cts();
    EXPECT_EQ(atomic_read(&a.missed_write), 0);
    EXPECT_EQ(atomic_read(&b.missed_write), 1);
    EXPECT_FALSE(kmodel::log_contains_substr("CTS has been disabled"));

    // reset set: started without linking.
    ct_session r{};
    INIT_LIST_HEAD(&r.list);
    atomic_set(&r.reset, 1);
    start_cts(&r);
    EXPECT_EQ(atomic_read(&r.started), 1);
    EXPECT_TRUE(list_empty(&r.list));
}

// ---------------------------------------------------------------------------------------------
// The agent test runs on the current task's command name.
// ---------------------------------------------------------------------------------------------

class SessionMachine : public qeltest::QelFixture {
protected:
    // Runs fn as the agent's main task while holding workLock, as the commands do.
    template <class F>
    auto locked(F&& fn) {
        return agent().call([&] {
            down(&workLock);
            auto r = fn();
            up(&workLock);
            return r;
        });
    }
    cow_session* create(snap_shot_request* req) {
        return locked([&] { return new_cow_session(req); });
    }
    int start(cow_session* cs) {
        return locked([&] { return start_cow_session(cs); });
    }
    // The stop command's sequence.
    int stop_and_put(cow_session* cs) {
        return locked([&] {
            down_write(&session_list_lock);
            list_del_init(&cs->list);
            up_write(&session_list_lock);
            int rc = stop_cow_session(cs);
            put_cow_session(cs);
            return rc;
        });
    }
    void put(cow_session* cs) {
        locked([&] {
            put_cow_session(cs);
            return 0;
        });
    }
    bool listed(cow_session* cs) {
        cow_session* it;
        list_for_each_entry(it, &session_list_head, list) if (it == cs) return true;
        return false;
    }
    bool cts_listed(ct_session* c) {
        ct_session* it;
        list_for_each_entry(it, &ct_list_head, list) if (it == c) return true;
        return false;
    }
    static bool hooked(sim::Disk& d) {
        return d.gendisk()->fops && d.gendisk()->fops->submit_bio == cow_request;
    }
    static std::string devstr(dev_t dev) {
        return "(" + std::to_string(MAJOR(dev)) + "," + std::to_string(MINOR(dev)) + ")";
    }
    // Mounts a filesystem as the init task; the test fails when the machine refuses.
    sim::FileSystem& mountfs(struct block_device* bdev, unsigned long bs = 4096) {
        int e = 0;
        sim::FileSystem* fs = machine().mount(bdev, bs, &e);
        EXPECT_NE(fs, nullptr) << "mount failed: " << e;
        return *fs;
    }
    static std::string err(const std::string& s) { return "qel: ERROR: " + s; }
    static std::string info(const std::string& s) { return "qel: INFO: " + s; }
};

TEST_F(SessionMachine, VmoProcessByCommandName) {
    struct Case {
        const char* comm;
        int want;
    } cases[] = {{"vmo-agent", 1}, {"vmo", 1}, {"vm", 0}, {"v", 0}, {"xvmo", 0}, {"VMO", 0}};
    for (auto& c : cases) {
        auto& p = machine().spawn(c.comm);
        EXPECT_EQ(p.call([] { return is_vmo_process(); }), c.want) << c.comm;
    }
}

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

TEST_F(SessionMachine, CreationRefusesUnmountedAndMissingDevice) {
    auto& disk = make_disk("sdb", 16ull << 20, {4096});
    dev_t dev = disk.partition_dev(1);
    int openers = atomic_read(&disk.partition(1)->bd_openers);
    long long before = outstanding_allocs();

    EXPECT_EQ(create(make_request(dev)), nullptr);
    EXPECT_TRUE(logged(3, err("please check that the device " + devstr(dev) + " is mounted!"))) << log_dump();
    EXPECT_EQ(atomic_read(&disk.partition(1)->bd_openers), openers);

    dev_t none = MKDEV(MAJOR(dev), 200);
    EXPECT_EQ(create(make_request(none)), nullptr);
    EXPECT_TRUE(logged(3, err("could not get block device info for " + devstr(none) +
                              ", please check that the device is mounted: -6")))
        << log_dump();
    EXPECT_EQ(outstanding_allocs(), before);
}

// A device held open exclusively by something other than a filesystem (a device-mapper target
// stacked on it, a RAID member): its holder is no super_block, so there is no filesystem block
// size to read, and the device is not mounted.
TEST_F(SessionMachine, CreationRefusesADeviceHeldByWhatIsNoFilesystem) {
    auto& disk = make_disk("sdb", 16ull << 20, {4096});
    dev_t dev = disk.partition_dev(1);
    static const struct blk_holder_ops stacked_ops = {};
    struct {
        char name[8] = "stack";  // smaller than a super_block
    } holder;
    struct file* held = bdev_file_open_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL, &holder,
                                              &stacked_ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(held));
    long long before = outstanding_allocs();

    EXPECT_EQ(create(make_request(dev)), nullptr);
    EXPECT_TRUE(logged(3, err("please check that the device " + devstr(dev) + " is mounted!"))) << log_dump();
    EXPECT_EQ(outstanding_allocs(), before);
    bdev_fput(held);
}

// Block size, chunk length, bitmap size, the recorded texts and geometry.
TEST_F(SessionMachine, CreationRecordsGeometryAndTexts) {
    struct Case {
        unsigned long bs;
        u32 chunk_len;
    } cases[] = {{4096, 32}, {1024, 128}, {512, 256}};
    sim::DiskOptions o;
    o.name = "sdc";
    o.size_bytes = 64ull << 20;
    o.physical_block_size = 4096;
    o.partitions = {{2048, 20000, 0}, {22048, 30001, 0}, {52048, 40000, 0}};
    auto& disk = make_disk(o);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("block size " + std::to_string(cases[i].bs));
        block_device* part = disk.partition(i + 1);
        mountfs(part, cases[i].bs);
        dev_t dev = disk.partition_dev(i + 1);
        snap_shot_request* req = make_request(dev, QEL_MODE_USER_SPACE_FILE, "/b/f");
        req->bfree = 777;
        int n = agent().call([] { return next_replica(); });
        cow_session* cs = create(req);
        ASSERT_NE(cs, nullptr) << log_dump();
        EXPECT_EQ(cs->blk_size, cases[i].bs);
        EXPECT_EQ(cs->chunk_len, cases[i].chunk_len);
        u64 bits = bdev_nr_sectors(part) * 512 / cases[i].bs + 1;
        EXPECT_EQ(cs->copying->bits, bits);
        EXPECT_EQ(cs->cowed->bits, bits);
        EXPECT_EQ(cs->reading->bits, bits);
        EXPECT_EQ(cs->dev, (u32)dev);
        EXPECT_EQ(cs->major, disk.gendisk()->major);
        EXPECT_EQ(cs->first_minor, disk.gendisk()->first_minor);
        EXPECT_EQ(cs->hw_sector_size, 4096u);
        EXPECT_EQ(cs->bfree, 777u);
        EXPECT_EQ(cs->mode, QEL_MODE_USER_SPACE_FILE);
        EXPECT_EQ(cs->cts, nullptr);
        EXPECT_EQ(cs->set_sb, 0);
        EXPECT_EQ(cs->bdev, part);
        EXPECT_NE(cs->ssb, nullptr);
        EXPECT_STREQ(cs->other_info->backing_file, ("/b/f.cow_qel" + std::to_string(n)).c_str());
        EXPECT_STREQ(cs->other_info->device_name, req->device_name);
        EXPECT_STREQ(cs->other_info->device_path, req->device_path);
        EXPECT_STREQ(cs->other_info->backing_device, "/dev/backing");
        EXPECT_EQ(cs->errorMsg[0], 0);
        ASSERT_NE(cs->thread_info, nullptr);
        ASSERT_NE(cs->thread_info->io_threads[0], nullptr);
        EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
        EXPECT_EQ(get_users(cs), 0u);
        EXPECT_FALSE(listed(cs));
        put(cs);
    }
}

// One copy-out carries one page, and block arithmetic needs a power of two: other block sizes are
// refused by name. The holder's block size is changed in place for the sizes the simulated
// filesystem would not mount with.
TEST_F(SessionMachine, CreationRefusesUnsupportedBlockSizes) {
    auto& disk = make_disk("sdz", 16ull << 20, {8192});
    sim::FileSystem& fs = mountfs(disk.partition(1));
    dev_t dev = disk.partition_dev(1);
    long long before = outstanding_allocs();
    for (unsigned long bs : {8192ul, 65536ul, 1536ul, 256ul, 0ul}) {
        kmodel::log_clear();
        fs.sb()->s_blocksize = bs;
        EXPECT_EQ(create(make_request(dev)), nullptr);
        EXPECT_TRUE(logged(3, err("unsupported filesystem block size " + std::to_string(bs) + " on device " +
                                  devstr(dev) + ".")))
            << log_dump();
        EXPECT_EQ(outstanding_allocs(), before);
    }
    fs.sb()->s_blocksize = 4096;
    cow_session* cs = create(make_request(dev));
    ASSERT_NE(cs, nullptr);
    put(cs);
}

// The suffixed backing file name must fit its field; a text without its zero is read no
// further than its field.
TEST_F(SessionMachine, CreationTextLimits) {
    auto& disk = make_disk("sdd", 16ull << 20, {8192});
    mountfs(disk.partition(1));
    dev_t dev = disk.partition_dev(1);
    int n = agent().call([] { return next_replica(); });
    ASSERT_LT(n, 10);
    const size_t fits = QEL_PATH_LEN - strlen(".cow_qel") - 1 - 1;  // one digit, one zero

    snap_shot_request* req = make_request(dev);
    memset(req->backing_file, 'a', fits);
    req->backing_file[fits] = 0;
    memset(req->device_name, 'n', sizeof(req->device_name));   // no terminating zero
    memset(req->backing_dev, 'd', sizeof(req->backing_dev));   // no terminating zero
    cow_session* cs = create(req);
    ASSERT_NE(cs, nullptr) << log_dump();
    EXPECT_EQ(strlen(cs->other_info->backing_file), QEL_PATH_LEN - 1);
    EXPECT_EQ(std::string(cs->other_info->backing_file).substr(fits), ".cow_qel" + std::to_string(n));
    EXPECT_EQ(strlen(cs->other_info->device_name), sizeof(cs->other_info->device_name) - 1);
    EXPECT_EQ(strlen(cs->other_info->backing_device), sizeof(cs->other_info->backing_device) - 1);
    put(cs);

    long long before = outstanding_allocs();
    for (size_t len : {fits + 1, (size_t)QEL_PATH_LEN}) {
        kmodel::log_clear();
        memset(req->backing_file, 'a', sizeof(req->backing_file));
        if (len < QEL_PATH_LEN)
            req->backing_file[len] = 0;
        EXPECT_EQ(create(req), nullptr);
        EXPECT_TRUE(logged(3, err("backing file path too long for device " + devstr(dev) + "."))) << log_dump();
    }
    EXPECT_EQ(outstanding_allocs(), before);
}

// Every allocation of a creation fails once in turn: each failure logs its reason and leaves
// nothing allocated and the device handle released.
TEST_F(SessionMachine, EveryCreationFailureLeavesNothing) {
    auto& disk = make_disk("sde", 16ull << 20, {8192});
    mountfs(disk.partition(1));
    dev_t dev = disk.partition_dev(1);
    block_device* part = disk.partition(1);
    snap_shot_request* req = make_request(dev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_CT);
    const std::string d = devstr(dev);
    std::set<std::string> seen;
    int openers = atomic_read(&part->bd_openers);
    long long before = outstanding_allocs();
    bool succeeded = false;
    for (long long nth = 1; nth < 200 && !succeeded; nth++) {
        kmodel::log_clear();
        kmodel::FaultPlan plan;
        plan.fail_nth = nth;
        kmodel::fault_arm(plan);
        cow_session* cs = create(req);
        long long injected = kmodel::faults_injected();
        kmodel::fault_disarm();
        if (cs) {
            EXPECT_EQ(injected, 0) << "a creation that met a fault must fail (fault " << nth << ")";
            EXPECT_NE(cs->cts, nullptr);
            put(cs);
            succeeded = true;
        } else {
            EXPECT_EQ(injected, 1);
            for (auto& l : kmodel::log_lines())
                if (l.level == 3)
                    seen.insert(l.text);
        }
        EXPECT_EQ(outstanding_allocs(), before) << "fault " << nth << "\n"
                                                << log_dump() << [] {
                                                       std::string s;
                                                       for (auto& l : kmodel::outstanding_sites()) s += l + "\n";
                                                       return s;
                                                   }();
        EXPECT_EQ(atomic_read(&part->bd_openers), openers) << "fault " << nth;
        EXPECT_TRUE(list_empty(&ct_list_head));
    }
    EXPECT_TRUE(succeeded);
    for (const std::string& want :
         {err("could not allocate new cow session for " + d + "."), err("could not allocate error message storage!"),
          err("cound not allocate thread info storage for " + d + "."),
          err("could not allocate snap info storage for " + d + "."),
          err("could not allocate other info storage for " + d + "."),
          err("could not get saved submit_bio container for device!"), err("could not create em for " + d + "."),
          err("could not create copying spbm for " + d + "."), err("could not create cowed spbm for " + d + "."),
          err("could not create reading spbm for " + d + "."), err("Failed to alloc 0th iothread"),
          err("could not allocate io thread info for " + d + "."),
          err("could not create new change tracking session for device:" + d + ".")})
        EXPECT_TRUE(seen.count(want)) << "never reached: " << want;
}

// ---------------------------------------------------------------------------------------------
// Start, stop, teardown
// ---------------------------------------------------------------------------------------------

TEST_F(SessionMachine, StartRecordsTimingsAndStopRestores) {
    for (bool cache : {false, true}) {  // without a write cache the flush answers -95: fine
        SCOPED_TRACE(cache ? "write cache" : "no write cache");
        sim::DiskOptions o;
        o.name = cache ? "sdf1" : "sdf0";
        o.size_bytes = 16ull << 20;
        o.write_cache = cache;
        o.partitions = {{2048, 8192, 0}};
        auto& disk = make_disk(o);
        auto& fs = mountfs(disk.partition(1));
        const block_device_operations* orig = disk.gendisk()->fops;
        int count = session_count;
        cow_session* cs = create(make_request(disk.partition_dev(1)));
        ASSERT_NE(cs, nullptr) << log_dump();
        ASSERT_EQ(start(cs), 0) << log_dump();
        EXPECT_TRUE(listed(cs));
        EXPECT_GT(cs->clone_id, 0);
        EXPECT_EQ(cs->set_sb, 1);
        EXPECT_EQ(session_count, count + 1);
        EXPECT_TRUE(hooked(disk));
        EXPECT_FALSE(fs.frozen());
        snap_info* si = cs->snap_info;
        EXPECT_GT(si->snap_time, 0u);
        EXPECT_LT(si->nsec_froze, 1000000000u);
        EXPECT_GE(si->sec_froze * 1000000000ull + si->nsec_froze, si->sec_get_freez * 1000000000ull + si->nsec_get_freez);
        EXPECT_FALSE(kmodel::log_contains_substr("blkdev_issue_flush failed"));
        EXPECT_EQ(stop_and_put(cs), 0);
        EXPECT_EQ(session_count, count);
        EXPECT_EQ(disk.gendisk()->fops, orig);
    }
}

TEST_F(SessionMachine, FreezeFailureLeavesDeviceThawedAndUnhooked) {
    auto& disk = make_disk("sdg", 16ull << 20, {8192});
    auto& fs = mountfs(disk.partition(1));
    dev_t dev = disk.partition_dev(1);
    const block_device_operations* orig = disk.gendisk()->fops;
    long long before = outstanding_allocs();
    int count = session_count;
    // With tracking asked for: the tracking session made for this start is never linked and
    // goes with the session.
    cow_session* cs = create(make_request(dev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_CT));
    ASSERT_NE(cs, nullptr);
    fs.fail_next_freeze(-EBUSY);
    EXPECT_EQ(start(cs), -EBUSY);
    EXPECT_TRUE(logged(3, err("could not freeze block device " + devstr(dev) + "."))) << log_dump();
    EXPECT_FALSE(fs.frozen());
    EXPECT_EQ(disk.gendisk()->fops, orig);
    EXPECT_FALSE(listed(cs));
    EXPECT_EQ(cs->set_sb, 0);
    EXPECT_EQ(stop_and_put(cs), 0);
    EXPECT_EQ(session_count, count);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(disk.gendisk()->fops, orig);
    EXPECT_EQ(outstanding_allocs(), before);
}

// A start that fails before its snapshot is taken leaves nothing: no hook, no frozen
// filesystem, no listed session, nothing allocated once the session is put. Each case fails one
// step: the write-back of the device's page cache, its flush (any error but the -95 of a device
// without a write cache), and the hook, refused because the disk's record belongs to another
// disk (its numbers differ and it is installed there).
TEST_F(SessionMachine, StartFailingBeforeTheSnapshotLeavesNothing) {
    enum Step { WriteBack, Flush, Hook };
    struct Case {
        const char* name;
        Step step;
        int want;
        const char* log;  // the error line, after "... device " + (major,minor)
    } cases[] = {
        {"page-cache write-back", WriteBack, -EIO, "filemap_write_and_wait failed for block device %s."},
        {"flush", Flush, -EIO, "blkdev_issue_flush failed for block device %s."},
        {"refused hook", Hook, 1, "could not set submit_bio for new session on device %s"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DiskOptions o;
        o.name = "sdw" + std::to_string(n++);
        o.size_bytes = 16ull << 20;
        o.write_cache = true;
        o.partitions = {{2048, 8192, 0}};
        auto& disk = make_disk(o);
        auto& fs = mountfs(disk.partition(1));
        dev_t dev = disk.partition_dev(1);
        const block_device_operations* orig = disk.gendisk()->fops;

        // Step-specific set-up, undone after the start.
        int node = -1;
        int saved_minor = 0;
        if (c.step == WriteBack) {
            // A dirty page in the partition's page cache whose sectors the disk refuses to write.
            char* page = static_cast<char*>(agent_map(4096));
            memset(page, 'd', 4096);
            node = agent().call([&] { return sim::sys_open_dev(sim::NodeKind::Block, dev, sim::OPEN_RDWR); });
            ASSERT_GE(node, 0);
            ASSERT_EQ(agent().call([&] { return (int)sim::sys_pwrite(node, page, 4096, 40960); }), 4096);
            disk.add_bad_range(2048 + 80, 8, sim::BadKind::Write);
        } else if (c.step == Flush) {
            disk.fail_flushes(true);
        }
        long long before = outstanding_allocs();
        int count = session_count;
        cow_session* cs = create(make_request(dev));
        ASSERT_NE(cs, nullptr) << log_dump();
        if (c.step == Hook) {
            saved_minor = cs->ssb->minor;
            cs->ssb->minor = saved_minor + 1;
            atomic_inc(&cs->ssb->mapped);
        }
        kmodel::log_clear();
        EXPECT_EQ(start(cs), c.want);
        char line[160];
        snprintf(line, sizeof line, c.log, devstr(dev).c_str());
        EXPECT_TRUE(logged(3, err(line))) << log_dump();
        if (c.step == WriteBack) {
            disk.clear_bad_ranges();
            EXPECT_EQ(agent().call([&] { return sim::sys_close(node); }), 0);
        } else if (c.step == Flush) {
            disk.fail_flushes(false);
        } else {
            atomic_dec(&cs->ssb->mapped);
            cs->ssb->minor = saved_minor;
        }

        EXPECT_FALSE(fs.frozen());
        EXPECT_EQ(disk.gendisk()->fops, orig);
        EXPECT_FALSE(listed(cs));
        EXPECT_EQ(cs->set_sb, 0);
        EXPECT_EQ(stop_and_put(cs), 0);
        EXPECT_EQ(session_count, count);
        EXPECT_EQ(disk.gendisk()->fops, orig);
        EXPECT_EQ(outstanding_allocs(), before);
    }
}

TEST_F(SessionMachine, StartWithoutUserSpaceFileLeavesNothing) {
    auto& disk = make_disk("sdh", 16ull << 20, {8192});
    auto& fs = mountfs(disk.partition(1));
    const block_device_operations* orig = disk.gendisk()->fops;
    long long before = outstanding_allocs();
    int count = session_count;
    int n = agent().call([] { return next_replica(); });
    cow_session* cs = create(make_request(disk.partition_dev(1), 0));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(start(cs), 1);
    EXPECT_TRUE(logged(3, err("Error: USER_SPACE_FILE was not set!")));
    EXPECT_FALSE(listed(cs));
    EXPECT_FALSE(fs.frozen());
    EXPECT_EQ(agent().call([] { return next_replica(); }), n);  // no snapshot device
    EXPECT_EQ(stop_and_put(cs), 0);
    EXPECT_EQ(session_count, count);
    EXPECT_EQ(disk.gendisk()->fops, orig);
    EXPECT_EQ(outstanding_allocs(), before);
}

TEST_F(SessionMachine, ThawFailureUnlists) {
    auto& disk = make_disk("sdi", 16ull << 20, {8192});
    auto& fs = mountfs(disk.partition(1));
    dev_t dev = disk.partition_dev(1);
    const block_device_operations* orig = disk.gendisk()->fops;
    int count = session_count;
    cow_session* cs = create(make_request(dev));
    ASSERT_NE(cs, nullptr);
    fs.fail_next_thaw(-EIO);
    EXPECT_EQ(start(cs), -EIO);
    EXPECT_TRUE(logged(3, err("could not thaw block device " + devstr(dev) + "."))) << log_dump();
    EXPECT_FALSE(listed(cs));
    EXPECT_EQ(stop_and_put(cs), 0);
    EXPECT_EQ(session_count, count);
    EXPECT_EQ(disk.gendisk()->fops, orig);
    if (fs.frozen())  // the failed thaw left it frozen: let the filesystem go at teardown
        agent().call([&] { return bdev_thaw(disk.partition(1)); });
}

// Two sessions on partitions of one disk share the hook: the first stop leaves it, the second
// restores the disk's table unless a tracking session holds it.
TEST_F(SessionMachine, HookLifeAcrossTwoSessions) {
    for (bool tracking : {false, true}) {
        SCOPED_TRACE(tracking ? "with tracking" : "without tracking");
        auto& disk = make_disk(tracking ? "sdj1" : "sdj0", 32ull << 20, {8192, 8192});
        mountfs(disk.partition(1));
        mountfs(disk.partition(2));
        const block_device_operations* orig = disk.gendisk()->fops;
        cow_session* a = create(make_request(disk.partition_dev(1), QEL_MODE_USER_SPACE_FILE | (tracking ? QEL_MODE_CT : 0)));
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(start(a), 0) << log_dump();
        cow_session* b = create(make_request(disk.partition_dev(2)));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->ssb, b->ssb);
        ASSERT_EQ(start(b), 0) << log_dump();
        saved_sb* ssb = a->ssb;
        EXPECT_EQ(atomic_read(&ssb->mapped), tracking ? 3 : 2);
        EXPECT_EQ(atomic_read(&ssb->count), tracking ? 3 : 2);
        EXPECT_EQ(session_count, 2);
        EXPECT_EQ(get_cow_session_by_id(a->clone_id), a);
        EXPECT_EQ(get_cow_session_by_id(b->clone_id), b);
        ct_session* cts = a->cts;
        EXPECT_EQ(cts != nullptr, tracking);

        EXPECT_EQ(stop_and_put(a), 0);
        EXPECT_TRUE(hooked(disk));
        EXPECT_EQ(session_count, 1);
        EXPECT_EQ(stop_and_put(b), 0);
        EXPECT_EQ(session_count, 0);
        if (!tracking) {
            EXPECT_EQ(disk.gendisk()->fops, orig);
        } else {
            EXPECT_TRUE(hooked(disk));
            EXPECT_TRUE(cts_listed(cts));
            EXPECT_EQ(atomic_read(&cts->mapped), 1);
            EXPECT_EQ(cts->ssb, ssb);
            locked([] {
                stop_all_cts();
                return 0;
            });
            EXPECT_EQ(disk.gendisk()->fops, orig);
            EXPECT_TRUE(list_empty(&ct_list_head));
        }
    }
}

// The unload's stop of every listed session: each one unlinked, stopped and freed.
TEST_F(SessionMachine, StopAllSessions) {
    auto& disk = make_disk("sdn", 32ull << 20, {8192, 8192});
    mountfs(disk.partition(1));
    mountfs(disk.partition(2));
    const block_device_operations* orig = disk.gendisk()->fops;
    long long before = outstanding_allocs();
    for (int i = 1; i <= 2; i++) {
        cow_session* cs = create(make_request(disk.partition_dev(i)));
        ASSERT_NE(cs, nullptr);
        ASSERT_EQ(start(cs), 0) << log_dump();
    }
    EXPECT_EQ(session_count, 2);
    EXPECT_EQ(locked([] { return stop_all_qel_sessions(); }), 0);
    EXPECT_TRUE(list_empty(&session_list_head));
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(disk.gendisk()->fops, orig);
    EXPECT_EQ(agent().call([] { return next_replica(); }), 1);
    EXPECT_EQ(outstanding_allocs(), before);
}

// The suffix number is the snapshot device the session will get.
TEST_F(SessionMachine, SuffixFollowsNextSnapshotDevice) {
    auto& disk = make_disk("sdk", 48ull << 20, {8192, 8192, 8192});
    for (int i = 1; i <= 3; i++)
        mountfs(disk.partition(i));
    cow_session* a = create(make_request(disk.partition_dev(1)));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(start(a), 0);
    cow_session* b = create(make_request(disk.partition_dev(2)));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(start(b), 0);
    cow_session* c = create(make_request(disk.partition_dev(3), QEL_MODE_USER_SPACE_FILE, "/b/f"));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->other_info->backing_file, "/b/f.cow_qel3");
    ASSERT_EQ(start(c), 0);
    EXPECT_EQ(c->clone_id, 3);
    for (auto* cs : {a, b, c})
        EXPECT_EQ(stop_and_put(cs), 0);
}

// Tracking: a second session of the same partition reuses the tracking session and clears its
// error; one without tracking neither clears nor starts it.
TEST_F(SessionMachine, TrackingSessionReuse) {
    auto& disk = make_disk("sdl", 16ull << 20, {8192});
    mountfs(disk.partition(1));
    dev_t dev = disk.partition_dev(1);
    cow_session* a = create(make_request(dev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_CT));
    ASSERT_NE(a, nullptr);
    ct_session* cts = a->cts;
    ASSERT_NE(cts, nullptr);
    EXPECT_FALSE(cts_listed(cts));
    EXPECT_EQ(atomic_read(&cts->mapped), 0);
    EXPECT_EQ(cts->start_sect, 2048u);
    EXPECT_EQ(cts->nr_sects, 8192u);
    EXPECT_EQ(cts->dev, (u32)dev);
    ASSERT_EQ(start(a), 0);
    EXPECT_TRUE(cts_listed(cts));
    EXPECT_EQ(atomic_read(&cts->started), 1);
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    EXPECT_EQ(stop_and_put(a), 0);
    EXPECT_TRUE(hooked(disk));

    cts_set_error(cts);
    cow_session* plain = create(make_request(dev));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->cts, nullptr);
    ASSERT_EQ(start(plain), 0);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_EQ(stop_and_put(plain), 0);

    cow_session* b = create(make_request(dev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_CT));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cts, cts);
    EXPECT_EQ(b->ssb, cts->ssb);
    EXPECT_FALSE(kmodel::log_contains_substr("stale ssb"));
    ASSERT_EQ(start(b), 0);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    EXPECT_EQ(atomic_read(&b->ssb->mapped), 2);  // b's and the tracking session's
    EXPECT_EQ(stop_and_put(b), 0);
    EXPECT_TRUE(hooked(disk));
    // Teardown's unload ends the tracking session.
}

// A tracking session whose record is no longer the disk's registered one moves to the new
// session's record: its old installation goes once, and the next start installs it anew.
TEST_F(SessionMachine, StaleRecordSwitch) {
    auto& x = make_disk("sdx", 16ull << 20, {8192});
    auto& y = make_disk("sdy", 16ull << 20, {8192});
    mountfs(x.partition(1));
    mountfs(y.partition(1));
    const block_device_operations* x_orig = x.gendisk()->fops;
    const block_device_operations* y_orig = y.gendisk()->fops;
    dev_t ydev = y.partition_dev(1);

    // A tracking session of y's partition that holds an installed record of disk x.
    ct_session* cts = agent().call([&] {
        down(&workLock);
        saved_sb* old = get_ssb(x.gendisk());
        EXPECT_EQ(set_sb(old, x.partition(1), cow_request), 0);
        ct_session* c = alloc_cts_session();
        c->dev = (u32)ydev;
        c->major = y.gendisk()->major;
        c->first_minor = y.gendisk()->first_minor;
        c->start_sect = 2048;
        c->nr_sects = 8192;
        c->ssb = old;
        atomic_set(&c->mapped, 1);
        down_write(&session_list_lock);
        start_cts(c);
        up_write(&session_list_lock);
        up(&workLock);
        return c;
    });
    ASSERT_TRUE(hooked(x));

    cow_session* cs = create(make_request(ydev, QEL_MODE_USER_SPACE_FILE | QEL_MODE_CT));
    ASSERT_NE(cs, nullptr) << log_dump();
    EXPECT_EQ(cs->cts, cts);
    EXPECT_TRUE(logged(6, info("Found old chage tracking with stale ssb!")));
    EXPECT_TRUE(logged(6, info("Attempting to unmapp stale ssb!")));
    EXPECT_EQ(x.gendisk()->fops, x_orig);  // the old installation went
    EXPECT_EQ(cts->ssb, cs->ssb);
    EXPECT_EQ(atomic_read(&cts->mapped), 0);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_EQ(atomic_read(&cs->ssb->count), 2);

    ASSERT_EQ(start(cs), 0) << log_dump();
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    saved_sb* ssb = cs->ssb;
    EXPECT_EQ(atomic_read(&ssb->mapped), 2);
    EXPECT_EQ(stop_and_put(cs), 0);
    EXPECT_TRUE(hooked(y));
    locked([] {
        stop_all_cts();
        return 0;
    });
    EXPECT_EQ(y.gendisk()->fops, y_orig);
    EXPECT_EQ(x.gendisk()->fops, x_orig);
}

// A bio left on the queue of a session nobody serves is completed once, with an error, when the
// session goes.
TEST_F(SessionMachine, TeardownCompletesQueuedBios) {
    auto& disk = make_disk("sdm", 16ull << 20, {8192});
    mountfs(disk.partition(1));
    cow_session* cs = create(make_request(disk.partition_dev(1)));
    ASSERT_NE(cs, nullptr);
    static std::atomic<int> ended;
    static std::atomic<int> status;
    ended = 0;
    status = -1;
    bio* b = agent().call([&] { return bio_alloc(disk.partition(1), 1, REQ_OP_WRITE, GFP_KERNEL); });
    ASSERT_NE(b, nullptr);
    b->bi_end_io = [](struct bio* bb) {
        ended++;
        status = bb->bi_status;
        bio_put(bb);
    };
    agent().call([&] {
        submit(cs, cs->thread_info->io_threads[0], b);
        return 0;
    });
    EXPECT_EQ(ended.load(), 0);
    put(cs);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(status.load(), (int)BLK_STS_IOERR);
}

TEST_F(SessionMachine, PutNullSessionIsReported) {
    put_cow_session(nullptr);
    EXPECT_TRUE(logged(3, err("put_cow_session: cs == NULL!")));
}

}  // namespace
