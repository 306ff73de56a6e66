// The backup agent's library against the real driver: every operation's success path, and its
// failures coming back as values that carry the command's result and the driver's own log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "platform/model.h"
#include "sim/stamp.h"
#include "tests/support/qel_fixture.h"

namespace {

using namespace std::chrono_literals;

class AgentLib : public qeltest::QelFixture {
protected:
    // A slower clock than the other suites: the agent waits for its lent thread with command 40
    // right after lending it, and 30000 ms of model time must stay long in real time.
    AgentLib() {
        fixture_options_.open_control = false;
        fixture_options_.clock_speed = 100.0;
    }

    // A disk with two partitions of 8 MiB, filesystems of block_size on both, stamped version 1.
    sim::MemoryDisk& tracked_disk(unsigned long block_size = 4096)
    {
        sim::MemoryDisk& d = make_mounted_disk(2, 16384, block_size, "sdq");
        std::vector<u8> v(16384 * 512);
        sim::stamp_sectors(v.data(), 0, 16384, 1);
        d.write_raw(2048, v.data(), v.size());
        return d;
    }
    // A stamped write through the filesystem on partition `part`, as a task of another process.
    void fs_write(int part, u64 sector, u64 count, u64 seq)
    {
        std::vector<u8> v(count * 512);
        sim::stamp_sectors(v.data(), sector, count, seq);
        sim::Process& w = writer();
        int rc = w.call([&] { return mounted_fs()[part - 1]->write(sector * 512, v.data(), v.size()); });
        ASSERT_EQ(rc, 0);
    }
    sim::Process& writer()
    {
        if (!writer_)
            writer_ = &machine().spawn("writer");
        return *writer_;
    }
    sim::Process* writer_ = nullptr;
};

TEST_F(AgentLib, OpenVersionAndBindingThroughTheControlDevice)
{
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open()) << log_dump();
    auto v = ag.version();
    ASSERT_TRUE(v);
    EXPECT_EQ(v.value.major, 4);
    EXPECT_EQ(v.value.minor, 6);
    EXPECT_EQ(v.value.maint, 680);
    EXPECT_EQ(v.value.build, 446);
    EXPECT_TRUE(ag.bind_kernel_functions()) << log_dump();
    auto l = ag.list_sessions();
    ASSERT_TRUE(l);
    EXPECT_TRUE(l.value.empty());
    EXPECT_TRUE(ag.close());
}

TEST_F(AgentLib, OpenFailsWithTheSystemCallsResultWhenTheModuleIsGone)
{
    unload_driver();
    agent::Agent ag(agent());
    auto st = ag.open();
    ASSERT_FALSE(st);
    EXPECT_LT(st.error.result, 0);
    EXPECT_EQ(st.error.op, "open control device");
}

// A failed start carries the command's result and the driver's own reason, not an older line.
TEST_F(AgentLib, StartOfAnUnmountedDeviceCarriesTheDriversLine)
{
    sim::MemoryDisk& d = make_disk("sdb", 32ull << 20);
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open());
    // An unrelated error line first: the start must not report it.
    auto clone = ag.start_snapshot(MKDEV(121, 1), temp_backing(), false);
    ASSERT_FALSE(clone);
    EXPECT_EQ(clone.error.log, "Can not take snapshot of Qeltra Device!");
    auto s = ag.start_snapshot(d.dev(), temp_backing(), false);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error.result, 0);
    char want[96];
    snprintf(want, sizeof want, "please check that the device (%u,%u) is mounted!", MAJOR(d.dev()), MINOR(d.dev()));
    EXPECT_EQ(s.error.log, want) << log_dump();
    EXPECT_NE(s.error.str().find(want), std::string::npos) << s.error.str();
    EXPECT_NE(s.error.str().find("start snapshot of"), std::string::npos);
    // A command that fails without a line of its own carries none.
    auto q = ag.device_path(77);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error.result, -1);
    EXPECT_EQ(q.error.log, "");
}

TEST_F(AgentLib, ADuplicateBackingFileIsRefusedAndSaysSo)
{
    sim::MemoryDisk& d = tracked_disk();
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open());
    std::string backing = temp_backing("dup");
    auto first = ag.start_snapshot(d.partition_dev(1), backing, false);
    ASSERT_TRUE(first) << first.error.str();
    auto second = ag.start_snapshot(d.partition_dev(2), first.value.backing_file, false);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error.result, 0);
    EXPECT_EQ(second.error.log.rfind("backing file already in use (", 0), 0u) << second.error.log;
    EXPECT_NE(second.error.log.find("is already in use by another active session."), std::string::npos)
        << second.error.log;
    auto l = ag.list_sessions();
    ASSERT_TRUE(l);
    ASSERT_EQ(l.value.size(), 1u);
    EXPECT_EQ(l.value[0].id, first.value.id);
    ASSERT_TRUE(ag.no_thread_shutdown(first.value.id).ok == false);  // had no thread: shut down
    EXPECT_TRUE(ag.list_sessions().value.empty());
}

// One whole session: start, lend a thread, queries, snapshot reads and writes, stop.
TEST_F(AgentLib, SessionLifeAndQueries)
{
    sim::MemoryDisk& d = tracked_disk();
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open());
    ASSERT_TRUE(ag.bind_kernel_functions());
    std::string backing = temp_backing("life");
    auto s = ag.start_snapshot(d.partition_dev(1), backing, true, "/dev/sdq1");
    ASSERT_TRUE(s) << s.error.str();
    const int id = s.value.id;
    EXPECT_GE(id, 1);
    EXPECT_EQ(s.value.backing_file, backing + ".cow_qel" + std::to_string(id));
    auto io = ag.lend_io_thread(id, s.value.backing_file, 1u << 20);
    ASSERT_TRUE(io) << io.error.str();
    ASSERT_TRUE(ag.wait_for_thread(id)) << log_dump();

    auto l = ag.list_sessions();
    ASSERT_TRUE(l);
    ASSERT_EQ(l.value.size(), 1u);
    EXPECT_EQ(l.value[0].id, id);
    EXPECT_EQ(l.value[0].block_size, 4096u);
    auto dp = ag.device_path(id);
    ASSERT_TRUE(dp);
    EXPECT_EQ(dp.value, "/dev/sdq1");
    auto bf = ag.backing_file(id);
    ASSERT_TRUE(bf);
    EXPECT_EQ(bf.value, s.value.backing_file);
    auto err = ag.session_error(id);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.value.empty() || err.value == "NO ERROR") << err.value;
    EXPECT_FALSE(ag.backing_file(id + 5));
    EXPECT_FALSE(ag.device_path(id + 5));

    // The live device changes; the snapshot keeps the freeze-time data and takes writes of its own.
    fs_write(1, 16, 8, 2);
    auto fd = ag.open_snapshot(id);
    ASSERT_TRUE(fd) << fd.error.str();
    u8* buf = static_cast<u8*>(ag.map(8192));
    ASSERT_TRUE(ag.read_snapshot(fd.value, 16 * 512, buf, 4096));
    for (int i = 0; i < 8; i++) {
        sim::StampCheck c = sim::check_sector(buf + i * 512, 16 + i);
        EXPECT_EQ(c.state, sim::StampState::Valid);
        EXPECT_EQ(c.seq, 1u) << "sector " << 16 + i;
    }
    sim::stamp_sectors(buf, 40, 1, 9);
    ASSERT_TRUE(ag.write_snapshot(fd.value, 40 * 512, buf, 512));
    memset(buf, 0, 4096);
    ASSERT_TRUE(ag.read_snapshot(fd.value, 40 * 512, buf, 1024));
    EXPECT_EQ(sim::check_sector(buf, 40).seq, 9u);
    EXPECT_EQ(sim::check_sector(buf + 512, 41).seq, 1u);
    auto past = ag.read_snapshot(fd.value, 16384ull * 512, buf, 4096);
    EXPECT_FALSE(past) << "a read past the end of the snapshot succeeded";
    EXPECT_TRUE(ag.close_fd(fd.value));
    std::vector<u8> live(512);
    d.read_raw(2048 + 40, live.data(), 512);
    EXPECT_EQ(sim::check_sector(live.data(), 40).seq, 1u) << "a snapshot write reached the live device";

    std::string stored;
    ASSERT_TRUE(ag.stop(id, &stored)) << log_dump();
    EXPECT_EQ(stored, s.value.backing_file);
    ASSERT_TRUE(io.value->wait(20000));
    EXPECT_EQ(io.value->result(), 0);
    EXPECT_GT(io.value->bytes_written(), 0);
    EXPECT_TRUE(ag.list_sessions().value.empty());
    EXPECT_FALSE(ag.open_snapshot(id));
    EXPECT_TRUE(ag.unload());
}

// An agent that lends a thread per backup does not grow: the staging buffer and the thread's
// record are given back when the command returns.
TEST_F(AgentLib, LentThreadsGiveTheirBuffersBack)
{
    sim::MemoryDisk& d = tracked_disk();
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open());
    ASSERT_TRUE(ag.bind_kernel_functions());
    const size_t before = agent().mapped_bytes();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto s = ag.start_snapshot(d.partition_dev(1), temp_backing("round"), true, "/dev/sdq1");
        ASSERT_TRUE(s) << s.error.str();
        auto io = ag.lend_io_thread(s.value.id, s.value.backing_file, 1u << 20);
        ASSERT_TRUE(io) << io.error.str();
        ASSERT_TRUE(ag.wait_for_thread(s.value.id)) << log_dump();
        EXPECT_GE(agent().mapped_bytes(), before + (1u << 20)) << "the buffer is mapped while lent";
        ASSERT_TRUE(ag.stop(s.value.id)) << log_dump();
        ASSERT_TRUE(io.value->wait(20000));
        EXPECT_EQ(agent().mapped_bytes(), before);
    }
    EXPECT_TRUE(ag.unload());
}

TEST_F(AgentLib, LendingFailsWhenTheBackingFileCannotBeOpened)
{
    sim::MemoryDisk& d = tracked_disk();
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open());
    auto s = ag.start_snapshot(d.partition_dev(1), temp_backing(), false);
    ASSERT_TRUE(s);
    auto io = ag.lend_io_thread(s.value.id, "/nonexistent-dir/qel/backing");
    ASSERT_FALSE(io);
    EXPECT_LT(io.error.result, 0);
    EXPECT_NE(io.error.op.find("/nonexistent-dir/qel/backing"), std::string::npos);
    // With no thread the wait times out (30 s of model time) and says so.
    auto w = ag.wait_for_thread(s.value.id);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error.log, "Backing thread for session " + std::to_string(s.value.id) + " did not start after 30000 msecs!");
    auto n = ag.no_thread_shutdown(s.value.id);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error.result, -1);
    EXPECT_EQ(n.error.log, "qeltra session qel" + std::to_string(s.value.id) + " had no threads running, shutting down!");
    EXPECT_TRUE(ag.list_sessions().value.empty());
    EXPECT_TRUE(ag.no_thread_shutdown(s.value.id)) << "nothing left to shut down is not a failure";
}

// Change records, version 1 and version 2, the blocking drain and its unblock, and tracking put
// in error.
TEST_F(AgentLib, DrainsUnblockAndTrackingErrors)
{
    sim::MemoryDisk& d = tracked_disk();
    agent::Agent ag(agent());
    ASSERT_TRUE(ag.open());
    auto s = ag.start_snapshot(d.partition_dev(1), temp_backing(), true);
    ASSERT_TRUE(s) << s.error.str();
    auto io = ag.lend_io_thread(s.value.id, s.value.backing_file);
    ASSERT_TRUE(io);
    ASSERT_TRUE(ag.unblock());
    auto flush = ag.drain_changes(4096);  // whatever the start itself left
    ASSERT_TRUE(flush);

    fs_write(1, 8, 8, 2);
    fs_write(1, 100, 3, 3);
    auto v2 = ag.drain_changes(2);
    ASSERT_TRUE(v2) << v2.error.str();
    ASSERT_EQ(v2.value.records.size(), 2u);
    EXPECT_TRUE(v2.value.tracking);
    const dev_t dev = d.partition_dev(1);
    EXPECT_EQ(v2.value.records[0].major, MAJOR(dev));
    EXPECT_EQ(v2.value.records[0].minor, MINOR(dev));
    EXPECT_EQ(v2.value.records[0].start_sector, 8u);
    EXPECT_EQ(v2.value.records[0].num_sectors, 8u);
    EXPECT_EQ(v2.value.records[1].start_sector, 100u);
    EXPECT_EQ(v2.value.records[1].num_sectors, 3u);

    fs_write(1, 200, 1, 4);
    auto v1 = ag.drain_changes(1, true);
    ASSERT_TRUE(v1) << v1.error.str();
    ASSERT_EQ(v1.value.records.size(), 1u);
    EXPECT_EQ(v1.value.records[0].major, MAJOR(dev));
    EXPECT_EQ(v1.value.records[0].minor, MINOR(dev));
    EXPECT_EQ(v1.value.records[0].start_sector, 200u);
    EXPECT_EQ(v1.value.records[0].num_sectors, 1u);

    // A drain asking for more than is queued waits until unblocked, then takes what is there.
    fs_write(1, 300, 2, 5);
    std::atomic<bool> done{false};
    agent::Result<agent::Drain> waited;
    sim::Thread t = agent().run([&] {
        agent::Agent other(agent());
        if (other.open()) {
            waited = other.drain_changes(10);
            other.close();
        }
        done.store(true);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done.load()) << "the drain did not wait for more records";
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done.load() && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(ag.unblock());
        std::this_thread::sleep_for(5ms);
    }
    t.join();
    ASSERT_TRUE(waited) << waited.error.str();
    ASSERT_EQ(waited.value.records.size(), 1u);
    EXPECT_EQ(waited.value.records[0].start_sector, 300u);

    ASSERT_TRUE(ag.error_all_tracking());
    fs_write(1, 400, 1, 6);
    ASSERT_TRUE(ag.unblock());
    auto after = ag.drain_changes(16);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after.value.tracking) << "tracking in error still reports a complete list";

    ASSERT_TRUE(ag.unload()) << log_dump();
    ASSERT_TRUE(io.value->wait(20000));
    EXPECT_TRUE(ag.list_sessions().value.empty());
}

}  // namespace
