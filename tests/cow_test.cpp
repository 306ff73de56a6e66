// Module lifecycle, the control device, the dispatcher and the session control and binding
// commands.
#include <gtest/gtest.h>

#include <cstring>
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

constexpr int ERR = 3;
constexpr int WARN = 4;
constexpr int INFO = 6;

std::string E(const std::string& t) { return "qel: ERROR: " + t; }
std::string I(const std::string& t) { return "qel: INFO: " + t; }

// Position of the first exact log line, or -1.
int log_index(int level, const std::string& text) {
    auto lines = kmodel::log_lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].level == level && lines[i].text == text)
            return (int)i;
    return -1;
}

// ---------------------------------------------------------------- load and unload

class LoadTest : public QelFixture {
protected:
    LoadTest() { fixture_options_.load = false; }
};

TEST_F(LoadTest, LoadsAnnouncesVersionAndUnloadsCleanly) {
    ASSERT_EQ(load_driver(), 0) << log_dump();
    EXPECT_TRUE(logged(INFO, I("qel driver loaded: 4.6.680 446, NR_CPUS: 8192"))) << log_dump();
    EXPECT_EQ(kmodel::chrdev_lookup(120, 0), &cow_file_opts);
    EXPECT_EQ(kmodel::chrdev_lookup(120, 255), &cow_file_opts);
    EXPECT_NE(record_cache, nullptr);
    EXPECT_NE(sb_hash, nullptr);
    EXPECT_NE(extent_node_slab, nullptr);
    EXPECT_EQ(atomic_read(&shutdown_requested), 0);

    unload_driver();
    int shut = log_index(INFO, I("qel driver has been shutdown."));
    int gone = log_index(INFO, I("driver unloaded."));
    EXPECT_GE(shut, 0) << log_dump();
    EXPECT_GT(gone, shut) << log_dump();
    EXPECT_EQ(kmodel::chrdev_lookup(120, 0), nullptr);
    EXPECT_EQ(record_cache, nullptr);
    EXPECT_EQ(sb_hash, nullptr);
    EXPECT_EQ(extent_node_slab, nullptr);
}

struct LoadFault {
    const char* name;
    kmodel::FaultPlan plan;
    std::vector<std::string> errors;  // in this order
    bool failure_exit;                // "failed to initialize qel driver" printed
};

kmodel::FaultPlan cache_fault(const char* cache) {
    kmodel::FaultPlan p;
    p.fail_nth = 1;
    p.cache = cache;
    return p;
}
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
    char* buf = agent_alloc<char>(64);
    std::memset(buf, 'x', 64);
    int fd = ctl_fd();
    EXPECT_EQ(agent().call([&] { return sim::sys_read(fd, buf, 64); }), 0);
    EXPECT_EQ(agent().call([&] { return sim::sys_write(fd, buf, 64); }), 0);
    EXPECT_EQ(agent().call([&] { return sim::sys_poll(fd); }), 0);
    EXPECT_EQ(agent().call([&] { return sim::sys_mmap(fd, (unsigned long)buf, 4096); }), 0);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(buf[i], 'x');
    EXPECT_EQ(atomic_read(&users), 1);
}

TEST_F(CowTest, OpenCountsHandles) {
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
        std::memset(rec, 0x5a, sizeof(*rec));
        EXPECT_EQ(ioctl(cmd, rec), -1);
        EXPECT_EQ(count_logged(ERR, E("ioctl command not found.")), 1) << log_dump();
        auto* bytes = reinterpret_cast<unsigned char*>(rec);
        for (size_t i = 0; i < sizeof(*rec); i++)
            ASSERT_EQ(bytes[i], 0x5a) << "record changed at " << i;
    }
    EXPECT_EQ(session_count, 0);
}

// Every command is refused to a caller without CAP_SYS_ADMIN, before its record is touched.
TEST_F(CowTest, UnprivilegedCallerIsRefusedEveryCommand) {
    sim::ProcessOptions po;
    po.privileged = false;
    sim::Process& p = machine().spawn("vmo-agent", po);
    int fd = p.call([] { return sim::sys_open_dev(sim::NodeKind::Char, MKDEV(120, 0), 2); });
    ASSERT_GE(fd, 0);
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

TEST_F(CowTest, SetCowFileAlwaysAnswersOne) {
    auto* scf = agent_alloc<set_cow_file>();
    scf->id = 1;
    scf->fd = 3;
    std::strcpy(scf->backing_file, "/tmp/whatever");
    kmodel::log_clear();
    EXPECT_EQ(ioctl(QEL_IOCTL_SET_COW_FILE, scf), 1);
    EXPECT_EQ(kmodel::log_lines().size(), 0u) << log_dump();

    EXPECT_EQ(ioctl(QEL_IOCTL_SET_COW_FILE, 8ul), 1);
    EXPECT_TRUE(logged(ERR, E("Could not copy set file requset from user space.")));

    kmodel::fault_arm(site_fault("handle_SetCowFile"));
    EXPECT_EQ(ioctl(QEL_IOCTL_SET_COW_FILE, scf), 1);
    kmodel::fault_disarm();
    EXPECT_TRUE(logged(ERR, E("Could not allocate set file request.")));
}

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
    EXPECT_EQ(ioctl(QEL_IOCTL_ERROR_CTS, 0ul), 0);
}

// ---------------------------------------------------------------- kernel function binding

// A function whose symbol name only contains the expected name.
void my_blk_mq_submit_bio_wrapper(struct bio* bio) { blk_mq_submit_bio(bio); }
int my_get_task_ioprio_is_not_it(struct task_struct*) { return 0; }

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
        register_symbol((const void*)&my_blk_mq_submit_bio_wrapper, 1, "my_blk_mq_submit_bio_wrapper");
        register_symbol((const void*)&my_get_task_ioprio_is_not_it, 1, "my_get_task_ioprio_is_not_it");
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

std::string fmt2(const char* f, const std::string& a, const char* b) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), f, a.c_str(), b);
    return buf;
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
    EXPECT_EQ(t.bound(), nullptr);

    // Put the real entry back for the rest of the run.
    ASSERT_EQ(bind(b.cmd, (u64)(unsigned long)&blk_mq_submit_bio), 0);
}

}  // namespace
