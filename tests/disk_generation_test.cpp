// Copy-on-write views of the simulated disks: an image opened read-only under an overlay (writes
// stay in memory, the user's file never changes) and a generation (the disk as it was when the
// generation was made, kept by saving each page before its first change).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/model.h"
#include "platform/platform.h"
#include "sim/disk.h"
#include "sim/files.h"
#include "sim/hostio.h"
#include "sim/machine.h"
#include "tests/support/qel_fixture.h"

using namespace sim;
using qeltest::do_io;

namespace {

std::vector<char> pattern(size_t len, unsigned seed) {
    std::vector<char> v(len);
    u64 x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (auto& c : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = (char)(x >> 24);
    }
    return v;
}

std::vector<char> file_bytes(const std::string& path) {
    int fd = host::open(path.c_str(), OPEN_RDONLY, 0);
    std::vector<char> v((size_t)std::max<int64_t>(host::size(fd), 0));
    if (fd >= 0 && !v.empty())
        host::pread(fd, v.data(), v.size(), 0);
    if (fd >= 0)
        host::close(fd);
    return v;
}

class DiskCow : public ::testing::Test {
protected:
    void SetUp() override {
        kmodel::reset_for_test();
        machine = std::make_unique<Machine>();
    }
    void TearDown() override {
        machine.reset();
        if (!path.empty())
            host::unlink(path.c_str());
        kmodel::reset_for_test();
    }
    // An image of `len` bytes filled with a pattern, left read-only for its owner.
    std::vector<char> make_image(size_t len, mode_t mode) {
        path = temp_path("user.img");
        auto data = pattern(len, 77);
        int fd = host::open(path.c_str(), OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(host::pwrite(fd, data.data(), data.size(), 0), (long)data.size());
        host::close(fd);
        ::chmod(path.c_str(), mode);
        return data;
    }
    std::unique_ptr<Machine> machine;
    std::string path;
};

// Writes, partial-page writes, discards and write-zeroes through bios and the raw path all read
// back from the overlay, and the image file stays byte-for-byte what it was, even when it is
// read-only (an overlay never asks for write access).
TEST_F(DiskCow, OverlayKeepsTheImageUnchanged) {
    const size_t len = 4 << 20;
    std::vector<char> orig = make_image(len, 0444);
    DiskOptions o;
    o.size_bytes = 0;
    ImageDisk& d = machine->add_image_disk(path, o, false, ImageMode::Overlay);
    ASSERT_EQ(d.error(), 0);
    ASSERT_EQ(d.capacity(), (sector_t)(len / 512));
    std::vector<char> expect = orig;

    auto w1 = pattern(3 * 4096 + 1024, 1);  // starts mid-page, ends mid-page
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_WRITE, 9, w1.data(), w1.size()), 0);
    std::memcpy(expect.data() + 9 * 512, w1.data(), w1.size());
    auto w2 = pattern(512, 2);
    d.write_raw(2000, w2.data(), w2.size());
    std::memcpy(expect.data() + 2000 * 512, w2.data(), w2.size());
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_DISCARD, 100, nullptr, 8 * 4096), 0);  // whole pages
    std::memset(expect.data() + 100 * 512, 0, 8 * 4096);
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_WRITE_ZEROES, 3001, nullptr, 1536), 0);  // inside one page
    std::memset(expect.data() + 3001 * 512, 0, 1536);
    // A partial write into a page the overlay zeroed keeps the rest of it zero.
    auto w3 = pattern(512, 3);
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_WRITE, 108, w3.data(), w3.size()), 0);
    std::memcpy(expect.data() + 108 * 512, w3.data(), w3.size());

    std::vector<char> back(len);
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_READ, 0, back.data(), back.size()), 0);
    EXPECT_TRUE(back == expect) << "the device reads its own writes over the image";
    d.read_raw(0, back.data(), back.size());
    EXPECT_TRUE(back == expect);
    EXPECT_GT(d.overlay_pages(), 0u);
    EXPECT_LE(d.overlay_pages(), 20u) << "only changed pages are held";
    machine->remove_disk(d);
    EXPECT_TRUE(file_bytes(path) == orig) << "the image file was written";
}

struct GenCase {
    const char* name;
    bool image;  // an overlay image (else a sparse memory disk)
};

class DiskGenerationKinds : public DiskCow, public ::testing::WithParamInterface<GenCase> {
protected:
    Disk& make_disk(size_t len, std::vector<char>* contents) {
        DiskOptions o;
        if (GetParam().image) {
            *contents = make_image(len, 0644);
            o.size_bytes = 0;
            return machine->add_image_disk(path, o, false, ImageMode::Overlay);
        }
        o.size_bytes = len;
        MemoryDisk& m = machine->add_memory_disk(o);
        *contents = pattern(len / 2, 5);  // the upper half stays never written
        contents->resize(len, 0);
        m.write_raw(0, contents->data(), len / 2);
        return m;
    }
};

// A generation reads the disk as it was when it was made, whatever changes come after (writes,
// partial pages, discards of written and never-written pages, the last page), while the disk
// itself reads the changes; it saves only the pages changed; one lives at a time, and a new one
// after it sees the changed disk.
TEST_P(DiskGenerationKinds, ReadsTheDiskAsItWasWhenMade) {
    const size_t len = 2 << 20;
    std::vector<char> before;
    Disk& d = make_disk(len, &before);
    ASSERT_EQ(d.error(), 0);
    std::unique_ptr<DiskGeneration> g = d.begin_generation();
    ASSERT_TRUE(g);
    EXPECT_FALSE(d.begin_generation()) << "a second generation while one lives";
    EXPECT_EQ(g->pages_saved(), 0u) << "making a generation copies nothing";

    std::vector<char> now = before;
    auto w = pattern(5 * 4096, 9);
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_WRITE, 7, w.data(), w.size()), 0);
    std::memcpy(now.data() + 7 * 512, w.data(), w.size());
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_WRITE, 7, w.data(), 4096), 0);  // the same pages again
    ASSERT_EQ(do_io(d.bdev(), REQ_OP_DISCARD, 2040, nullptr, 16 * 512), 0);  // both halves
    std::memset(now.data() + 2040 * 512, 0, 16 * 512);
    d.write_raw(len / 512 - 1, w.data(), 512);  // the last sector
    std::memcpy(now.data() + len - 512, w.data(), 512);

    std::vector<char> got(len);
    g->read(0, got.data(), got.size());
    EXPECT_TRUE(got == before) << "the generation changed with the disk";
    std::vector<char> odd(3000);
    g->read(4096 * 3 + 100, odd.data(), odd.size());
    EXPECT_EQ(0, std::memcmp(odd.data(), before.data() + 4096 * 3 + 100, odd.size()));
    g->read(len - 512, odd.data(), 1024);  // past the end reads zeroes
    EXPECT_EQ(0, std::memcmp(odd.data(), before.data() + len - 512, 512));
    EXPECT_EQ(std::vector<char>(odd.begin() + 512, odd.begin() + 1024), std::vector<char>(512, 0));
    d.read_raw(0, got.data(), got.size());
    EXPECT_TRUE(got == now) << "the disk reads its changes";
    // Pages 0..6 of the write (it starts at byte 3584), 2 around sector 2040..2055, the last one.
    EXPECT_EQ(g->pages_saved(), 6u + 2u + 1u);

    g.reset();
    std::unique_ptr<DiskGeneration> g2 = d.begin_generation();
    ASSERT_TRUE(g2) << "a released generation makes room for the next";
    g2->read(0, got.data(), got.size());
    EXPECT_TRUE(got == now);
    g2.reset();
    machine->remove_disk(d);
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskGenerationKinds,
                         ::testing::Values(GenCase{"memory", false}, GenCase{"overlay_image", true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
