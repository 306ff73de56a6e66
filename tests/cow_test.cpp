// Module lifecycle, the control device, the dispatcher and the session control and binding
// commands.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "driver/chunk.h"
#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/kfc.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "tests/support/qel_fixture.h"

namespace {

using qeltest::QelFixture;
using qeltest::E;
using qeltest::ERR;
using qeltest::I;
using qeltest::INFO;
using qeltest::WARN;



// Position of the first exact log line, or -1.
int log_index(int level, const std::string& text) {
    // The returned index works as a point in time: tests compare two of them to prove that one
    // message came before another. The search stops at the first match, so a repeated message
    // counts by its earliest position, and most tests clear the log before the step they check.
    auto lines = kmodel::log_lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].level == level && lines[i].text == text)
            return (int)i;
    return -1;
}

// ---------------------------------------------------------------- load and unload

class LoadTest : public QelFixture {
protected:
    // Set in the constructor because gtest builds the fixture object before it calls SetUp; the
    // option is therefore in place when the base fixture prepares the run, and each test here
    // calls load_driver itself.
    LoadTest() { fixture_options_.load = false; }
};

TEST_F(LoadTest, LoadsAnnouncesVersionAndUnloadsCleanly) {
    ASSERT_EQ(load_driver(), 0) << log_dump();
    EXPECT_TRUE(logged(INFO, I("qel driver loaded: 4.6.680 446, NR_CPUS: 8192"))) << log_dump();
    // Minors 0 and 255 are the two ends of the range a classic character device registration
    // covers, so both must lead to the same operations table.
    EXPECT_EQ(kmodel::chrdev_lookup(120, 0), &cow_file_opts);
    EXPECT_EQ(kmodel::chrdev_lookup(120, 255), &cow_file_opts);
    EXPECT_NE(record_cache, nullptr);
    EXPECT_NE(sb_hash, nullptr);
    EXPECT_NE(extent_node_slab, nullptr);
    // A set flag makes session starts answer -1, so a fresh load has to begin with it clear; the
    // unload tests further down show the flag staying set.
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);

    unload_driver();
    int shut = log_index(INFO, I("qel driver has been shutdown."));
    int gone = log_index(INFO, I("driver unloaded."));
    // Checked on its own because log_index gives -1 for a missing line: with the shutdown message
    // absent and the unload message at 0, the order check below would still pass.
    EXPECT_GE(shut, 0) << log_dump();
    EXPECT_GT(gone, shut) << log_dump();
    EXPECT_EQ(kmodel::chrdev_lookup(120, 0), nullptr);
    // The globals must be null again, not merely have their memory released. They live in the test
    // program and outlast the unload, so a stale pointer would still be there at the next load.
    EXPECT_EQ(record_cache, nullptr);
    EXPECT_EQ(sb_hash, nullptr);
    EXPECT_EQ(extent_node_slab, nullptr);
}

// One way for the load to fail: the fault to arm, the specific messages it must print, and whether
// the general failure line follows them. In the table below the extent slab row is the one that
// expects no general line.
struct LoadFault {
    const char* name;
    kmodel::FaultPlan plan;
    std::vector<std::string> errors;  // in this order
    bool failure_exit;                // "failed to initialize qel driver" printed
};

// Selects the failing allocation by the name of its slab cache and leaves the site at its default.
// It serves the two load cases whose failing step is the creation of a named cache.
kmodel::FaultPlan cache_fault(const char* cache) {
    kmodel::FaultPlan p;
    p.fail_nth = 1;
    p.cache = cache;
    return p;
}
// Counterpart of cache_fault that selects by the name of a function. The same helper serves the
// load cases and the later tests that make a command handler's own allocation fail.
kmodel::FaultPlan site_fault(const char* site) {
    kmodel::FaultPlan p;
    p.fail_nth = 1;
    p.site = site;
    return p;
}

TEST_F(LoadTest, EveryLoadFailureUndoesWhatLoadMade) {
    const std::vector<LoadFault> cases = {
        {"extent slab", cache_fault("w5_extent_node"), {E("Failed to initialize spbm slabs!")}, false},
        {"sb hash", site_fault("init_sb_hash"), {E("Could not initialize submit_bio hash!")}, true},
        {"record cache", cache_fault("vmo_record_cache"), {E("Could not create vmo record cache.")}, true},
        {"record batches", site_fault("init_record_batches"), {E("Could not allocate the change record batches.")}, true},
        {"char device", site_fault("__register_chrdev"), {E("could not register char device")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmodel::log_clear();
        long long before = outstanding_allocs();
        kmodel::fault_arm(c.plan);
        EXPECT_EQ(load_driver(), -1);
        EXPECT_GE(kmodel::faults_injected(), 1);
        kmodel::fault_disarm();
        EXPECT_FALSE(driver_loaded());

        int prev = -1;
        for (const auto& e : c.errors) {
            int at = log_index(ERR, e);
            EXPECT_GT(at, prev) << e << "\n" << log_dump();
            prev = at;
        }
        int fail = log_index(ERR, E("failed to initialize qel driver"));
        if (c.failure_exit)
            EXPECT_GT(fail, prev) << log_dump();
        else
            EXPECT_EQ(fail, -1) << log_dump();
        EXPECT_FALSE(logged(INFO, I("qel driver loaded: 4.6.680 446, NR_CPUS: 8192")));

        // Nothing of the failed load stays behind.
        EXPECT_EQ(outstanding_allocs(), before);
        EXPECT_EQ(record_cache, nullptr);
        EXPECT_EQ(sb_hash, nullptr);
        EXPECT_EQ(extent_node_slab, nullptr);
        EXPECT_EQ(kmodel::chrdev_lookup(120, 0), nullptr);
    }
    // A load after all of them works.
    ASSERT_EQ(load_driver(), 0) << log_dump();
    ASSERT_GE(open_control(), 0);
}

// ---------------------------------------------------------------- control device

class CowTest : public QelFixture {};

TEST_F(CowTest, DoNothingFileOperationsReturnZero) {
    // The buffer is filled first so that the loop below can tell a read that returned 0 from one
    // that returned 0 but still wrote into the caller's memory.
    char* buf = agent_alloc<char>(64);
    std::memset(buf, 'x', 64);
    int fd = ctl_fd();
    EXPECT_EQ(agent().call([&] { return sim::sys_read(fd, buf, 64); }), 0);
    EXPECT_EQ(agent().call([&] { return sim::sys_write(fd, buf, 64); }), 0);
    EXPECT_EQ(agent().call([&] { return sim::sys_poll(fd); }), 0);
    EXPECT_EQ(agent().call([&] { return sim::sys_mmap(fd, (unsigned long)buf, 4096); }), 0);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(buf[i], 'x');
    // The one user is the handle the fixture opened; read, write, poll and mmap must not change
    // the count, because the last close acts on it.
    EXPECT_EQ(atomic_read(&users), 1);
}

TEST_F(CowTest, OpenCountsHandles) {
    // The fixture already holds one handle, so the count runs 1, 2, 1 here and does not reach 0,
    // which would trigger the work done on the last close.
    EXPECT_EQ(atomic_read(&users), 1);
    int second = open_control();
    ASSERT_GE(second, 0);
    EXPECT_EQ(atomic_read(&users), 2);
    close_control(second);
    EXPECT_EQ(atomic_read(&users), 1);
}

// Values that are not in the command table: other numbers, and listed numbers with another
// size field.
TEST_F(CowTest, UnknownCommandsAreRefused) {
    auto* rec = agent_alloc<snap_shot_request>(2);
    // A Linux ioctl number packs the command in bits 0-7, the type in 8-15, the size in 16-29 and
    // the direction in the top two. The entries change one field of a listed command at a time or
    // use an unlisted number, which shows that the dispatcher compares the whole value and not
    // just the command byte.
    const unsigned int bad[] = {
        QEL_IOC(24, 4),
        QEL_IOC(43, 4),
        QEL_IOC(46, 8),
        QEL_IOC(20, sizeof(snap_shot_request)),
        QEL_IOC(38, 4),                          // start with the wrong size
        QEL_IOC(23, QEL_GET_QL_LIST_BYTES),      // the list's real size is not its size field
        QEL_IOC(32, sizeof(version_info)),
        QEL_IOCTL_GET_VERSION & ~0x40000000u,    // no direction bits
        QEL_IOCTL_GET_VERSION | 0x80000000u,     // read direction added
        (QEL_IOCTL_GET_VERSION & ~0xff00u) | 0x2b00u,  // another type
        0u,
        0xffffffffu,
    };
    for (unsigned int cmd : bad) {
        SCOPED_TRACE(cmd);
        kmodel::log_clear();
        // Refilled for each command, so a byte that differs afterwards was changed by this command
        // and not by an earlier one. One record is filled and checked, although two were
        // allocated.
        std::memset(rec, 0x5a, sizeof(*rec));
        EXPECT_EQ(ioctl(cmd, rec), -1);
        EXPECT_EQ(count_logged(ERR, E("ioctl command not found.")), 1) << log_dump();
        auto* bytes = reinterpret_cast<unsigned char*>(rec);
        for (size_t i = 0; i < sizeof(*rec); i++)
            ASSERT_EQ(bytes[i], 0x5a) << "record changed at " << i;
    }
    // None of the refused values may have been taken for a start command.
    EXPECT_EQ(session_count, 0);
}

// Every command is refused to a caller without CAP_SYS_ADMIN, before its record is touched.
TEST_F(CowTest, UnprivilegedCallerIsRefusedEveryCommand) {
    sim::ProcessOptions po;
    // The process carries the same name as the real agent and differs in its privilege, so the
    // refusals below rest on the missing capability and not on who the caller is.
    po.privileged = false;
    sim::Process& p = machine().spawn("vmo-agent", po);
    int fd = p.call([] { return sim::sys_open_dev(sim::NodeKind::Char, MKDEV(120, 0), 2); });
    // The open itself succeeds without the privilege: the check is made for each command, which is
    // why the loop has to try them one by one.
    ASSERT_GE(fd, 0);
    // Mapped in the unprivileged process itself, so the address is a valid one for the caller and
    // a refusal can't come from a bad pointer.
    auto* rec = static_cast<snap_shot_request*>(p.map(sizeof(snap_shot_request)));
    for (unsigned int cmd : QEL_IOCTL_ALL) {
        SCOPED_TRACE(cmd);
        kmodel::log_clear();
        std::memset(rec, 0x33, sizeof(*rec));
        EXPECT_EQ(ioctl_as(p, fd, cmd, (unsigned long)rec), -1);
        char text[128];
        std::snprintf(text, sizeof(text), "ioctl command 0x%x refused: caller lacks CAP_SYS_ADMIN.", cmd);
        EXPECT_TRUE(logged(ERR, E(text))) << log_dump();
        auto* bytes = reinterpret_cast<unsigned char*>(rec);
        for (size_t i = 0; i < sizeof(*rec); i++)
            ASSERT_EQ(bytes[i], 0x33);
    }
    // The refused Unload did not stop the module from accepting sessions.
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);
    p.call([fd] { return sim::sys_close(fd); });
}

TEST_F(CowTest, FirstStartCommandIsObsolete) {
    auto* req = agent_alloc<snap_shot_request>();
    // The pattern and the copy serve the comparison at the end: an obsolete start must leave the
    // caller's record byte for byte as it was.
    std::memset(req, 0x11, sizeof(*req));
    snap_shot_request copy;
    std::memcpy(&copy, req, sizeof(copy));
    EXPECT_EQ(ioctl(QEL_IOCTL_START_QL, req), -255);
    EXPECT_EQ(ioctl(QEL_IOCTL_START_QL, 0ul), -255);  // no record is read
    EXPECT_EQ(count_logged(ERR, E("The qeltra or vmo-agent making this snapshot request is out of date. "
                                  "Please update to the latest version.")),
              2);
    EXPECT_EQ(std::memcmp(&copy, req, sizeof(copy)), 0);
    EXPECT_EQ(session_count, 0);
}

// The command answers 1 on three different paths: a readable record, an unreadable address and a
// failed allocation. The return value can't tell them apart, so the test relies on the log, which
// stays empty in the first case and names the cause in the other two.
TEST_F(CowTest, SetCowFileAlwaysAnswersOne) {
    auto* scf = agent_alloc<set_cow_file>();
    scf->id = 1;
    scf->fd = 3;
    std::strcpy(scf->backing_file, "/tmp/whatever");
    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_SET_COW_FILE, scf), 1);
    EXPECT_EQ(kmodel::log_lines().size(), 0u) << log_dump();

    // Address 8 lies in the unmapped first page, so the copy from user space fails before any
    // field of the record can be used.
    EXPECT_EQ(ioctl(QEL_IOCTL_SET_COW_FILE, 8ul), 1);
    EXPECT_TRUE(logged(ERR, E("Could not copy set file requset from user space.")));

    kmodel::fault_arm(site_fault("handle_SetCowFile"));
    EXPECT_EQ(ioctl(QEL_IOCTL_SET_COW_FILE, scf), 1);
    kmodel::fault_disarm();
    EXPECT_TRUE(logged(ERR, E("Could not allocate set file request.")));
}

// These five commands read their record through the same step, so they share the same two failure
// messages. Each is tried with an unreadable address and then with a good record whose kernel copy
// can't be allocated.
TEST_F(CowTest, SessionRecordCommandsFailCleanlyOnBadRecords) {
    // Unreadable record: the copy message, -1, nothing started.
    const unsigned int cmds[] = {QEL_IOCTL_START_QL2, QEL_IOCTL_STOP_QL, QEL_IOCTL_THREAD_WAIT_TIMEOUT,
                                 QEL_IOCTL_NO_THREAD_SHUTDOWN, QEL_IOCTL_GET_QL_DEV};
    for (unsigned int cmd : cmds) {
        SCOPED_TRACE(cmd);
        kmodel::log_clear();
        EXPECT_EQ(ioctl(cmd, 16ul), -1);
        EXPECT_TRUE(logged(ERR, E("Could not copy snapshot request from user space."))) << log_dump();

        kmodel::log_clear();
        // The record is valid this time, which leaves the injected allocation failure as the
        // reason for the -1.
        auto* req = agent_alloc<snap_shot_request>();
        kmodel::FaultPlan p = site_fault("read_snapshot_request");
        kmodel::fault_arm(p);
        EXPECT_EQ(ioctl(cmd, req), -1);
        kmodel::fault_disarm();
        EXPECT_TRUE(logged(ERR, E("Could not allocate kernel snapshot request."))) << log_dump();
    }
    // Lending a thread with an unreadable record.
    EXPECT_EQ(ioctl(QEL_IOCTL_RUN_IO_THREAD, 16ul), 1);
    EXPECT_TRUE(logged(ERR, E("Could not get session ID from user space.")));
    EXPECT_EQ(session_count, 0);
}

TEST_F(CowTest, ErrorCtsWithoutTrackingSessionsAnswersZero) {
    // The command takes no record, so a null argument is fine, and with no tracking session to
    // mark it still counts as a success.
    EXPECT_EQ(ioctl(QEL_IOCTL_ERROR_CTS, 0ul), 0);
}

// ---------------------------------------------------------------- kernel function binding

// A function whose symbol name only contains the expected name.
void my_blk_mq_submit_bio_wrapper(struct bio* bio) { blk_mq_submit_bio(bio); }
// This name contains get_task_ioprio with a single underscore before it, while the check looks for
// two. It is therefore a near miss that must be refused, unlike the wrapper above, whose name
// contains the whole expected text.
int my_get_task_ioprio_is_not_it(struct task_struct*) { return 0; }

// Describes one binding command, so that the same sequence of bad and good addresses can be run on
// each. The messages are kept per row because the two commands word them differently.
struct Binding {
    const char* name;
    unsigned int cmd;
    void* good;                  // the real function
    const char* expected;        // the name the check looks for
    const char* copy_msg;
    const char* zero_msg;
    const char* wrong_fmt;       // with the rendered text and the expected name
    const char* set_msg;
    void* (*bound)();
};

class BindTest : public QelFixture {
protected:
    void SetUp() override {
        QelFixture::SetUp();
        register_symbol((const void*)&my_blk_mq_submit_bio_wrapper, 0, "my_blk_mq_submit_bio_wrapper");
        register_symbol((const void*)&my_get_task_ioprio_is_not_it, 0, "my_get_task_ioprio_is_not_it");
    }
    void TearDown() override {
        unregister_symbol((const void*)&my_blk_mq_submit_bio_wrapper);
        unregister_symbol((const void*)&my_get_task_ioprio_is_not_it);
        QelFixture::TearDown();
    }
    long bind(unsigned int cmd, u64 addr) {
        u64* rec = agent_alloc<u64>();
        *rec = addr;
        return ioctl(cmd, rec);
    }
};

// The bound entries are functions and not stored values, so each call reads the driver's global as
// it is at that moment. The lambdas capture nothing, which lets them convert to plain function
// pointers.
const Binding kBindings[] = {
    {"default request fn", QEL_IOCTL_SET_DEFAULT_REQUEST_FN_ABS, (void*)&blk_mq_submit_bio, "blk_mq_submit_bio",
     "could not copy default_request_fn_addr from user space.", "invalid default request function address",
     "invalid default request fn (%s) instead of (%s)", "setting default request function",
     [] { return (void*)__atomic_load_n(&default_request_fn, __ATOMIC_ACQUIRE); }},
    {"get_task_ioprio", QEL_IOCTL_SET_GET_TASK_IOPRIO_FN, (void*)&__get_task_ioprio, "__get_task_ioprio",
     "could not copy get_task_ioprio_addr from user space.", "invalid __get_task_ioprio function address",
     "invalid get_task_ioprio fn (%s) instead of (%s)", "setting get_task_ioprio function",
     [] { return (void*)__atomic_load_n(&get_task_ioprio_ptr, __ATOMIC_ACQUIRE); }},
};

// The format comes from the table at run time and must hold exactly two %s: first the name that
// was found, then the one expected. Output beyond 511 characters is cut off.
std::string fmt2(const char* f, const std::string& a, const char* b) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), f, a.c_str(), b);
    return buf;
}

// On a CPU with indirect branch tracking the default request entry is called through the pointer
// only when its first instruction is an endbr64: a function the kernel sealed at boot (it never
// calls it through a pointer), or an address inside a function, is refused with nothing bound. The
// task priority function is never called, so it is bound whatever its first instruction.
TEST_F(BindTest, WithIndirectBranchTrackingOnlyCallableEntriesAreBound) {
    const Binding& request = kBindings[0];
    const Binding& ioprio = kBindings[1];
    const std::string sealed_msg = "blk_mq_submit_bio is sealed against indirect calls on this CPU (indirect "
                                   "branch tracking) and can not be bound";
    kmodel::set_cpu_ibt(true);
    struct Case {
        const char* what;
        bool seal;
        u64 offset;
        long rc;
    } cases[] = {
        {"sealed entry", true, 0, -22},
        {"inside the function", false, 4, -22},
        {"entry with its endbr64", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kmodel::seal_endbr(request.good, c.seal);
        kmodel::log_clear();
        EXPECT_EQ(bind(request.cmd, (u64)(unsigned long)request.good + c.offset), c.rc) << log_dump();
        EXPECT_EQ(logged(ERR, E(sealed_msg)), c.rc != 0) << log_dump();
        EXPECT_EQ(request.bound(), c.rc ? nullptr : request.good);
    }
    kmodel::seal_endbr(ioprio.good, true);
    EXPECT_EQ(bind(ioprio.cmd, (u64)(unsigned long)ioprio.good), 0) << log_dump();
    kmodel::seal_endbr(ioprio.good, false);
    kmodel::seal_endbr(request.good, false);
}

TEST_F(BindTest, AddressesAreCheckedBySymbolName) {
    for (const auto& b : kBindings) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.bound(), nullptr) << "unbound at load";

        kmodel::log_clear();
        EXPECT_EQ(ioctl(b.cmd, 8ul), -12);
        EXPECT_TRUE(logged(ERR, E(b.copy_msg))) << log_dump();

        kmodel::log_clear();
        EXPECT_EQ(bind(b.cmd, 0), -22);
        EXPECT_TRUE(logged(ERR, E(b.zero_msg))) << log_dump();
        EXPECT_EQ(b.bound(), nullptr);

        // A number that is no symbol is shown as the number it is.
        kmodel::log_clear();
        const u64 stray = 0x123456;
        char shown[64];
        ksnprintf(shown, sizeof(shown), "%ps", (void*)stray);
        EXPECT_NE(std::string(shown).find("123456"), std::string::npos) << shown;
        EXPECT_EQ(bind(b.cmd, stray), -22);
        EXPECT_TRUE(logged(ERR, E(fmt2(b.wrong_fmt, shown, b.expected)))) << log_dump();
        EXPECT_EQ(b.bound(), nullptr);

        // An address inside the function is shown by the function's bare name, as a kernel
        // shows it, so it is accepted like the entry itself.
        kmodel::log_clear();
        void* inside = (char*)b.good + 4;
        ksnprintf(shown, sizeof(shown), "%ps", inside);
        EXPECT_STREQ(shown, b.expected);
        EXPECT_EQ(bind(b.cmd, (u64)(unsigned long)inside), 0) << log_dump();
        EXPECT_TRUE(logged(INFO, I(b.set_msg))) << log_dump();
        EXPECT_EQ(b.bound(), inside);

        kmodel::log_clear();
        EXPECT_EQ(bind(b.cmd, (u64)(unsigned long)b.good), 0);
        EXPECT_TRUE(logged(INFO, I(b.set_msg))) << log_dump();
        EXPECT_EQ(b.bound(), b.good);
    }
}

TEST_F(BindTest, SubstringMatchAcceptsWrappersAndReplacesTheBinding) {
    const auto& b = kBindings[0];
    ASSERT_EQ(bind(b.cmd, (u64)(unsigned long)&blk_mq_submit_bio), 0);
    // A symbol whose name contains the expected one is accepted and replaces the first.
    ASSERT_EQ(bind(b.cmd, (u64)(unsigned long)&my_blk_mq_submit_bio_wrapper), 0);
    EXPECT_EQ(b.bound(), (void*)&my_blk_mq_submit_bio_wrapper);

    // A refusal keeps the last accepted address.
    kmodel::log_clear();
    // The address belongs to a real symbol, but to the function of the other command. Being a
    // known symbol is not enough, and the wrapper accepted before must stay bound.
    EXPECT_EQ(bind(b.cmd, (u64)(unsigned long)&__get_task_ioprio), -22);
    EXPECT_TRUE(logged(ERR, E("invalid default request fn (__get_task_ioprio) instead of (blk_mq_submit_bio)")))
        << log_dump();
    EXPECT_EQ(b.bound(), (void*)&my_blk_mq_submit_bio_wrapper);

    const auto& t = kBindings[1];
    kmodel::log_clear();
    EXPECT_EQ(bind(t.cmd, (u64)(unsigned long)&my_get_task_ioprio_is_not_it), -22);
    EXPECT_TRUE(logged(ERR, E("invalid get_task_ioprio fn (my_get_task_ioprio_is_not_it) instead of "
                              "(__get_task_ioprio)")))
        << log_dump();
    // Nothing was bound to this command in this test, so after the refusal the pointer still has
    // its null from the load.
    EXPECT_EQ(t.bound(), nullptr);

    // Put the real entry back for the rest of the run.
    ASSERT_EQ(bind(b.cmd, (u64)(unsigned long)&blk_mq_submit_bio), 0);
}

}  // namespace

// ---------------------------------------------------------------- sessions

namespace {

// A disk with `parts` partitions of 2 MiB, each with a mounted 4 KiB-block filesystem.
class SessionTest : public QelFixture {
protected:
    void make_devices(int parts) {
        std::vector<sector_t> p(parts, 4096);
        sim::DiskOptions o;
        o.name = "sdb";
        o.size_bytes = (u64)(parts + 2) * (2ull << 20);
        o.minors = 32;
        sector_t at = 2048;
        for (sector_t n : p) {
            o.partitions.push_back(sim::PartitionEntry{at, n, 0});
            at += n;
        }
        disk_ = &make_disk(o);
        for (int i = 1; i <= parts; i++)
            fs_.push_back(mount_fs(disk_->partition(i)));
    }
    dev_t dev(int part) const { return disk_->partition_dev(part); }
    std::string devs(int part) const {
        return "(" + std::to_string(MAJOR(dev(part))) + "," + std::to_string(MINOR(dev(part))) + ")";
    }
    // The listed session with this id, or null (looked at under session_list_lock).
    static struct cow_session* find_session(int id) {
        down_write(&session_list_lock);
        struct cow_session* cs = get_cow_session_by_id(id);
        up_write(&session_list_lock);
        return cs;
    }
    static int listed() {
        down_write(&session_list_lock);
        int n = get_cow_session_count();
        up_write(&session_list_lock);
        return n;
    }

    sim::MemoryDisk* disk_ = nullptr;
    std::vector<sim::FileSystem*> fs_;
};

TEST_F(SessionTest, StartAnswersTheSessionAndStopHandsBackItsBackingFile) {
    make_devices(1);
    snap_shot_request* req = make_request(dev(1), QEL_MODE_USER_SPACE_FILE);
    std::string backing = req->backing_file;
    // Read just before and just after the start, so the time reported for the session has to fall
    // between the two, both ends included.
    long long t_before = (long long)time(nullptr);
    ASSERT_EQ(start_session(req), 0) << log_dump();
    long long t_after = (long long)time(nullptr);

    EXPECT_EQ(req->id, 1);
    EXPECT_EQ(req->mode, QEL_MODE_USER_SPACE_FILE | QEL_MODE_STARTED);
    EXPECT_EQ(req->active_sessions, 1);
    EXPECT_GE((long long)req->time, t_before);
    EXPECT_LE((long long)req->time, t_after);
    // Both durations count from just before the freeze.
    EXPECT_TRUE(req->sec_froze > req->sec_get_freez ||
                (req->sec_froze == req->sec_get_freez && req->nsec_froze >= req->nsec_get_freez));
    // The nanoseconds are the part below one second, as in 1 s and 500000000 ns for 1.5 s. The
    // comparison above relies on this when it looks at the seconds first and at the nanoseconds
    // only when those are equal.
    EXPECT_LT(req->nsec_froze, 1000000000u);
    EXPECT_TRUE(logged(INFO, I("starting new session on device:" + devs(1) + "."))) << log_dump();
    EXPECT_TRUE(logged(INFO, I("session started for device:" + devs(1) + " with session id: qel1")));
    EXPECT_EQ(session_count, 1);
    EXPECT_NE(get_blkdev_replica(1), nullptr);
    // The driver adds .cow_qel and the session number to the name it was given, so the stored name
    // differs from the requested one. The stop below must return the stored form.
    EXPECT_EQ(stored_backing_file(1), backing + ".cow_qel1");

    kmodel::log_clear();
    // The stop request carries nothing but the id; the file name and the session count checked
    // afterwards are filled in by the driver.
    auto* stop = agent_alloc<snap_shot_request>();
    stop->id = 1;
    ASSERT_EQ(ioctl(QEL_IOCTL_STOP_QL, stop), 0) << log_dump();
    EXPECT_EQ(std::string(stop->backing_file), backing + ".cow_qel1");
    EXPECT_EQ(stop->active_sessions, 0);
    int a = log_index(INFO, I("stopping qel session qel1."));
    int b = log_index(INFO, I("qel session qel1 stopped."));
    EXPECT_GE(a, 0) << log_dump();
    EXPECT_GT(b, a);
    // The owner's own flush open of the device is allowed and leaves no warning.
    EXPECT_FALSE(kmodel::log_contains_substr("block device:")) << log_dump();
    // The counter, the snapshot device lookup and the session list are three separate records of a
    // session, and a complete stop has to clear it from each.
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    EXPECT_EQ(listed(), 0);
}

TEST_F(SessionTest, StartRefusalsLeaveNothingAndAnswerTheRecord) {
    make_devices(3);
    // Partition 3 carries no filesystem.
    machine().unmount(*fs_[2]);

    snap_shot_request* first = make_request(dev(1));
    std::string backing = first->backing_file;
    ASSERT_EQ(start_session(first), 0) << log_dump();

    struct Case {
        const char* name;
        snap_shot_request* req;
        int want_id;
        std::string error;
    };
    snap_shot_request* clone_major = make_request(MKDEV(121, 1));
    clone_major->id = 77;
    snap_shot_request* dup = make_request(dev(2), QEL_MODE_USER_SPACE_FILE, backing + ".cow_qel1");
    dup->id = 78;
    snap_shot_request* unmounted = make_request(dev(3));
    unmounted->id = 79;
    snap_shot_request* no_usf = make_request(dev(2), 0);
    no_usf->id = 80;
    // Numbers that do not fit a device number: built into 32 bits, the first one would name the
    // snapshot device qel1 itself, the second one another disk's major.
    snap_shot_request* wide_major = make_request(MKDEV(121, 1));
    wide_major->major = 121 + 4096;
    wide_major->id = 81;
    snap_shot_request* negative_major = make_request(dev(2));
    negative_major->major = -1;
    negative_major->id = 82;
    snap_shot_request* wide_minor = make_request(dev(2));
    wide_minor->minor += (int)MINORMASK + 1;
    wide_minor->id = 83;
    snap_shot_request* negative_minor = make_request(dev(2));
    negative_minor->minor = -1;
    negative_minor->id = 84;
    auto bad_number = [](snap_shot_request* r) {
        return E("invalid device number (" + std::to_string(r->major) + "," + std::to_string(r->minor) + ").");
    };
    const Case cases[] = {
        {"snapshot device major", clone_major, 77, E("Can not take snapshot of Qeltra Device!")},
        {"suffixed backing file in use", dup, -2,
         E("Backing file `" + backing + ".cow_qel1' is already in use by another active session.")},
        {"no filesystem", unmounted, 79, E("could not create new session for device:" + devs(3) + ".")},
        {"major past 12 bits", wide_major, 81, bad_number(wide_major)},
        {"negative major", negative_major, 82, bad_number(negative_major)},
        {"minor past 20 bits", wide_minor, 83, bad_number(wide_minor)},
        {"negative minor", negative_minor, 84, bad_number(negative_minor)},
        // Last: its error is asserted after the loop.
        {"no USER_SPACE_FILE", no_usf, 80, E("could not start new session for device:" + devs(2) + ".")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmodel::log_clear();
        long long before = outstanding_allocs();
        EXPECT_EQ(start_session(c.req), -1);
        EXPECT_EQ(c.req->id, c.want_id);
        EXPECT_EQ(c.req->active_sessions, 1);
        EXPECT_EQ(c.req->mode & QEL_MODE_STARTED, 0);
        EXPECT_TRUE(logged(ERR, c.error)) << log_dump();
        EXPECT_EQ(session_count, 1);
        EXPECT_EQ(listed(), 1);
        EXPECT_EQ(get_blkdev_replica(2), nullptr);
        EXPECT_EQ(outstanding_allocs(), before) << "a refused start left allocations";
    }
    EXPECT_TRUE(logged(ERR, E("Error: USER_SPACE_FILE was not set!")));

    // The unsuffixed name the agent used for the first session is not in use.
    snap_shot_request* same_name = make_request(dev(2), QEL_MODE_USER_SPACE_FILE, backing);
    EXPECT_EQ(start_session(same_name), 0) << log_dump();
    EXPECT_EQ(same_name->id, 2);
    EXPECT_EQ(same_name->active_sessions, 2);
}

// Fills the limit one by one, with session i expected to get number i, then checks that a 17th
// start is refused and still reports the 16 running sessions.
TEST_F(SessionTest, SixteenSessionsAtMost) {
    make_devices(17);
    for (int i = 1; i <= 16; i++) {
        snap_shot_request* req = make_request(dev(i));
        ASSERT_EQ(start_session(req), 0) << i << log_dump();
        EXPECT_EQ(req->id, i);
        EXPECT_EQ(req->active_sessions, i);
    }
    kmodel::log_clear();
    snap_shot_request* req = make_request(dev(17));
    EXPECT_EQ(start_session(req), -1);
    EXPECT_EQ(req->active_sessions, 16);
    EXPECT_TRUE(logged(ERR, E("Reached max simultaneous snapshots. Can not create new snapshots!"))) << log_dump();
    EXPECT_EQ(get_blkdev_replica(17), nullptr);

    // A stop makes room again, and the freed number is reused.
    ASSERT_EQ(stop_session(5), 0);
    snap_shot_request* again = make_request(dev(17));
    EXPECT_EQ(start_session(again), 0) << log_dump();
    // Numbers 1 to 4 and 6 to 16 are still taken, so 5 is the one free number within the limit.
    EXPECT_EQ(again->id, 5);
}

TEST_F(SessionTest, StopOfAnUnknownIdAnswersZero) {
    make_devices(1);
    int id = start_snapshot(dev(1));
    ASSERT_EQ(id, 1);

    kmodel::log_clear();
    auto* req = agent_alloc<snap_shot_request>();
    // Number 7 is within the range of snapshot device minors but has no device, so it gets as far
    // as the lookup, which fails with -6 (ENXIO). The stop still answers 0 and fills in the count.
    req->id = 7;
    EXPECT_EQ(ioctl(QEL_IOCTL_STOP_QL, req), 0);
    EXPECT_EQ(req->active_sessions, 1);
    // One look for a device that is not there, and no stop messages.
    EXPECT_EQ(count_logged(WARN, I("failed to get (121, 7) block device: -6")), 1) << log_dump();
    EXPECT_FALSE(kmodel::log_contains_substr("stopping qel session"));

    // Numbers no snapshot device can have are not looked up at all.
    for (int bad : {-3, 0x7fffffff, 256}) {
        kmodel::log_clear();
        // Set again in each round because the driver writes its answer back into the same record.
        req->id = bad;
        EXPECT_EQ(ioctl(QEL_IOCTL_STOP_QL, req), 0);
        EXPECT_EQ(kmodel::log_lines().size(), 0u) << log_dump();
    }
    EXPECT_EQ(session_count, 1);
}

// A process the agent started (so the ownership check lets it in) holds the snapshot device.
class HeldDeviceTest : public SessionTest {
protected:
    // Created on first use and then kept, so the open and the close come from the same process.
    // Its parent is the agent, which gets it past the ownership check, yet it is counted as an
    // ordinary user and can therefore hold up a stop.
    sim::Process& mounter() {
        if (!mounter_) {
            sim::ProcessOptions po;
            po.parent = agent().task();
            mounter_ = &machine().spawn("mounter", po);
        }
        return *mounter_;
    }
    int open_as(sim::Process& p, int id) {
        return p.call([id] { return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(121, id), 0); });
    }
    // The close has to run in the process that did the open, since a descriptor number means
    // something only in that process.
    void close_as(sim::Process& p, int fd) {
        p.call([fd] { return sim::sys_close(fd); });
    }
    sim::Process* mounter_ = nullptr;
};

// The driver's waits last what they promise in model time: the wait for a lent thread 30 s, a
// stop of a snapshot device that stays held five tries one second apart (4 s of waiting), and
// the unload's stop of such a device the same. Run at a slower clock than the other tests, so
// the real time the machine spends besides the sleeps stays well under the 1 s margin.
class WaitLengths : public HeldDeviceTest {
protected:
    WaitLengths() { fixture_options_.clock_speed = 10.0; }
};

TEST_F(WaitLengths, ThreadStopAndUnloadWaitsLastTheirModelTime) {
    make_devices(1);
    int id = start_snapshot(dev(1));
    ASSERT_EQ(id, 1);
    int fd = open_as(mounter(), id);
    ASSERT_GE(fd, 0) << log_dump();
    auto* req = agent_alloc<snap_shot_request>();
    req->id = id;
    struct Case {
        const char* name;
        std::function<long()> act;
        unsigned long want_ms;
    } cases[] = {
        {"thread wait, no thread lent", [&] { return ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req); }, 30000},
        {"stop of a held snapshot device", [&] { return stop_session(id); }, 4000},
        {"unload with a held snapshot device", [&] { return ioctl(QEL_IOCTL_UNLOAD, 0ul); }, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long t0 = jiffies;
        EXPECT_EQ(c.act(), -1) << log_dump();
        unsigned long took = jiffies - t0;
        EXPECT_GE(took, c.want_ms);
        EXPECT_LT(took, c.want_ms + 1000);
    }
    close_as(mounter(), fd);
}

TEST_F(HeldDeviceTest, StopIsRefusedWhileAnotherProgramHoldsTheDevice) {
    make_devices(1);
    int id = start_snapshot(dev(1));
    ASSERT_EQ(id, 1);
    int fd = open_as(mounter(), id);
    ASSERT_GE(fd, 0) << log_dump();

    kmodel::log_clear();
    EXPECT_EQ(stop_session(id), -1);
    // The refusal comes after five attempts, each logging the same state: one ordinary user and no
    // agent user. A sixth line would mean that the limit had changed.
    for (int n = 1; n <= 5; n++)
        EXPECT_TRUE(logged(INFO, I("Shutdown request " + std::to_string(n) +
                                   " on qel1 with 1 users and 0 vmo users.")))
            << n << log_dump();
    EXPECT_FALSE(kmodel::log_contains_substr("Shutdown request 6 "));
    EXPECT_EQ(count_logged(INFO, I("DEVICE USER: 1," + std::to_string(mounter().task()->pid) + ",mounter : 1")), 5)
        << log_dump();
    EXPECT_TRUE(logged(ERR, E("Can not stop mounted qel session qel1, please unmount and try again.")));
    EXPECT_EQ(session_count, 1);
    EXPECT_NE(find_session(id), nullptr);

    close_as(mounter(), fd);
    kmodel::log_clear();
    EXPECT_EQ(stop_session(id), 0) << log_dump();
    EXPECT_EQ(session_count, 0);
    // With the holder gone the stop succeeds without logging a single retry.
    EXPECT_FALSE(kmodel::log_contains_substr("Shutdown request"));
}

// The unload of a session no thread ever served: what the agent wrote to the snapshot device
// through its page cache can only be stored by a thread, so the flush of the device must find the
// session's queue closed (its writes fail at once) instead of waiting for them for ever.
TEST_F(HeldDeviceTest, UnloadOfASessionWithoutThreadFlushesItsDeviceWithoutWaiting) {
    make_devices(1);
    int id = start_snapshot(dev(1));
    ASSERT_EQ(id, 1);
    int fd = agent().call([id] { return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(121, id), O_RDWR); });
    ASSERT_GE(fd, 0) << log_dump();
    void* buf = agent_map(4096);
    std::memset(buf, 'j', 4096);
    ASSERT_EQ(agent().call([&] { return sim::sys_pwrite(fd, buf, 4096, 8192); }), 4096);

    std::atomic<long> rc{-1000};
    int ctl = ctl_fd();
    sim::Thread unloader = agent().run([&, ctl] { rc.store(sim::sys_ioctl(ctl, QEL_IOCTL_UNLOAD, 0ul)); });
    for (int i = 0; i < 20000 && rc.load() == -1000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(rc.load(), -1000) << "the unload waited for writes no thread will store\n" << log_dump();
    unloader.join();
    EXPECT_EQ(rc.load(), 0) << log_dump();
    EXPECT_TRUE(logged(INFO, I("qel session qel1 stopped."))) << log_dump();
    close_as(agent(), fd);
}

TEST_F(HeldDeviceTest, OpensByTheAgentDoNotKeepTheDevice) {
    make_devices(1);
    int id = start_snapshot(dev(1));
    ASSERT_EQ(id, 1);
    int fd = open_as(agent(), id);
    ASSERT_GE(fd, 0) << log_dump();
    // Opens by the agent are counted in users_vmo, apart from ordinary users, and this is why the
    // stop below goes through while the descriptor is still open.
    EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users_vmo), 1);

    kmodel::log_clear();
    EXPECT_EQ(stop_session(id), 0) << log_dump();
    EXPECT_FALSE(kmodel::log_contains_substr("Shutdown request"));
    EXPECT_EQ(session_count, 0);
    // Closed only now, after the session has gone, so the release of a descriptor that outlived
    // its session is exercised as well.
    close_as(agent(), fd);
}

// An unload refused because a snapshot device is held leaves the driver as it was: no session
// stopped, new sessions taken. Once the device is closed the unload stops everything.
TEST_F(HeldDeviceTest, AnUnloadRefusedOnAHeldDeviceStopsNothing) {
    make_devices(3);
    int a = start_snapshot(dev(1));
    int b = start_snapshot(dev(2));
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    int fd = open_as(mounter(), b);
    ASSERT_GE(fd, 0);

    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), -1);
    int cant = log_index(ERR, E("Can not stop mounted qel session qel2, please unmount and try again."));
    int all = log_index(ERR, E("could not stop all qel sessions!"));
    EXPECT_GE(cant, 0) << log_dump();
    EXPECT_GT(all, cant);
    EXPECT_FALSE(kmodel::log_contains_substr("stopping qel session")) << log_dump();
    EXPECT_FALSE(logged(INFO, I("qel driver has been shutdown.")));
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);
    EXPECT_EQ(listed(), 2);
    EXPECT_NE(find_session(a), nullptr);
    EXPECT_NE(find_session(b), nullptr);
    EXPECT_NE(sb_hash, nullptr);
    EXPECT_EQ(start_snapshot(dev(3)), 3) << log_dump();

    close_as(mounter(), fd);
    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    for (int id = 1; id <= 3; id++)
        EXPECT_TRUE(logged(INFO, I("qel session qel" + std::to_string(id) + " stopped."))) << id;
    EXPECT_TRUE(logged(INFO, I("qel driver has been shutdown.")));
    EXPECT_EQ(sb_hash, nullptr);
    EXPECT_EQ(extent_node_slab, nullptr);

    // Drained: no new session until the module is loaded again.
    kmodel::log_clear();
    snap_shot_request* req = make_request(dev(3));
    EXPECT_EQ(start_session(req), -1);
    EXPECT_TRUE(logged(ERR, E("Driver is currently not accepting new Qeltra sessions request.")));
}

TEST_F(SessionTest, UnloadCommandThenModuleRemovalStopsEverythingOnce) {
    make_devices(2);
    ASSERT_EQ(start_snapshot(dev(1)), 1);
    ASSERT_EQ(start_snapshot(dev(2), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING), 2);
    // A thread serves the first session; writes to the tracked device leave records queued.
    qeltest::LentThread& t = lend_io_thread(1);
    std::vector<char> data(16384, 'u');
    ASSERT_EQ(fs_[1]->write(8192, data.data(), data.size()), 0);
    ASSERT_GT(records_queued(), 0);

    kmodel::log_clear();
    ASSERT_EQ(ioctl(QEL_IOCTL_UNLOAD, 0ul), 0) << log_dump();
    ASSERT_TRUE(wait_returned(t));
    EXPECT_EQ(t.result.load(), 0);
    EXPECT_EQ(records_queued(), 0);
    // Writes after the unload reach the disk and are not recorded.
    ASSERT_EQ(fs_[1]->write(0, data.data(), data.size()), 0);
    EXPECT_EQ(records_queued(), 0);
    const char* order[] = {"stopping qel session qel1.", "qel session qel1 stopped.", "stopping qel session qel2.",
                           "qel session qel2 stopped.", "qel driver has been shutdown."};
    int prev = -1;
    for (const char* t : order) {
        int at = log_index(INFO, I(t));
        EXPECT_GT(at, prev) << t << log_dump();
        prev = at;
    }
    EXPECT_EQ(session_count, 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(sb_hash, nullptr);
    EXPECT_EQ(extent_node_slab, nullptr);
    // The hooks are gone: the disk has its own operations again.
    EXPECT_EQ(find_ssb(disk_->gendisk()), nullptr);

    kmodel::log_clear();
    close_control();
    unload_driver();
    EXPECT_EQ(count_logged(INFO, I("qel driver has been shutdown.")), 1) << log_dump();
    EXPECT_TRUE(logged(INFO, I("driver unloaded.")));
    EXPECT_FALSE(kmodel::log_contains_substr("stopping qel session"));
}

TEST_F(SessionTest, FailedCopyBackUndoesTheStartedSession) {
    make_devices(1);
    // Readable but not writable: the start runs, its answer cannot be delivered.
    auto* req = static_cast<snap_shot_request*>(agent().map(sizeof(snap_shot_request), false));
    snap_shot_request* tmpl = make_request(dev(1));
    std::memcpy(req, tmpl, sizeof(*req));
    EXPECT_EQ(start_session(req), -1);
    EXPECT_TRUE(logged(INFO, I("session started for device:" + devs(1) + " with session id: qel1"))) << log_dump();
    EXPECT_TRUE(logged(ERR, E("Could not copy snapshot request to user space.")));
    // The agent never received the session number and so could not stop the session itself; the
    // driver has to take it down before it answers -1.
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(listed(), 0);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    // The device is usable for a new snapshot.
    EXPECT_EQ(start_snapshot(dev(1)), 1);
}

TEST_F(SessionTest, InterruptedWaitForWorkLockDoesNothing) {
    make_devices(1);
    snap_shot_request* start = make_request(dev(1));
    auto* stop = agent_alloc<snap_shot_request>();
    stop->id = 1;
    ASSERT_EQ(start_session(start), 0);

    struct Case {
        unsigned int cmd;
        snap_shot_request* req;
    };
    snap_shot_request* second = make_request(dev(1), QEL_MODE_USER_SPACE_FILE);
    for (Case c : {Case{QEL_IOCTL_START_QL2, second}, Case{QEL_IOCTL_STOP_QL, stop}}) {
        SCOPED_TRACE(c.cmd);
        // The test holds the lock until after the join, so the command can't finish by getting it;
        // its return must come from the signal.
        down(&workLock);  // held by "another command"
        // 1000 is not a value these commands answer, so a result that was never stored would be
        // noticed.
        std::atomic<long> rc{1000};
        int fd = ctl_fd();
        sim::Thread th = agent().run([&] { rc = sim::sys_ioctl(fd, c.cmd, (unsigned long)c.req); }, "vmo-cmd");
        // The signal wakes the interruptible wait whenever it arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        th.signal(SIGKILL);
        th.join();
        up(&workLock);
        EXPECT_EQ(rc.load(), -1);
        // The count is filled in even though the command never got the lock, while the session
        // itself is neither stopped nor joined by a second one.
        EXPECT_EQ(c.req->active_sessions, 1);
        EXPECT_EQ(session_count, 1);
    }
    EXPECT_NE(find_session(1), nullptr);
}

// ---------------------------------------------------------------- I/O thread commands

TEST_F(SessionTest, ThreadWaitAndNoThreadShutdown) {
    make_devices(2);
    int a = start_snapshot(dev(1));
    int b = start_snapshot(dev(2));
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    auto* req = agent_alloc<snap_shot_request>();

    // Nobody has lent a thread yet: the wait runs out.
    kmodel::log_clear();
    req->id = a;
    EXPECT_EQ(ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req), -1);
    EXPECT_TRUE(logged(ERR, E("Backing thread for session 1 did not start after 30000 msecs!"))) << log_dump();

    // One arrival satisfies one wait.
    qeltest::LentThread& t = lend_io_thread(a);
    ASSERT_GE(t.file_fd.load(), 0);
    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req), 0) << log_dump();
    // The first wait used up the arrival, so a second wait times out although the thread is still
    // serving the session.
    EXPECT_EQ(ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req), -1);
    // Each wait has to give back the reference it took on the session, on success and on timeout
    // alike; one left over would show here as a count above 1.
    EXPECT_EQ(get_users(find_session(a)), 1u) << "only the lent thread's reference is left";

    // Unknown session: -1 without a message.
    kmodel::log_clear();
    req->id = 9;
    EXPECT_EQ(ioctl(QEL_IOCTL_THREAD_WAIT_TIMEOUT, req), -1);
    EXPECT_EQ(kmodel::log_lines().size(), 0u) << log_dump();
    // For the same unknown number this command answers 0 where the wait answers -1: with no such
    // session there is nothing to shut down.
    EXPECT_EQ(ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, req), 0);

    // A session with a thread is left alone.
    req->id = a;
    EXPECT_EQ(ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, req), 0);
    EXPECT_NE(find_session(a), nullptr);
    EXPECT_EQ(atomic_read(&find_session(a)->error), 0);

    // A session that never got one is invalidated and stopped.
    kmodel::log_clear();
    req->id = b;
    // The answer is -1 although the stop works, because it reports that the session had no thread.
    EXPECT_EQ(ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, req), -1);
    int no = log_index(ERR, E("qeltra session qel2 had no threads running, shutting down!"));
    int st = log_index(INFO, I("qel session qel2 stopped."));
    EXPECT_GE(no, 0) << log_dump();
    EXPECT_GT(st, no);
    EXPECT_EQ(find_session(b), nullptr);
    EXPECT_EQ(session_count, 1);

    // The lent thread returns once its session stops.
    EXPECT_EQ(stop_session(a), 0);
    ASSERT_TRUE(wait_returned(t));
    EXPECT_EQ(t.result.load(), 0);
}

// Marking the session invalid and stopping it are two steps, and the first is not taken back when
// the second fails. The session stays listed with its error set, and the agent can read the reason
// from it.
TEST_F(HeldDeviceTest, NoThreadShutdownInvalidatesEvenWhenTheStopIsRefused) {
    make_devices(1);
    int id = start_snapshot(dev(1));
    int fd = open_as(mounter(), id);
    ASSERT_GE(fd, 0);
    auto* req = agent_alloc<snap_shot_request>();
    req->id = id;
    EXPECT_EQ(ioctl(QEL_IOCTL_NO_THREAD_SHUTDOWN, req), -1);
    EXPECT_TRUE(logged(ERR, E("Can not stop mounted qel session qel1, please unmount and try again.")));
    struct cow_session* cs = find_session(id);
    ASSERT_NE(cs, nullptr);
    EXPECT_GT(atomic_read(&cs->error), 0);
    auto* gs = agent_alloc<get_string>();
    gs->id = id;
    EXPECT_EQ(ioctl(QEL_IOCTL_GET_SESSION_ERROR, gs), 0);
    EXPECT_STREQ(gs->string, "NO THREADS");
    close_as(mounter(), fd);
    // An invalid session can still be stopped in the normal way once nobody holds its device.
    EXPECT_EQ(stop_session(id), 0);
}

// ---------------------------------------------------------------- last close

TEST_F(SessionTest, LastCloseMarksTrackingAndDropsQueuedRecords) {
    make_devices(1);
    int id = start_snapshot(dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    ASSERT_EQ(id, 1);
    struct cow_session* cs = find_session(id);
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(cs->cts, nullptr);
    struct ct_session* cts = cs->cts;

    std::vector<char> data(8192, 'w');
    ASSERT_EQ(fs_[0]->write(0, data.data(), data.size()), 0);
    ASSERT_GT(records_queued(), 0) << log_dump();
    int queued = records_queued();
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);

    int second = open_control();
    ASSERT_GE(second, 0);
    close_control();  // the first handle: one is still open
    EXPECT_EQ(records_queued(), queued);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);

    close_control(second);  // the last one
    EXPECT_EQ(atomic_read(&users), 0);
    EXPECT_EQ(records_queued(), 0);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
}

// With nothing queued the last close still marks every tracking session: the agent that comes
// back cannot know what was written while no handle was open, queued or not. Two sessions, so
// the marking reaches each one and not only the first.
TEST_F(SessionTest, LastCloseMarksTrackingEvenWithNoRecordQueued) {
    make_devices(2);
    std::vector<struct ct_session*> tracked;
    for (int d = 1; d <= 2; d++) {
        int id = start_snapshot(dev(d), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
        ASSERT_GE(id, 1);
        struct cow_session* cs = find_session(id);
        ASSERT_NE(cs, nullptr);
        ASSERT_NE(cs->cts, nullptr);
        tracked.push_back(cs->cts);
    }
    ASSERT_EQ(records_queued(), 0) << "the starts left records queued";
    for (struct ct_session* cts : tracked) EXPECT_EQ(atomic_read(&cts->missed_write), 0);

    close_control();
    EXPECT_EQ(atomic_read(&users), 0);
    for (size_t i = 0; i < tracked.size(); i++)
        EXPECT_EQ(atomic_read(&tracked[i]->missed_write), 1) << "session " << i + 1;
}

TEST_F(SessionTest, ErrorCtsPutsStartedTrackingInError) {
    make_devices(1);
    int id = start_snapshot(dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
    struct cow_session* cs = find_session(id);
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(cs->cts, nullptr);
    EXPECT_EQ(atomic_read(&cs->cts->missed_write), 0);
    // Unlike the run without sessions near the top, there is a started tracking session here. The
    // answer is again 0, so the effect has to be read from the session's own mark, which goes from
    // 0 to a non-zero value.
    EXPECT_EQ(ioctl(QEL_IOCTL_ERROR_CTS, 0ul), 0);
    EXPECT_NE(atomic_read(&cs->cts->missed_write), 0);
}

}  // namespace
