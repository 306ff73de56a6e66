// A filesystem change of many blocks (a file operation) entered once with start_write: a freeze
// that begins in the middle waits for the whole operation, its later writes go on while the freeze
// waits (they must not wait for the thaw, or operation and freeze wait for each other), and a new
// operation waits for the thaw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "sim/disk.h"
#include "sim/fs.h"
#include "sim/machine.h"
#include "sim/process.h"

using namespace sim;

namespace {

TEST(FsOperation, FreezeWaitsForTheWholeOperationAndHoldsTheNext)
{
    kmodel::reset_for_test();
    {
        Machine machine;
        DiskOptions o;
        MemoryDisk& d = machine.add_memory_disk(o);
        FileSystem* fs = machine.mount(d.bdev(), 4096);
        ASSERT_NE(fs, nullptr);
        Process& p = machine.spawn("writer");
        std::vector<char> a(4096, 'a'), b(4096, 'b');
        std::atomic<int> step{0};
        std::atomic<bool> frozen{false}, second_done{false};
        Thread op = p.run([&] {
            fs->start_write();
            EXPECT_EQ(fs->write_entered(0, a.data(), a.size()), 0);
            step.store(1);
            while (step.load() != 2) std::this_thread::yield();  // the freeze has begun
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(fs->write_entered(4096, b.data(), b.size()), 0) << "a write of the entered operation";
            step.store(3);
            fs->end_write();
        });
        while (step.load() != 1) std::this_thread::yield();
        Thread fr = machine.init_process().run([&] {
            EXPECT_EQ(bdev_freeze(d.bdev()), 0);
            frozen.store(true);
        });
        while (!fs->frozen()) std::this_thread::yield();
        step.store(2);
        op.join();
        fr.join();
        EXPECT_TRUE(frozen.load());
        EXPECT_EQ(step.load(), 3) << "the freeze returned before the operation ended";
        std::vector<char> back(8192);
        d.read_raw(0, back.data(), back.size());
        EXPECT_EQ(back[0], 'a');
        EXPECT_EQ(back[4096], 'b') << "the operation's last write is in the frozen state";
        // A new operation waits for the thaw.
        Thread next = p.run([&] {
            fs->start_write();
            EXPECT_EQ(fs->write_entered(8192, a.data(), a.size()), 0);
            fs->end_write();
            second_done.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(second_done.load());
        ASSERT_EQ(bdev_thaw(d.bdev()), 0);
        next.join();
        EXPECT_TRUE(second_done.load());
        EXPECT_EQ(fs->write_entered(1, a.data(), 512), -EINVAL) << "ranges are checked as for write";
    }
    kmodel::reset_for_test();
}

}  // namespace
