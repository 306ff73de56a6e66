// One allocation failing at a time, over a whole small backup cycle: load, open, start with
// tracking, lend the I/O thread, write through the filesystem, read the snapshot device, drain
// the change records, query, stop, unload. Every allocation site of the driver that the cycle
// reaches is failed at its first and its last allocation (and one in between when it has many).
// Each run must end without a crash, a hang or a leak, with the live device holding exactly what
// the writers wrote, and with the failure visible to the agent: a failed command with its error
// line, an invalidated session with its reason, a failed snapshot read, or a drain that reports
// tracking 0. Sites that retry once absorb a single failure: the run must then fully succeed.
//
// The backing file's own faults (short writes, out of space, failing writes, a file that fails in
// the middle of the run) invalidate the session with "FILE IO ERROR" and leave the live device
// intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"
#include "tests/support/sweep_util.h"

namespace {

using qeltest::LentThread;

using namespace std::chrono_literals;

constexpr sector_t kRegion = 2048;      // sectors written and read back (1 MiB)
constexpr int kWrites = 12;
constexpr long long kNever = 1ll << 40;  // a fail_nth no run reaches: counts without failing

// Sites that try a failed allocation once more: one failure there must go unnoticed.
const std::set<std::string> kRetriedSites = {"alloc_bio", "alloc_one_page", "get_session_node",
                                             "alloc_common", "zeroBlocks"};

// Allocation sites of the driver: the function enclosing each allocation call in driver/*.cpp,
// plus the block layer entries the driver calls that allocate under their own names.
std::vector<std::string> driver_alloc_sites()
{
    namespace fs = std::filesystem;
    std::string here = __FILE__;
    fs::path root = fs::path(here).parent_path().parent_path();
    std::set<std::string> sites = {"__blk_alloc_disk", "device_add_disk", "__register_chrdev"};
    std::regex call(R"(\b(kmalloc|kzalloc|kcalloc|kvmalloc|kvzalloc|kmem_cache_alloc|kmem_cache_zalloc|)"
                    R"(kmem_cache_create|alloc_page|alloc_pages|bio_alloc|bio_alloc_bioset|bio_split)\s*\()");
    std::regex def(R"(^[A-Za-z_][\w\s\*]*?\b(\w+)\s*\([^;]*$)");
    for (auto& e : fs::directory_iterator(root / "driver")) {
        if (e.path().extension() != ".cpp")
            continue;
        std::ifstream in(e.path());
        std::string line, fn;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!line.empty() && line[0] != ' ' && line[0] != '#' && line[0] != '/' && line[0] != '{' &&
                line[0] != '}' && std::regex_search(line, m, def))
                fn = m[1];
            size_t c = line.find("//");
            std::string code = c == std::string::npos ? line : line.substr(0, c);
            if (line.empty() || line[0] != ' ')
                continue;
            if (std::regex_search(code, call) && !fn.empty())
                sites.insert(fn);
        }
    }
    return {sites.begin(), sites.end()};
}

struct CycleResult {
    long long matching = 0;           // allocations that matched the plan
    long long injected = 0;           // failures injected
    std::vector<std::string> signals;   // what the agent saw fail
    std::vector<std::string> problems;  // broken promises: always a test failure
};

class FaultSweep : public qeltest::QelFixture {
protected:
    FaultSweep()
    {
        fixture_options_.load = false;  // the cycle loads the module itself, under the plan
        fixture_options_.clock_speed = 5000.0;
    }

    // A fresh machine for the next cycle: the fixture's teardown checks leaks and violations.
    void next_machine()
    {
        TearDown();
        SetUp();
    }

    // The command failed: it must say why in the log.
    void failed(CycleResult& r, const std::string& what, long rc, size_t mark)
    {
        auto errs = sweep::errors_since(mark);
        if (errs.empty())
            r.problems.push_back(what + " failed (" + std::to_string(rc) + ") without an error line");
        r.signals.push_back(what + " failed (" + std::to_string(rc) + ")" + (errs.empty() ? "" : ": " + errs[0]));
    }

    // The whole cycle; plan armed just before the module is loaded (null: no plan).
    CycleResult cycle(const kmodel::FaultPlan* plan)
    {
        CycleResult r;
        sim::MemoryDisk& disk = make_disk("sdf", 16ull << 20);
        {
            std::vector<u8> init(kRegion * 512);
            sim::stamp_sectors(init.data(), 0, kRegion, 1);
            disk.write_raw(0, init.data(), init.size());
        }
        sim::FileSystem* fs = mount_fs(disk.bdev(), 4096);
        if (!fs) {
            r.problems.push_back("mount failed");
            return r;
        }
        sweep::LiveModel live;
        live.capture(disk, 0, kRegion);
        const std::vector<u8> frozen = live.bytes;
        sim::Process& writer = machine().spawn("writer");
        auto* req = make_request(disk.dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
        auto* wait_req = agent_alloc<snap_shot_request>();
        auto* gs = agent_alloc<get_string>();
        auto* crr = agent_alloc<change_recrod_request_v2>();
        constexpr int kMaxRecords = 1024;
        auto* cru = agent_alloc<change_record_usr_v2>(kMaxRecords);
        auto* count = agent_alloc<int32_t>();
        auto* slr = agent_alloc<session_list_request>();
        auto* sl = agent_alloc<session_list>(16);
        void* snapbuf = agent_map(kRegion * 512);
        std::vector<std::pair<sector_t, sector_t>> written;  // writes after the start
        int id = -1;
        LentThread* lent = nullptr;
        long rc;
        size_t mark;

        if (plan)
            kmodel::fault_arm(*plan);

        mark = sweep::log_mark();
        rc = load_driver();
        if (rc != 0) {
            // A failed load is its own report: insmod shows init's error.
            r.signals.push_back("load failed (" + std::to_string(rc) + ")");
            goto done;
        }
        rc = open_control();
        if (rc < 0) {
            r.signals.push_back("open of the control device failed (" + std::to_string(rc) + ")");
            goto unload;
        }

        mark = sweep::log_mark();
        rc = start_session(req);
        if (rc != 0) {
            failed(r, "start", rc, mark);
            goto unload_command;
        }
        id = req->id;
        mark = sweep::log_mark();
        lent = &lend_io_thread(id, 256u << 10);
        // Lending asks for the stored path first: a failure there shows in the log.
        for (auto& e : sweep::errors_since(mark))
            r.signals.push_back("lending the thread logged: " + e);
        wait_req->id = id;
        mark = sweep::log_mark();
        {
            // The thread wait's 30000 ms are only 6 ms of real time at the sweep's clock speed,
            // which a loaded machine (the sanitizer builds run many suites at once) can miss:
            // give the lent thread real time to arrive, the wait itself is not under test here.
            double speed = kmodel::clock_speed();
            kmodel::set_clock_speed(20.0);
            rc = ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, wait_req);
            kmodel::set_clock_speed(speed);
        }
        if (rc != 0) {
            // The thread never arrived: the agent shuts the thread-less session down instead of
            // using it (reads of preserved blocks would wait for a thread).
            failed(r, "thread wait", rc, mark);
            mark = sweep::log_mark();
            rc = ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, wait_req);
            if (rc != 0)
                failed(r, "no-thread shutdown", rc, mark);
            goto unload_command;
        }

        {
            std::mt19937_64 rng(7);
            std::vector<u8> buf(16 * 512);
            for (int i = 0; i < kWrites; i++) {
                sector_t n, s;
                if (i % 3 == 2) {  // partial blocks at any sector
                    n = 1 + rng() % 7;
                    s = rng() % (kRegion - n);
                } else {
                    n = 8 * (1 + rng() % 2);
                    s = 8 * (rng() % (kRegion / 8 - 2));
                }
                sim::stamp_sectors(buf.data(), s, n, (u64)i + 2);
                int w = writer.call([&] { return fs->write(s * 512, buf.data(), n * 512); });
                if (w != 0) {
                    r.problems.push_back("live write of " + std::to_string(n) + " sectors at " + std::to_string(s) +
                                         " failed (" + std::to_string(w) + ")");
                    continue;
                }
                live.apply(s, buf.data(), n * 512);
                written.push_back({s, n});
            }
        }

        // The snapshot reads back its freeze-time contents, or fails; never anything else.
        mark = sweep::log_mark();
        for (sector_t s = 0; s < kRegion; s += 128) {
            char* at = (char*)snapbuf + s * 512;
            long n = sweep::read_snapshot(agent(), id, s * 512, at, 128 * 512);
            if (n != 128 * 512) {
                r.signals.push_back("snapshot read at sector " + std::to_string(s) + " failed (" + std::to_string(n) + ")");
                break;
            }
            if (std::memcmp(at, frozen.data() + s * 512, 128 * 512) != 0) {
                r.problems.push_back("snapshot read at sector " + std::to_string(s) + " returned other data");
                break;
            }
        }

        // The open of the snapshot device records its user; a failure there is only logged.
        for (auto& e : sweep::errors_since(mark))
            r.signals.push_back("snapshot read logged: " + e);

        // Change records: all of them, and they cover every write unless tracking says otherwise.
        mark = sweep::log_mark();
        crr->size = 0;
        rc = ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, crr);
        if (rc < 0) {
            failed(r, "drain of 0 records", rc, mark);
        } else {
            int want = std::min<int>(crr->inqueue, kMaxRecords);
            crr->size = want;
            crr->cru = uaddr(cru);
            mark = sweep::log_mark();
            rc = ioctl(QEL_IOCTL_GET_CHANGED_RECORDS_V2, crr);
            if (rc < 0) {
                failed(r, "drain", rc, mark);
            } else if (crr->tracking == 0) {
                r.signals.push_back("drain reports tracking 0");
            } else {
                std::vector<char> covered(kRegion, 0);
                for (long i = 0; i < rc; i++)
                    for (u64 s = cru[i].start_sector; s < cru[i].start_sector + cru[i].num_sectors && s < kRegion; s++)
                        covered[s] = 1;
                for (auto& [s, n] : written)
                    for (sector_t x = s; x < s + n; x++)
                        if (!covered[x]) {
                            r.problems.push_back("write at " + std::to_string(s) + " not recorded, tracking 1");
                            x = s + n;
                        }
            }
        }

        // Queries: the count, the sized list, both paths and the session's error.
        mark = sweep::log_mark();
        if ((rc = ioctl(QEL_IOCTL_GET_QL_LIST_COUNT, count)) != 0)
            failed(r, "session count", rc, mark);
        slr->size = 16;
        slr->sl = uaddr(sl);
        mark = sweep::log_mark();
        if ((rc = ioctl(QEL_IOCTL_GET_QL_LIST2, slr)) != 0)
            failed(r, "session list", rc, mark);
        for (unsigned cmd : {QEL_IOCTL_GET_DEV_PATH, QEL_IOCTL_GET_BACKING_FILE}) {
            gs->id = id;
            mark = sweep::log_mark();
            if ((rc = ioctl(cmd, gs)) != 0)
                failed(r, "text query " + std::to_string(qel_ioc_nr(cmd)), rc, mark);
        }
        std::memset(gs, 0, sizeof(*gs));
        gs->id = id;
        mark = sweep::log_mark();
        if ((rc = ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs)) != 0) {
            failed(r, "session error query", rc, mark);
        } else {
            std::string reason(gs->string, strnlen(gs->string, sizeof(gs->string)));
            if (!reason.empty())  // empty: healthy; "NO ERROR": no such session
                r.signals.push_back("session invalidated: \"" + reason + "\"");
        }

        mark = sweep::log_mark();
        if ((rc = stop_session(id)) != 0) {
            failed(r, "stop", rc, mark);  // the unload command below stops it then
        } else {
            // The stop opens the snapshot device to flush it; a failure to record that opener
            // is only logged.
            for (auto& e : sweep::errors_since(mark))
                r.signals.push_back("stop logged: " + e);
            if (!wait_returned(*lent, 20000))
                r.problems.push_back("the lent I/O thread did not return after the stop");
        }

    unload_command:
        mark = sweep::log_mark();
        if ((rc = ioctl(QEL_IOCTL_UNLOAD, 0ul)) != 0)
            failed(r, "unload command", rc, mark);
        if (lent && !wait_returned(*lent, 20000))
            r.problems.push_back("the lent I/O thread did not return after the unload command");
        close_control();
    unload:
        unload_driver();
    done:
        r.matching = kmodel::fault_matching_allocs();
        r.injected = kmodel::faults_injected();
        kmodel::fault_disarm();
        long long diff = live.first_difference(disk);
        if (diff >= 0)
            r.problems.push_back("live device differs from what was written at sector " + std::to_string(diff));
        return r;
    }
};

std::string describe(const CycleResult& r)
{
    std::ostringstream os;
    os << "matching " << r.matching << ", injected " << r.injected << "; signals:";
    for (auto& s : r.signals)
        os << "\n    " << s;
    for (auto& p : r.problems)
        os << "\n  problem: " << p;
    return os.str();
}

std::string log_text()
{
    std::string s;
    for (auto& l : kmodel::log_lines())
        s += "<" + std::to_string(l.level) + "> " + l.text + "\n";
    return s;
}

// Aborts the process with the plan named when one cycle runs far longer than any should: a hang
// is a failure, not a time-out of the whole suite.
class Watchdog {
public:
    Watchdog()
        : th_([this] {
              std::unique_lock<std::mutex> g(mu_);
              while (!stop_) {
                  if (cv_.wait_for(g, 1s) == std::cv_status::timeout && armed_ &&
                      std::chrono::steady_clock::now() - since_ > 30s) {
                      std::fprintf(stderr, "fault sweep: cycle hung: %s\n%s", what_.c_str(),
                                   log_text().c_str());
                      std::abort();
                  }
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    void arm(const std::string& what)
    {
        std::lock_guard<std::mutex> g(mu_);
        what_ = what;
        since_ = std::chrono::steady_clock::now();
        armed_ = true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, armed_ = false;
    std::string what_;
    std::chrono::steady_clock::time_point since_;
    std::thread th_;
};

TEST_F(FaultSweep, EveryAllocationSiteFailingOnce)
{
    Watchdog dog;
    std::vector<std::string> sites = driver_alloc_sites();
    ASSERT_GE(sites.size(), 10u) << "the source scan found too few allocation sites";
    // QEL_FAULT_SITE=name replays the runs of one site.
    if (const char* only = std::getenv("QEL_FAULT_SITE"))
        sites = {only};

    dog.arm("clean cycle");
    CycleResult clean = cycle(nullptr);
    EXPECT_TRUE(clean.signals.empty() && clean.problems.empty()) << "clean cycle:\n" << describe(clean) << log_dump();

    // How often the clean cycle allocates at each site.
    std::map<std::string, long long> counts;
    for (auto& s : sites) {
        next_machine();
        kmodel::FaultPlan p;
        p.fail_nth = kNever;
        p.site = s;
        dog.arm("counting " + s);
        CycleResult c = cycle(&p);
        EXPECT_TRUE(c.problems.empty()) << "counting " << s << ":\n" << describe(c);
        counts[s] = c.matching;
    }
    std::string table;
    for (auto& [s, n] : counts)
        table += "  " + s + ": " + std::to_string(n) + "\n";
    std::printf("allocations of a clean cycle by site:\n%s", table.c_str());

    int runs = 0, absorbed = 0, not_reached = 0;
    std::set<std::string> failed_sites;
    for (auto& [site, n] : counts) {
        if (n == 0)
            continue;
        std::set<long long> ks = {1, n};
        if (n > 4)
            ks.insert(n / 2);
        for (long long k : ks) {
            next_machine();
            kmodel::FaultPlan p;
            p.fail_nth = k;
            p.site = site;
            std::string what = site + " #" + std::to_string(k) + " of " + std::to_string(n);
            SCOPED_TRACE(what);
            dog.arm(what);
            CycleResult c = cycle(&p);
            runs++;
            std::printf("  %-28s -> %s\n", what.c_str(),
                        c.injected == 0 ? "not reached" : c.signals.empty() ? "absorbed" : c.signals[0].c_str());
            EXPECT_TRUE(c.problems.empty()) << describe(c) << log_dump();
            if (c.injected == 0) {
                // The cycle allocates a little differently from run to run (the I/O thread's
                // timing): a late index may not come again. Counted, not failed.
                not_reached++;
                continue;
            }
            if (kRetriedSites.count(site)) {
                EXPECT_TRUE(c.signals.empty()) << "a single failure at a retried site must be absorbed: "
                                               << describe(c) << log_dump();
                absorbed++;
            } else {
                EXPECT_FALSE(c.signals.empty()) << "the failure left no trace the agent can see: " << describe(c)
                                                << log_dump();
            }
            if (::testing::Test::HasFailure())
                failed_sites.insert(site);
        }
    }
    std::printf("fault sweep: %d runs, %d absorbed by a retry, %d not reached\n", runs, absorbed, not_reached);
    EXPECT_GT(runs, 10);
    EXPECT_LT(not_reached, runs / 2) << "most planned failures must be reached";
}

// A lent thread that fails before it serves its session (here: it cannot register itself) must
// not leave the session looking healthy with nobody to serve it: a read of a preserved block
// would then wait for a thread that never comes. The read must end, with an I/O error, while
// the session is still running.
class FailedLend : public qeltest::QelFixture {
protected:
    FailedLend() { fixture_options_.clock_speed = 5000.0; }
};

TEST_F(FailedLend, LeavesNoSnapshotReaderWaiting)
{
    sim::MemoryDisk& disk = make_disk("sdl", 16ull << 20);
    sim::FileSystem* fs = mount_fs(disk.bdev(), 4096);
    ASSERT_NE(fs, nullptr);
    int id = start_snapshot(disk.dev(), QEL_MODE_USER_SPACE_FILE);
    ASSERT_GT(id, 0);
    kmodel::FaultPlan p;
    p.fail_nth = 1;
    p.site = "add_cow_thread";
    kmodel::fault_arm(p);
    LentThread& t = lend_io_thread(id);
    ASSERT_TRUE(wait_returned(t, 10000));
    kmodel::fault_disarm();
    ASSERT_EQ(kmodel::faults_injected(), 1);
    EXPECT_TRUE(logged(qeltest::ERR, qeltest::E("could not add thread!")));

    std::vector<u8> buf(4096, 0x5A);
    sim::Process& writer = machine().spawn("writer");
    ASSERT_EQ(writer.call([&] { return fs->write(64 * 512, buf.data(), buf.size()); }), 0);

    void* rb = agent_map(4096);
    std::atomic<long> got{1};
    sim::Thread reader = agent().run([&] { got.store(sweep::read_snapshot(agent(), id, 64 * 512, rb, 4096)); });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.load() == 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(got.load(), -EIO) << "the snapshot read of a preserved block is still waiting for a thread";
    // Release a waiting reader the way the agent would: stop the session.
    stop_session(id);
    reader.join();
}

// ---- the backing file's own faults ----

struct FileFault {
    const char* name;
    sim::FileBehaviour behaviour;
    bool fail_mid_run;  // the file turns bad after the first writes (FileControl::fail_from_now)
};

class BackingFileFaults : public qeltest::QelFixture, public ::testing::WithParamInterface<FileFault> {
protected:
    BackingFileFaults() { fixture_options_.clock_speed = 5000.0; }
};

// Writes spread over many chunks so the backing file must grow by several slots.
TEST_P(BackingFileFaults, InvalidateTheSessionAndLeaveTheLiveDeviceIntact)
{
    const FileFault& f = GetParam();
    sim::MemoryDisk& disk = make_disk("sdb", 32ull << 20);
    constexpr sector_t kSpan = 32768;  // 16 MiB: 64 chunks of 128 KiB
    {
        std::vector<u8> init(kSpan * 512);
        sim::stamp_sectors(init.data(), 0, kSpan, 1);
        disk.write_raw(0, init.data(), init.size());
    }
    sim::FileSystem* fs = mount_fs(disk.bdev(), 4096);
    ASSERT_NE(fs, nullptr);
    sweep::LiveModel live;
    live.capture(disk, 0, kSpan);
    std::vector<u8> frozen = live.bytes;
    int id = start_snapshot(disk.dev(), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_GT(id, 0);
    LentThread& t = lend_io_thread(id, 256u << 10, f.behaviour);
    ASSERT_GE(t.file_fd.load(), 0);
    sim::Process& writer = machine().spawn("writer");

    std::vector<u8> buf(4096);
    std::vector<sector_t> cowed;
    auto write_at = [&](sector_t s, u64 seq) {
        sim::stamp_sectors(buf.data(), s, 8, seq);
        int w = writer.call([&] { return fs->write(s * 512, buf.data(), 4096); });
        EXPECT_EQ(w, 0) << "live write at " << s;
        if (w == 0) {
            live.apply(s, buf.data(), 4096);
            cowed.push_back(s);
        }
    };
    for (int i = 0; i < 4; i++)
        write_at((sector_t)i * 256, 2);
    if (f.fail_mid_run) {
        // Let the first blocks reach the file, then break it.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (t.control->bytes_written.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        t.control->fail_from_now(EIO);
    }
    for (int i = 4; i < 64; i++)
        write_at((sector_t)i * 256 + 8, 3);

    // The failure reaches the session: its reason is readable.
    auto* gs = agent_alloc<get_string>();
    std::string reason;
    auto until = std::chrono::steady_clock::now() + 10s;
    do {
        std::memset(gs, 0, sizeof(*gs));
        gs->id = id;
        ASSERT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
        reason = gs->string;
        if (!reason.empty())  // a healthy session answers an empty text
            break;
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(reason, "FILE IO ERROR") << log_dump();

    // Preserved blocks cannot be served any more: their reads fail, nothing stale comes back.
    void* rb = agent_map(4096);
    for (sector_t s : cowed) {
        long n = sweep::read_snapshot(agent(), id, s * 512, rb, 4096);
        EXPECT_LT(n, 0) << "snapshot read at sector " << s << " succeeded on a failed session";
        if (n == 4096) {
            EXPECT_EQ(std::memcmp(rb, frozen.data() + s * 512, 4096), 0) << "stale data at " << s;
        }
    }
    // The live device holds what was written, whatever the file did.
    EXPECT_EQ(live.first_difference(disk), -1);
    EXPECT_EQ(stop_session(id), 0) << log_dump();
    EXPECT_TRUE(wait_returned(t, 20000));
    EXPECT_EQ(live.first_difference(disk), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BackingFileFaults,
    ::testing::Values(FileFault{"ShortWrites", sim::short_writes(512), false},
                      FileFault{"OutOfSpace", sim::out_of_space_at(256 << 10), false},
                      FileFault{"FailingWrites", sim::failing_writes(EIO), false},
                      FileFault{"FailingAfter", sim::failing_after(64 << 10), false},
                      FileFault{"FailsMidRun", sim::FileBehaviour{}, true}),
    [](const ::testing::TestParamInfo<FileFault>& i) { return std::string(i.param.name); });

}  // namespace
