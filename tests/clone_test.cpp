// Snapshot devices: the table, creation and removal of their disks, who may open them and the
// record of their openers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/clone.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "platform/block_model.h"
#include "tests/support/qel_fixture.h"

namespace {

using qeltest::QelFixture;
using qeltest::E;
using qeltest::ERR;
using qeltest::I;
using qeltest::INFO;
using qeltest::WARN;


// One started session (its device is qel1); further devices are made for its session directly.
class CloneTest : public QelFixture {
protected:
    void SetUp() override {
        QelFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so it has to be
        // checked here before the machine is used.
        if (HasFatalFailure())
            return;
        // Partition 1 carries the snapshot. Partition 2 stays free for the tests that start
        // another session later.
        disk_ = &make_mounted_disk(2);
        id_ = start_snapshot(disk_->partition_dev(1));
        ASSERT_EQ(id_, 1);
        // The session list lock covers the lookup. The pointer is used after the lock is released,
        // so it is good only until a test stops the session.
        down_write(&session_list_lock);
        cs_ = get_cow_session_by_id(id_);
        up_write(&session_list_lock);
        ASSERT_NE(cs_, nullptr);
    }
    // The extra devices point to the session but were made behind its back, so they are removed
    // before the base class tears down.
    void TearDown() override {
        for (int i : extra_)
            agent().call([i] { return blkdev_unclone(i); });
        extra_.clear();
        QelFixture::TearDown();
    }
    // A further snapshot device of the session, made by the agent's main task (its owner).
    int clone_more() {
        // Creation records the calling task as the owner, so it has to run in the agent. The
        // result is a device number above 0 or a negative error, and only a number is kept for
        // clean-up.
        int i = agent().call([this] { return blkdev_clone(cs_->dev, cs_); });
        if (i > 0)
            extra_.push_back(i);
        return i;
    }
    // Also forgets the number, because it may be given out again and TearDown would then remove it
    // twice.
    void unclone(int i) {
        agent().call([i] { return blkdev_unclone(i); });
        // After an erase the index steps back so that the element moved into the gap is looked at
        // too. At k = 0 the unsigned index wraps and the loop's increment brings it back to 0.
        for (size_t k = 0; k < extra_.size(); k++)
            if (extra_[k] == i)
                extra_.erase(extra_.begin() + (long)k--);
    }
    // The parent link is what makes the new process a descendant of the owner, and so allows it to
    // open the device.
    sim::Process& child_of_agent(const std::string& comm) {
        sim::ProcessOptions po;
        po.parent = agent().task();
        return machine().spawn(comm, po);
    }
    // Runs the open in the given process, since the driver decides by the calling task. Returns a
    // descriptor or a negative error, and close_fd() must be called with the same process.
    static int open_dev(sim::Process& p, int minor) {
        return p.call([minor] { return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(121, minor), 0); });
    }
    static void close_fd(sim::Process& p, int fd) {
        p.call([fd] { return sim::sys_close(fd); });
    }

    sim::MemoryDisk* disk_ = nullptr;
    int id_ = 0;
    // Borrowed from the driver's session list, not owned by the fixture.
    struct cow_session* cs_ = nullptr;
    std::vector<int> extra_;
};

TEST_F(CloneTest, FirstDeviceIsQel1WithTheSnapshotSettings) {
    // Slot 0 stays empty, so a device's table index, its minor number and the digit in its name
    // are the same.
    EXPECT_EQ(replicas[0], nullptr);
    struct blkdev_replica* r = get_blkdev_replica(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(atomic_read(&clone_count), 1);
    EXPECT_EQ(kmodel::blk_major_name(121), "clone");

    struct gendisk* d = r->disk;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->major, 121);
    EXPECT_EQ(d->first_minor, 1);
    EXPECT_EQ(d->minors, 1);
    EXPECT_STREQ(d->disk_name, "qel1");
    EXPECT_EQ(d->flags & GENHD_FL_NO_PART, GENHD_FL_NO_PART);
    EXPECT_EQ(d->fops, &clone_bd_op);
    EXPECT_EQ(d->private_data, r);
    EXPECT_EQ(d->queue->queuedata, r);
    EXPECT_EQ(get_capacity(d), bdev_nr_sectors(disk_->partition(1)));
    const struct queue_limits& l = d->queue->limits;
    // Eight sectors of 512 bytes are 4096 bytes. With one segment and boundary masks of 4095, a
    // request to the device covers at most one page of memory.
    EXPECT_EQ(l.max_hw_sectors, 8u);
    EXPECT_EQ(l.max_dev_sectors, 8u);
    EXPECT_EQ(l.max_sectors, 8u);
    EXPECT_EQ(l.max_segments, 1u);
    EXPECT_EQ(l.max_segment_size, 4096u);
    EXPECT_EQ(l.seg_boundary_mask, 4095ul);
    EXPECT_EQ(l.virt_boundary_mask, 4095ul);
    EXPECT_EQ(l.dma_alignment, 4095u);
    EXPECT_EQ(l.logical_block_size, 512u);
    EXPECT_EQ(l.features, 0u);
    EXPECT_NE(kmodel::blk_lookup_dev(MKDEV(121, 1)), nullptr);

    EXPECT_EQ(r->owner, agent().task()->pid);
    EXPECT_EQ(r->dev, (u32)disk_->partition_dev(1));
    EXPECT_EQ(r->cs, cs_);
    EXPECT_EQ(r->bdev, cs_->bdev);
    EXPECT_EQ(r->nr_sects, bdev_nr_sectors(disk_->partition(1)));
    EXPECT_EQ(clone_bd_op.submit_bio, &virt_request);
    // An arbitrary command with a null device is accepted with 0, so the handler must not look at
    // its arguments.
    EXPECT_EQ(clone_ioctl(nullptr, 0, 0x1234, 0), 0);
}

TEST_F(CloneTest, FreedNumbersAreReusedLowestFirst) {
    std::vector<int> got;
    for (int k = 0; k < 4; k++)
        got.push_back(clone_more());
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
    // Asking for the next number does not reserve it. The call only reports the lowest free slot,
    // which the following creation then takes.
    EXPECT_EQ(next_replica(), 6);
    unclone(3);
    EXPECT_EQ(get_blkdev_replica(3), nullptr);
    EXPECT_EQ(kmodel::blk_lookup_dev(MKDEV(121, 3)), nullptr);
    EXPECT_EQ(next_replica(), 3);
    EXPECT_EQ(clone_more(), 3);
    // One device from SetUp plus four, minus number 3, plus its replacement.
    EXPECT_EQ(atomic_read(&clone_count), 5);
}

TEST_F(CloneTest, TableHoldsAtMost255Devices) {
    // The table has 256 slots and slot 0 is not given out, which leaves numbers 1 to 255. A result
    // of 256 from next_replica() means that the table is full.
    for (int i = 2; i <= 255; i++)
        ASSERT_EQ(clone_more(), i);
    EXPECT_EQ(next_replica(), 256);
    kmodel::log_clear();
    long long before = outstanding_allocs();
    EXPECT_EQ(clone_more(), -EBUSY);
    EXPECT_TRUE(logged(ERR, E("max 256 writers supported"))) << log_dump();
    char dev[64];
    // The message names the device being snapshotted, not the replica that could not be made.
    std::snprintf(dev, sizeof(dev), "(%u,%u)", MAJOR(cs_->dev), MINOR(cs_->dev));
    EXPECT_TRUE(logged(ERR, E(std::string("could not create new replica for device ") + dev + ".")));
    EXPECT_EQ(outstanding_allocs(), before);
}

TEST_F(CloneTest, CreationFailuresLeaveNothing) {
    struct Case {
        const char* name;
        const char* site;
        int want;
        bool alloc_disk_msg;
    };
    // The cases follow the order of creation, so each later one has more to undo. The last flag
    // says whether the disk allocation message must appear, and it must be absent in the other
    // two.
    const Case cases[] = {
        {"replica", "clone_setup", -ENOMEM, false},
        {"disk", "__blk_alloc_disk", -ENOMEM, true},
        {"add disk", "device_add_disk", -ENOMEM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmodel::log_clear();
        long long before = outstanding_allocs();
        long long disks = kmodel::blk_live_disks();
        kmodel::FaultPlan p;
        p.fail_nth = 1;
        p.site = c.site;
        kmodel::fault_arm(p);
        EXPECT_EQ(clone_more(), c.want);
        kmodel::fault_disarm();
        EXPECT_EQ(logged(ERR, E("clone_setup: failed to alloc_disk")), c.alloc_disk_msg) << log_dump();
        EXPECT_TRUE(kmodel::log_contains_substr("could not create new replica for device ("));
        // Number 2 is what the failed creation would have received. The slot and the device count
        // must both be as before, or the next creation would skip a number or keep the major
        // registered too long.
        EXPECT_EQ(get_blkdev_replica(2), nullptr);
        EXPECT_EQ(atomic_read(&clone_count), 1);
        EXPECT_EQ(outstanding_allocs(), before);
        EXPECT_EQ(kmodel::blk_live_disks(), disks);
    }
}

TEST_F(CloneTest, LastDeviceReleasesTheMajorAndTheNextRegistersItAgain) {
    ASSERT_EQ(stop_session(id_), 0);
    // The block major is held as long as at least one device exists, so stopping the sole session
    // gives it back.
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_EQ(kmodel::blk_major_name(121), "");

    // Someone else takes the major meanwhile: the next creation cannot register it.
    ASSERT_EQ(__register_blkdev(121, "other", nullptr), 0);
    kmodel::log_clear();
    snap_shot_request* req = make_request(disk_->partition_dev(2));
    // Creating the first device again has to register the major, which now belongs to another
    // name, so the whole session start fails.
    EXPECT_EQ(start_session(req), -1);
    EXPECT_TRUE(logged(ERR, E("could not register clone device driver."))) << log_dump();
    // The name must be the one used to register, since the kernel releases a major only when both
    // match.
    unregister_blkdev(121, "other");

    req = make_request(disk_->partition_dev(2));
    ASSERT_EQ(start_session(req), 0) << log_dump();
    EXPECT_EQ(req->id, 1);
    EXPECT_EQ(kmodel::blk_major_name(121), "clone");
}

TEST_F(CloneTest, UncloneOfAnEmptyNumber) {
    // 7 is an empty slot inside the table, while -1 and 256 lie just outside it. The range check
    // has to come before the slot is read.
    for (int i : {7, -1, 256}) {
        kmodel::log_clear();
        EXPECT_EQ(blkdev_unclone(i), 0);
        EXPECT_TRUE(logged(ERR, E("[" + std::to_string(i) + "] not found in replicas"))) << log_dump();
    }
    EXPECT_EQ(atomic_read(&clone_count), 1);
    // A number without a device counts as already shut down, so callers get 0 and not an error.
    EXPECT_EQ(blkdev_shutdown(7), 0);
    EXPECT_EQ(blkdev_shutdown(-1), 0);
    EXPECT_EQ(blkdev_shutdown(300), 0);
    EXPECT_EQ(get_blkdev_replica(300), nullptr);
}

TEST_F(CloneTest, OnlyTheOwnerAndItsDescendantsMayOpen) {
    sim::Process& child = child_of_agent("mounter");
    sim::ProcessOptions grand;
    grand.parent = child.task();
    sim::Process& grandchild = machine().spawn("fsck", grand);
    sim::Process& stranger = machine().spawn("intruder");

    int fd = open_dev(child, 1);
    EXPECT_GE(fd, 0) << log_dump();
    int fd2 = open_dev(grandchild, 1);
    EXPECT_GE(fd2, 0) << log_dump();
    // These opens are counted in users. Opens by the agent itself go to users_vmo, which the
    // shutdown treats differently.
    EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 2);

    kmodel::log_clear();
    EXPECT_EQ(open_dev(stranger, 1), -EACCES);
    EXPECT_TRUE(logged(INFO, I("denying open on pid: " + std::to_string(stranger.task()->pid) + ", comm: intruder")))
        << log_dump();
    // A thread of the agent that is not its main task is no descendant of the owner.
    int rc = 0;
    sim::Thread th = agent().run([&] { rc = sim::sys_open_dev(sim::NodeKind::Block, MKDEV(121, 1), 0); }, "vmo-io");
    // rc is written by the other thread, so it is read only after the join.
    th.join();
    EXPECT_EQ(rc, -EACCES);
    EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 2);

    close_fd(child, fd);
    close_fd(grandchild, fd2);
    EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// Every open is still refused with -EACCES; only the log is thinned. The first 60 refusals give
// two lines and the next 43 give one more.
TEST_F(CloneTest, MultipathdRefusalsAreThinnedOut) {
    sim::Process& mp = machine().spawn("multipathd");
    for (int k = 0; k < 60; k++)
        ASSERT_EQ(open_dev(mp, 1), -EACCES);
    EXPECT_EQ(count_logged(INFO, I("denying open on pid: " + std::to_string(mp.task()->pid) + ", comm: multipathd")), 2)
        << log_dump();
    for (int k = 60; k < 103; k++)
        ASSERT_EQ(open_dev(mp, 1), -EACCES);
    EXPECT_EQ(count_logged(INFO, I("denying open on pid: " + std::to_string(mp.task()->pid) + ", comm: multipathd")), 3);
}

TEST_F(CloneTest, ShutdownWaitsForOtherProgramsButNotForTheAgent) {
    sim::Process& child = child_of_agent("mounter");
    int fd = open_dev(child, 1);
    ASSERT_GE(fd, 0);
    int afd = open_dev(agent(), 1);
    ASSERT_GE(afd, 0);

    kmodel::log_clear();
    // Both calls are refused because of the child's open. The second shows that requests are
    // numbered per device and that a refusal leaves the disk in place for another try.
    EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
    EXPECT_EQ(blkdev_shutdown(1), -EBUSY);
    EXPECT_TRUE(logged(INFO, I("Shutdown request 1 on qel1 with 1 users and 1 vmo users."))) << log_dump();
    EXPECT_TRUE(logged(INFO, I("Shutdown request 2 on qel1 with 1 users and 1 vmo users.")));
    // Every entry is printed, oldest first.
    std::string child_line = I("DEVICE USER: 1," + std::to_string(child.task()->pid) + ",mounter : 1");
    std::string agent_line = I("DEVICE USER: 1," + std::to_string(agent().task()->pid) + ",vmo-agent : 1");
    EXPECT_EQ(count_logged(INFO, child_line), 2) << log_dump();
    EXPECT_EQ(count_logged(INFO, agent_line), 2);
    auto lines = kmodel::log_lines();
    // Finds the first occurrence of each line, because both shutdown requests print the full list.
    int ci = -1, ai = -1;
    for (int i = 0; i < (int)lines.size(); i++) {
        if (lines[i].text == child_line && ci < 0) ci = i;
        if (lines[i].text == agent_line && ai < 0) ai = i;
    }
    EXPECT_LT(ci, ai);
    EXPECT_NE(get_blkdev_replica(1)->disk, nullptr);

    close_fd(child, fd);
    // With the child gone only the agent's open is left, and that does not hold up the removal of
    // the disk.
    EXPECT_EQ(blkdev_shutdown(1), 0);
    EXPECT_EQ(get_blkdev_replica(1)->disk, nullptr);
    EXPECT_EQ(kmodel::blk_lookup_dev(MKDEV(121, 1)), nullptr);
    // The agent closes its handle after the disk has been removed, so the close path must still
    // find the record and take its entry off the list.
    close_fd(agent(), afd);
    // The record stays until the session stops; the stop removes it.
    EXPECT_NE(get_blkdev_replica(1), nullptr);
    EXPECT_EQ(stop_session(id_), 0) << log_dump();
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(device_users_head, nullptr);
}

TEST_F(CloneTest, RepeatedOpensShareOneDeviceUserEntry) {
    sim::Process& child = child_of_agent("mounter");
    int a = open_dev(child, 1);
    int b = open_dev(child, 1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_NE(device_users_head, nullptr);
    // The second open by the same process raises the count of the existing entry. The total in
    // device_users_count still goes up by one per open.
    EXPECT_EQ(device_users_head->next, nullptr);
    EXPECT_EQ(device_users_head->count, 2u);
    EXPECT_STREQ(device_users_head->comm, "mounter");
    EXPECT_EQ(device_users_head->pid, child.task()->pid);
    EXPECT_EQ(atomic_read(&device_users_count), 2);

    close_fd(child, a);
    // The entry must outlive the first close, and it is unlinked when its own count reaches 0.
    ASSERT_NE(device_users_head, nullptr);
    EXPECT_EQ(device_users_head->count, 1u);
    close_fd(child, b);
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// An open whose device user entry cannot be allocated still succeeds, and its close leaves the
// counts as they were.
TEST_F(CloneTest, UnrecordedOpenStillSucceeds) {
    sim::Process& child = child_of_agent("mounter");
    kmodel::FaultPlan p;
    p.fail_nth = 1;
    // Only the bookkeeping allocation fails. The open itself is still counted in users, so a
    // shutdown would go on waiting for it.
    p.site = "inc_device_users";
    kmodel::fault_arm(p);
    int fd = open_dev(child, 1);
    kmodel::fault_disarm();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(logged(ERR, E("Could not create device_user for user: 1," + std::to_string(child.task()->pid) +
                              ",mounter")))
        << log_dump();
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 1);
    close_fd(child, fd);
    EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
    // The close finds no entry to take off. Decrementing the total regardless would leave it at
    // -1.
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// An agent task still holding a removed device when its record goes: nothing of it is left.
TEST_F(CloneTest, AgentHoldingTheDeviceAcrossTheStop) {
    int afd = open_dev(agent(), 1);
    ASSERT_GE(afd, 0);
    // The stop succeeds with the agent's handle still open, and it drops the user entry that the
    // later close would otherwise have removed.
    ASSERT_EQ(stop_session(id_), 0) << log_dump();
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    // A new device with the same number is not confused with the old handle.
    int id = start_snapshot(disk_->partition_dev(2));
    ASSERT_EQ(id, 1);
    kmodel::log_clear();
    // The old handle refers to the removed disk although its number is in use again. Matching by
    // number alone would take users_vmo of the new device to -1.
    close_fd(agent(), afd);
    EXPECT_TRUE(logged(INFO, I("Close without clone!"))) << log_dump();
    EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_vmo), 0);
}

// Opens and closes that do not name the live disk of a device.
TEST_F(CloneTest, OpenAndCloseOfDisksThatAreNotTheDevice) {
    struct blkdev_replica* r = get_blkdev_replica(1);
    ASSERT_NE(r, nullptr);
    // This disk is not added to the system. Just the major and first minor are filled in, which is
    // enough to reach the lookup and then the comparison with the device's real disk.
    struct gendisk fake{};
    fake.major = 121;

    struct Case {
        const char* name;
        int minor;
        struct gendisk* disk;
        int want;
        int level;
        std::string msg;
    };
    const Case cases[] = {
        {"no device", 9, &fake, -ENODEV, INFO, I("Open without clone!")},
        {"minor 0", 0, &fake, -ENODEV, INFO, I("Open without clone!")},
        {"another disk", 1, &fake, -ERESTARTSYS, INFO, I("Open where disk do not match!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmodel::log_clear();
        fake.first_minor = c.minor;
        // Calls the driver's open directly, since an open through a device number could not hand
        // it a disk of the test's choosing. It runs in the agent so that the task is not the
        // reason for a refusal.
        EXPECT_EQ(agent().call([&] { return clone_open_blkdev(c.disk, 0); }), c.want);
        EXPECT_TRUE(logged(c.level, c.msg)) << log_dump();
    }
    // Minor 1 belongs to a live device, but under major 8 the disk is not one of the driver's, so
    // the minor must not be used for the lookup.
    fake.major = 8;
    fake.first_minor = 1;
    EXPECT_EQ(agent().call([&] { return clone_open_blkdev(&fake, 0); }), -ENODEV);

    // The device's disk whose private data is not its replica.
    kmodel::log_clear();
    struct gendisk* d = r->disk;
    void* saved = d->private_data;
    // The pointer is put back right after the call, because later requests and the teardown work
    // on this same disk.
    d->private_data = nullptr;
    EXPECT_EQ(agent().call([&] { return clone_open_blkdev(d, 0); }), -EPERM);
    d->private_data = saved;
    EXPECT_TRUE(logged(ERR, E("Open where clone does not match!"))) << log_dump();
    // A refused open must not leave a count behind, or a shutdown would wait for a close that does
    // not come.
    EXPECT_EQ(atomic_read(&r->users) + atomic_read(&r->users_vmo), 0);

    kmodel::log_clear();
    clone_close_blkdev_void(nullptr);
    EXPECT_TRUE(logged(ERR, E("close without disk!")));
    fake.major = 121;
    fake.first_minor = 9;
    clone_close_blkdev_void(&fake);
    EXPECT_TRUE(logged(INFO, I("Close without clone!")));
    fake.first_minor = 1;
    clone_close_blkdev_void(&fake);
    // One line is for minor 9, which has no device, and one for minor 1, whose device has another
    // disk. Neither close may lower the counters of the real device.
    EXPECT_EQ(count_logged(INFO, I("Close without clone!")), 2);
    EXPECT_EQ(atomic_read(&r->users), 0);
    EXPECT_EQ(atomic_read(&r->users_vmo), 0);
}

}  // namespace
