// Bad input on the control device: unreadable and unwritable records, records that run past the
// end of the agent's mapping, wrong size fields, negative and huge counts, texts without their
// terminating zero, ids that name nothing, and a seeded stream of random commands and records.
// Every one is answered with an error (or the command's documented value), nothing crashes, the
// session that was running is still intact afterwards, nothing leaks, a valid start and stop
// still work and the module unloads cleanly (the fixture's teardown).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/sweep_util.h"

namespace {

using namespace std::chrono_literals;
using qeltest::E;
using qeltest::ERR;

// What each command reads from the agent (0: nothing).
size_t record_bytes(unsigned cmd)
{
    switch (qel_ioc_nr(cmd)) {
    case 22: case 25: case 38: case 40: case 41: return sizeof(snap_shot_request);
    case 23: return QEL_GET_QL_LIST_BYTES;
    case 26: case 27: case 28: return sizeof(get_string);
    case 29: return sizeof(change_recrod_request);
    case 42: return sizeof(change_recrod_request_v2);
    case 32: return sizeof(version_info);
    case 33: return sizeof(session_list_request);
    case 34: return sizeof(int32_t);
    case 37: return sizeof(set_cow_file);
    case 39: return sizeof(w5_thread_info);
    case 44: case 45: return 8;
    default: return 0;
    }
}

// The results a command may answer at all.
bool documented(unsigned cmd, long rc)
{
    switch (qel_ioc_nr(cmd)) {
    case 21: return rc == -255;
    case 37: return rc == 1;
    case 39: return rc == 0 || rc == 1;
    case 29: case 42: return rc >= -1;
    case 44: case 45: return rc == 0 || rc == -12 || rc == -22 || rc == -14;
    default: return rc == 0 || rc == -1;
    }
}

// A failure answer of a command whose record could not be used.
bool is_failure(unsigned cmd, long rc)
{
    switch (qel_ioc_nr(cmd)) {
    case 21: return rc == -255;
    case 37: case 39: return rc == 1;
    case 44: case 45: return rc < 0;
    default: return rc == -1;
    }
}

class BadInput : public qeltest::QelFixture {
protected:
    BadInput() { fixture_options_.clock_speed = 20000.0; }

    void SetUp() override
    {
        qeltest::QelFixture::SetUp();
        disk_ = &make_disk("sdx", 16ull << 20);
        ASSERT_NE(mount_fs(disk_->bdev(), 4096), nullptr);
        id_ = start_snapshot(disk_->dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
        ASSERT_GT(id_, 0);
        backing_ = stored_backing_file(id_);
        ASSERT_FALSE(backing_.empty());
    }

    // Command 39 runs for a session's whole life: issued from its own thread, bounded.
    long run_io_thread_bounded(unsigned long arg)
    {
        std::atomic<long> rc{-1000};
        std::atomic<bool> done{false};
        int ctl = ctl_fd();
        sim::Thread t = agent().run([&] {
            rc.store(sim::sys_ioctl(ctl, QEL_IOCTL_RUN_IO_THREAD, arg));
            done.store(true);
        });
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!done.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(done.load()) << "command 39 with a bad record did not return";
        if (!done.load())
            stop_session(id_);  // releases it
        t.join();
        return rc.load();
    }

    long issue(unsigned cmd, unsigned long arg)
    {
        if (cmd == QEL_IOCTL_RUN_IO_THREAD)
            return run_io_thread_bounded(arg);
        return ioctl(cmd, arg);
    }

    // The running session is untouched: listed once, healthy, with its stored path.
    void expect_session_intact()
    {
        auto* n = agent_alloc<int32_t>();
        ASSERT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, n), 0);
        EXPECT_EQ(*n, 1);
        EXPECT_EQ(stored_backing_file(id_), backing_);
        auto* gs = agent_alloc<get_string>();
        gs->id = id_;
        ASSERT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        EXPECT_STREQ(gs->string, "");
    }

    // A valid start and stop on the disk (another backing file).
    void expect_start_stop_works()
    {
        int id = start_snapshot(disk_->dev(), QEL_MODE_USER_SPACE_FILE);
        ASSERT_GT(id, 0) << log_dump();
        EXPECT_EQ(stop_session(id), 0) << log_dump();
    }

    // Commands that read a record, without unload (35), the ones that read nothing, and 38 (a
    // start; tested on its own below).
    static std::vector<unsigned> record_commands()
    {
        std::vector<unsigned> v;
        for (unsigned c : QEL_IOCTL_ALL)
            if (record_bytes(c) && c != QEL_IOCTL_START_QL2)
                v.push_back(c);
        return v;
    }

    sim::MemoryDisk* disk_ = nullptr;
    int id_ = -1;
    std::string backing_;
};

// Unmapped addresses (a page that never was mapped, a mapping given back): every command that
// reads a record fails, and nothing changes.
TEST_F(BadInput, UnreadableRecordsFailEveryCommand)
{
    void* freed = agent().map(64 << 10);
    agent().unmap(freed);
    for (unsigned long addr : {0x1000ul, (unsigned long)freed, 0ul}) {
        for (unsigned cmd : record_commands()) {
            long rc = issue(cmd, addr);
            EXPECT_TRUE(is_failure(cmd, rc)) << "command " << qel_ioc_nr(cmd) << " at " << std::hex << addr << std::dec
                                             << " answered " << rc;
        }
        long rc = ioctl(QEL_IOCTL_START_QL2, addr);
        EXPECT_EQ(rc, -1);
    }
    EXPECT_TRUE(logged(ERR, E("Could not copy snapshot request from user space.")));
    EXPECT_TRUE(logged(ERR, E("Could not copy string request from user space.")));
    EXPECT_TRUE(logged(ERR, E("Could not copy session list requset from user space.")));
    EXPECT_TRUE(logged(ERR, E("Could not copy request from user space.")));
    EXPECT_TRUE(logged(ERR, E("Could not get session ID from user space.")));
    EXPECT_TRUE(logged(ERR, E("Could not copy version info to user space.")));
    expect_session_intact();
    expect_start_stop_works();
}

// A read-only mapping holding a good record: the commands do their work but cannot answer, and
// say so. A start whose answer cannot be delivered leaves no session behind.
TEST_F(BadInput, UnwritableRecordsFailTheCommandsThatAnswer)
{
    auto ro = [&](const void* rec, size_t n) {
        void* p = agent().map(n, true);
        std::memcpy(p, rec, n);
        void* q = agent().map(n, false);  // read-only: the copy goes through a writable twin
        std::memcpy(q, p, n);
        return (unsigned long)uaddr(q);
    };
    snap_shot_request sr{};
    sr.id = 9999;  // a stop of nothing: only its answer fails
    EXPECT_EQ(ioctl(QEL_IOCTL_STOP_QL, ro(&sr, sizeof sr)), -1);
    sr.major = (int)MAJOR(disk_->dev());
    sr.minor = (int)MINOR(disk_->dev());
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_DEV, ro(&sr, sizeof sr)), -1);
    EXPECT_TRUE(logged(ERR, E("Could not copy snapshot request to user space.")));
    std::vector<session_list> sl(16);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST, ro(sl.data(), QEL_GET_QL_LIST_BYTES)), -1);
    EXPECT_TRUE(logged(ERR, E("Could not copy session list to user space.")));
    get_string gs{};
    gs.id = id_;
    for (unsigned c : {QEL_IOCTL_GET_DEV_PATH, QEL_IOCTL_GET_BACKING_FILE, QEL_IOCTL_GET_SESSION_ERROR})
        EXPECT_EQ(ioctl(c, ro(&gs, sizeof gs)), -1) << qel_ioc_nr(c);
    EXPECT_TRUE(logged(ERR, E("Could not copy string erquest to user space.")));
    change_recrod_request_v2 crr{};
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, ro(&crr, sizeof crr)), -1);
    EXPECT_TRUE(logged(ERR, E("Failed to copy crr to user space, change tracking is now being disabled.")));
    // The request is writable, its array is not.
    auto* req = agent_alloc<change_recrod_request>();
    std::vector<change_record_usr> arr(2);
    req->size = 2;
    req->cru = ro(arr.data(), sizeof(change_record_usr) * 2);
    ASSERT_EQ(ioctl(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul), 0);  // the drain must not wait
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS, req), -1);
    EXPECT_TRUE(logged(ERR, E("failed to copy cru to user space, change tracking is now being disabled.")));
    version_info vi{};
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_VERSION, ro(&vi, sizeof vi)), -1);
    int32_t n = 0;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, ro(&n, sizeof n)), -1);
    auto* slr = agent_alloc<session_list_request>();
    slr->size = 1;
    slr->sl = ro(sl.data(), sizeof(session_list));
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), -1);

    // A start that cannot answer is undone.
    snap_shot_request* good = make_request(disk_->dev());
    EXPECT_EQ(ioctl(QEL_IOCTL_START_QL2, ro(good, sizeof *good)), -1) << log_dump();
    expect_session_intact();
    expect_start_stop_works();
}

// A mapping of `bytes` whose end is followed by nothing mapped: a mapping three times as large
// whose tail is taken out of the address space again (host allocators may place two mappings
// back to back, and a copy may run on into the next one).
char* map_with_gap(sim::Process& p, size_t bytes)
{
    char* base = (char*)p.map(3 * bytes);
    kmodel::map_user_region(p.task()->mm, base + bytes, 2 * bytes, true);  // splits the region
    kmodel::unmap_user_region(p.task()->mm, base + bytes);
    return base;
}

// Records whose last bytes lie past the end of the mapping, as if the agent had sized them wrongly.
TEST_F(BadInput, RecordsStraddlingTheEndOfAMappingFail)
{
    const size_t region = 16 << 10;  // larger than every record
    for (unsigned cmd : record_commands()) {
        char* base = map_with_gap(agent(), region);
        size_t n = record_bytes(cmd);
        unsigned long at = (unsigned long)(base + region - n / 2);
        long rc = issue(cmd, at);
        // Command 32 writes its answer only: the straddling record cannot take it either.
        EXPECT_TRUE(is_failure(cmd, rc)) << "command " << qel_ioc_nr(cmd) << " answered " << rc;
    }
    char* base = map_with_gap(agent(), region);
    EXPECT_EQ(ioctl(QEL_IOCTL_START_QL2, (unsigned long)(base + region - 100)), -1);

    // An array that runs past the mapping: the drain fails (the records it took are gone). The
    // requests are mapped first so nothing lands in the gap.
    auto* req = agent_alloc<change_recrod_request_v2>();
    auto* slr = agent_alloc<session_list_request>();
    char* arr = map_with_gap(agent(), 4096);
    req->size = 4;
    req->cru = uaddr(arr + 4096 - 2 * sizeof(change_record_usr_v2));
    ASSERT_EQ(ioctl(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul), 0);
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, req), -1);
    slr->size = 4;
    slr->sl = uaddr(arr + 4096 - 2 * sizeof(session_list));
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), -1);
    expect_session_intact();
    expect_start_stop_works();
}

// Counts that are negative or far too large are refused before anything is allocated or waited for.
TEST_F(BadInput, NegativeAndHugeCountsAreRefused)
{
    auto* arr = agent_map(4096);
    for (int size : {-1, -1000, INT_MIN, INT_MAX, 1 << 30, 1 << 28}) {
        SCOPED_TRACE(size);
        auto* slr = agent_alloc<session_list_request>();
        slr->size = size;
        slr->sl = uaddr(arr);
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), -1);
        for (unsigned cmd : {QEL_IOCTL_GET_CHANGED_RECORDS, QEL_IOCTL_GET_CHANGED_RECORDS_V2}) {
            auto* crr = agent_alloc<change_recrod_request_v2>();
            crr->size = size;
            crr->cru = uaddr(arr);
            EXPECT_EQ(ioctl(cmd, crr), -1) << qel_ioc_nr(cmd);
        }
    }
    EXPECT_TRUE(logged(ERR, E("Could not allocate session list.")));
    EXPECT_TRUE(logged(ERR, E("Could not allocate cru.")));

    // A lent thread with a buffer that is negative, empty, too small or not mapped: the command
    // returns, the session fails with the reason and is still stoppable.
    struct Buf {
        int size;
        unsigned long addr;
    } bufs[] = {{-4096, uaddr(arr)}, {0, uaddr(arr)}, {512, uaddr(arr)},
                {INT_MAX, uaddr(arr)}, {1 << 20, 0x1000ul}};
    for (auto& b : bufs) {
        SCOPED_TRACE(b.size);
        int id = start_snapshot(disk_->dev(), QEL_MODE_USER_SPACE_FILE);
        ASSERT_GT(id, 0);
        auto* info = agent_alloc<w5_thread_info>();
        info->id = 1;
        info->session_id = id;
        info->file_fd = -1;
        info->buffer_size = b.size;
        info->user_addr = b.addr;
        long rc = run_io_thread_bounded((unsigned long)info);
        EXPECT_TRUE(documented(QEL_IOCTL_RUN_IO_THREAD, rc)) << rc;
        auto* gs = agent_alloc<get_string>();
        gs->id = id;
        ASSERT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        EXPECT_STRNE(gs->string, "") << "a thread that could not serve left the session looking healthy";
        EXPECT_EQ(stop_session(id), 0);
    }
    expect_session_intact();
}

// Size fields other than the table's, numbers that are not commands, another ioctl type.
TEST_F(BadInput, CommandValuesOutsideTheTableAreNotFound)
{
    auto* rec = agent_map(16 << 10);
    std::vector<unsigned> bad = {QEL_IOC(24, 4), QEL_IOC(43, 4), QEL_IOC(0, 0), QEL_IOC(255, 4),
                                 QEL_IOC(38, 12615), QEL_IOC(22, 0), QEL_IOC(29, 32), QEL_IOC(32, 32),
                                 QEL_IOCTL_GET_VERSION ^ 0x100u /* type 0x2b */, QEL_IOCTL_STOP_QL & 0x3fffffffu,
                                 0u, 0xffffffffu};
    for (unsigned c : bad) {
        kmodel::log_clear();
        EXPECT_EQ(ioctl(c, rec), -1) << std::hex << c;
        EXPECT_TRUE(logged(ERR, E("ioctl command not found."))) << std::hex << c;
    }
    expect_session_intact();
}

// Texts that fill their fields to the end without a zero: read no further than the field; what
// the module stores and hands back is terminated.
TEST_F(BadInput, UnterminatedTextsStayInsideTheirFields)
{
    snap_shot_request* req = make_request(disk_->dev(), QEL_MODE_USER_SPACE_FILE);
    std::string base = temp_backing("unterminated");
    std::memset(req->device_name, 'A', sizeof req->device_name);
    std::memset(req->device_path, 'A', sizeof req->device_path);
    std::memset(req->backing_dev, 'A', sizeof req->backing_dev);
    std::memset(req->backing_file, 'A', sizeof req->backing_file);
    std::memcpy(req->backing_file, base.data(), base.size());  // a real directory, then 'A's
    long rc = start_session(req);
    EXPECT_TRUE(rc == 0 || rc == -1) << rc;
    if (rc == 0) {
        int id = req->id;
        auto* gs = agent_alloc<get_string>();
        for (unsigned c : {QEL_IOCTL_GET_DEV_PATH, QEL_IOCTL_GET_BACKING_FILE}) {
            std::memset(gs, 0, sizeof *gs);
            gs->id = id;
            ASSERT_EQ(ioctl(c, gs), 0);
            size_t len = strnlen(gs->string, sizeof gs->string);
            EXPECT_LT(len, sizeof gs->string) << "text of command " << qel_ioc_nr(c) << " is not terminated";
        }
        EXPECT_EQ(stop_session(id), 0);
    }
    // An unterminated backing file name in a second start: compared within its field only.
    std::memset(req->backing_file, 'A', sizeof req->backing_file);
    req->id = 0;
    rc = start_session(req);
    EXPECT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) {
        EXPECT_EQ(stop_session(req->id), 0);
    }
    expect_session_intact();
    expect_start_stop_works();
}

// Ids that name no session, for every command that takes one.
TEST_F(BadInput, UnknownIdsAreAnsweredQuietly)
{
    for (int id : {0, -1, -2, 17, 255, 99999, INT_MIN, INT_MAX}) {
        if (id == id_)
            continue;
        SCOPED_TRACE(id);
        auto* sr = agent_alloc<snap_shot_request>();
        sr->id = id;
        EXPECT_EQ(ioctl(QEL_IOCTL_STOP_QL, sr), 0);
        EXPECT_EQ(ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, sr), -1);
        EXPECT_EQ(ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, sr), 0);
        auto* gs = agent_alloc<get_string>();
        gs->id = id;
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_DEV_PATH, gs), -1);
        EXPECT_STREQ(gs->string, "");
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_BACKING_FILE, gs), -1);
        EXPECT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        EXPECT_STREQ(gs->string, "NO ERROR");
        auto* info = agent_alloc<w5_thread_info>();
        info->session_id = id;
        info->buffer_size = 1 << 20;
        info->user_addr = uaddr(agent_map(1 << 20));
        EXPECT_EQ(run_io_thread_bounded((unsigned long)info), 0);
    }
    // A device with no session.
    auto* sr = agent_alloc<snap_shot_request>();
    sr->major = 250;
    sr->minor = 77;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_QL_DEV, sr), -1);
    expect_session_intact();
}

// Random commands from the table with random records, seeded (QEL_SEED replays a run).
TEST_F(BadInput, RandomCommandsAndRecords)
{
    unsigned long long seed = sweep::seed_for("bad input fuzz");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](auto... v) {
        long long a[] = {(long long)v...};
        return a[rng() % (sizeof...(v))];
    };
    auto rnd_int = [&]() -> int {
        switch (rng() % 6) {
        case 0: return (int)(rng() % 20) - 2;
        case 1: return (int)pick(-1, INT_MAX, INT_MIN, 1 << 30, 0);
        case 2: return id_;
        default: return (int)rng();
        }
    };
    std::vector<unsigned> cmds;
    for (unsigned c : QEL_IOCTL_ALL)
        if (c != QEL_IOCTL_UNLOAD)  // the unload ends every session and all later starts
            cmds.push_back(c);
    const size_t kRecord = 16 << 10;
    char* ro = (char*)agent().map(kRecord, false);
    char* arr = (char*)agent_map(64 << 10);
    int iterations = 300;
    for (int it = 0; it < iterations; it++) {
        unsigned cmd = cmds[rng() % cmds.size()];
        if (rng() % 16 == 0)  // now and then a size field the table does not have
            cmd = QEL_IOC(qel_ioc_nr(cmd), (unsigned)(rng() % 0x3fff));
        char* rec = (char*)agent_map(kRecord);
        int kind = (int)(rng() % 10);
        if (kind < 6) {
            // Valid-ish records: right type, random fields.
            switch (qel_ioc_nr(cmd)) {
            case 22: case 25: case 38: case 40: case 41: {
                auto* r = (snap_shot_request*)rec;
                r->id = rnd_int();
                bool ours = rng() % 2;
                r->major = ours ? (int)MAJOR(disk_->dev()) : rnd_int();
                r->minor = ours ? (int)MINOR(disk_->dev()) : rnd_int();
                r->mode = (int)(rng() % 8);
                std::string b = rng() % 3 ? temp_backing("fuzz") : backing_;
                std::snprintf(r->backing_file, sizeof r->backing_file, "%s", b.c_str());
                if (rng() % 4 == 0)
                    std::memset(r->device_path, 'B', sizeof r->device_path);
                break;
            }
            case 26: case 27: case 28:
                ((get_string*)rec)->id = rnd_int();
                break;
            case 29: case 42: {
                auto* r = (change_recrod_request_v2*)rec;
                r->size = (int)pick(0, 1, 3, 100, -1, INT_MAX, 1 << 30);
                r->cru = (u64)pick(uaddr(arr), 0x1000ul, uaddr(ro), uaddr(arr + (64 << 10) - 8));
                break;
            }
            case 33: {
                auto* r = (session_list_request*)rec;
                r->size = (int)pick(0, 1, 16, 1000, -1, INT_MAX, 1 << 30);
                r->sl = (u64)pick(uaddr(arr), 0x1000ul, uaddr(ro));
                break;
            }
            case 39: {
                auto* r = (w5_thread_info*)rec;
                r->id = rnd_int();
                r->session_id = 1000 + (int)(rng() % 1000);  // never a live session: it would serve it
                r->file_fd = rnd_int();
                r->buffer_size = rnd_int();
                r->user_addr = (u64)pick(uaddr(arr), 0ul, 0x1000ul, (unsigned long)rng());
                break;
            }
            case 44: case 45:
                *(u64*)rec = (u64)pick((u64)rng(), 0ull, (u64)(uintptr_t)&blk_mq_submit_bio,
                                       (u64)(uintptr_t)&__get_task_ioprio);
                break;
            default:
                for (size_t i = 0; i < 64; i++)
                    rec[i] = (char)rng();
            }
        } else if (kind < 8) {
            // Garbage records.
            for (size_t i = 0; i < kRecord; i += 8) {
                u64 v = rng();
                std::memcpy(rec + i, &v, 8);
            }
            if (qel_ioc_nr(cmd) == 39)
                ((w5_thread_info*)rec)->session_id = -5;
        }
        unsigned long arg = kind == 8 ? (unsigned long)pick(0x1000ul, 0ul, (unsigned long)rng())
                          : kind == 9 ? (unsigned long)ro
                                      : (unsigned long)rec;
        unsigned nr = qel_ioc_nr(cmd);
        if (nr == 29 || nr == 42)
            ioctl(QEL_IOCTL_UNBLOCK_CHANGE_RECORDS, 0ul);  // a drain never waits here
        if (nr == 39 && arg != (unsigned long)rec) {
            // An unknown record might name a live session; only addresses that cannot be read.
            arg = 0x1000ul;
        }
        long rc = issue(cmd, arg);
        bool in_table = false;
        for (unsigned c : QEL_IOCTL_ALL)
            in_table |= c == cmd;
        if (!in_table) {
            EXPECT_EQ(rc, -1) << "iteration " << it << ": " << std::hex << cmd;
        } else {
            EXPECT_TRUE(documented(cmd, rc)) << "iteration " << it << ": command " << nr << " answered " << rc;
        }
        if (kind == 8 && in_table && record_bytes(cmd) && nr != 38) {
            EXPECT_TRUE(is_failure(cmd, rc)) << "iteration " << it << ": command " << nr << " at an unmapped address";
        }
        agent().unmap(rec);
        if (::testing::Test::HasFatalFailure())
            return;
    }

    // Whatever the stream did: every session it left can be listed and stopped, and a valid start
    // and stop work.
    auto* n = agent_alloc<int32_t>();
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, n), 0);
    auto* sl = agent_alloc<session_list>(16);
    auto* slr = agent_alloc<session_list_request>();
    slr->size = 16;
    slr->sl = uaddr(sl);
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST2, slr), 0);
    for (int i = 0; i < *n && i < 16; i++)
        EXPECT_EQ(stop_session(sl[i].id), 0) << sl[i].id << log_dump();
    ASSERT_EQ(ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, n), 0);
    EXPECT_EQ(*n, 0);
    expect_start_stop_works();
}

}  // namespace
