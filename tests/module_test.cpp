// Module references: opening the control device or a snapshot device takes a reference on the
// module (their operations name it as owner), the last close drops it, and removal is refused
// with -EBUSY while any is held, changing nothing. Without the rule, removal ran exit under an
// open control device: the unload stopped at a held snapshot device, exit went on, and the
// session stayed hooked, recording and unreachable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/sb.h"
#include "driver/session.h"
#include "platform/model.h"
#include "sim/hostio.h"
#include "tests/support/qel_fixture.h"

namespace {

using qeltest::I;
using qeltest::INFO;

class ModuleRefs : public qeltest::QelFixture {};

struct HeldCase {
    const char* name;
    bool control;   // the agent keeps the control device open
    bool snapshot;  // the agent keeps the snapshot device open
};

TEST_F(ModuleRefs, RemovalIsRefusedWhileAnyDeviceOfTheModuleIsOpen)
{
    const HeldCase cases[] = {
        {"control device", true, false},
        {"snapshot device", false, true},
        {"both", true, true},
    };
    sim::MemoryDisk& disk = make_mounted_disk(1, 8192);
    struct gendisk* gd = disk.gendisk();
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!driver_loaded()) {
            ASSERT_EQ(load_driver(), 0) << log_dump();
        }
        if (ctl_fd() < 0) {
            ASSERT_GE(open_control(), 0);
        }
        const int id = start_snapshot(disk.partition_dev(1), QEL_MODE_USER_SPACE_FILE | QEL_MODE_TRACKING);
        ASSERT_EQ(id, 1);
        int snap_fd = -1;
        if (c.snapshot) {
            snap_fd = agent().call([&] {
                return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(QEL_CLONE_MAJOR, (unsigned)id), sim::OPEN_RDONLY);
            });
            ASSERT_GE(snap_fd, 0) << log_dump();
        }
        if (!c.control)
            close_control();

        kmodel::log_clear();
        EXPECT_EQ(unload_driver(), -EBUSY);
        // Nothing ran: the session is listed, its device and hook are in place.
        EXPECT_TRUE(driver_loaded());
        EXPECT_FALSE(kmodel::log_contains_substr("driver unloaded"));
        EXPECT_FALSE(kmodel::log_contains_substr("stopping qel session"));
        EXPECT_NE(get_blkdev_replica(id), nullptr);
        EXPECT_EQ(session_count, 1);
        EXPECT_NE(find_ssb(gd), nullptr);
        if (c.control) {
            // The agent still reaches its session.
            EXPECT_EQ(stored_backing_file(id).empty(), false);
        }

        if (snap_fd >= 0) {
            EXPECT_EQ(agent().call([&] { return sim::sys_close(snap_fd); }), 0);
        }
        if (c.control)
            close_control();
        EXPECT_EQ(unload_driver(), 0);
        EXPECT_FALSE(driver_loaded());
        EXPECT_TRUE(logged(INFO, I("qel session qel1 stopped."))) << log_dump();
        EXPECT_TRUE(logged(INFO, I("driver unloaded.")));
        // Everything of the module is gone: the disk has its own operations back.
        EXPECT_EQ(get_blkdev_replica(id), nullptr);
        EXPECT_EQ(find_ssb(gd), nullptr);
        EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    }
}

// Module reference bookkeeping is checked by the model itself.
TEST(ModuleRefModel, ADropWithoutAReferenceAndAReferenceLeftAtTeardownAreViolations)
{
    kmodel::reset_for_test();
    std::vector<kmodel::Violation> seen;
    kmodel::set_violation_handler([&](const kmodel::Violation& v) { seen.push_back(v); });
    {
        sim::Machine m;
        ASSERT_EQ(m.load_module(qel_init, qel_exit), 0);
        module_put(THIS_MODULE);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, "bad-module-put");
        EXPECT_EQ(module_refcount(THIS_MODULE), 0);

        ASSERT_TRUE(try_module_get(THIS_MODULE));  // never dropped
        EXPECT_EQ(m.unload_module(), -EBUSY);
        EXPECT_TRUE(m.module_loaded());
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, "module-busy");
    // The leaked reference still counts; once it is dropped removal may begin, and from then on
    // no new reference is given.
    EXPECT_EQ(module_refcount(THIS_MODULE), 1);
    EXPECT_EQ(kmodel::module_begin_removal(THIS_MODULE), -EBUSY);
    module_put(THIS_MODULE);
    EXPECT_EQ(kmodel::module_begin_removal(THIS_MODULE), 0);
    EXPECT_FALSE(try_module_get(THIS_MODULE));
    EXPECT_EQ(module_refcount(THIS_MODULE), 0);
    kmodel::module_set_live(THIS_MODULE);
    kmodel::set_violation_handler({});
    kmodel::reset_for_test();
}

}  // namespace
