// ext2/3/4 through libext2fs: the file writer keeps a filesystem e2fsck finds clean whatever it
// does (create, append, overwrite, truncate, delete, directories that grow), the tree reader sees
// what it wrote, and the checks catch a damaged filesystem or a tree that differs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "agent/qelsim_ext2.h"
#include "sim/files.h"

namespace {

struct FileDisk {
    std::string path;
    int fd = -1;
    qelsim::BlockTarget target;
    explicit FileDisk(const std::string& p) : path(p) {
        fd = ::open(p.c_str(), O_RDWR);
        target.bytes = fd >= 0 ? (uint64_t)::lseek(fd, 0, SEEK_END) : 0;
        target.read = [this](uint64_t o, void* b, size_t l) { return ::pread(fd, b, l, (off_t)o) == (ssize_t)l ? 0 : -5; };
        // Like a block device: whole sectors only.
        target.write = [this](uint64_t o, const void* b, size_t l) {
            if ((o | l) & 511) return -22;
            return ::pwrite(fd, b, l, (off_t)o) == (ssize_t)l ? 0 : -5;
        };
    }
    ~FileDisk() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

TEST(Ext2Files, WriterKeepsTheFilesystemClean)
{
    for (unsigned bs : {1024u, 4096u}) {
        SCOPED_TRACE(bs);
        std::string p = sim::temp_path("ext2w");
        ASSERT_EQ(qelsim::make_ext4(p, 24ull << 20, bs), "");
        FileDisk d(p);
        EXPECT_EQ(qelsim::ext_block_size(d.target), bs);
        qelsim::Tree seed;
        ASSERT_EQ(qelsim::read_tree(d.target, &seed), "");
        EXPECT_EQ(seed.count("/docs/blob.bin"), 1u) << "mkfs.ext4 -d content";
        EXPECT_EQ(seed["/docs/blob.bin"].size, 200000u);
        qelsim::Ext2Writer w;
        ASSERT_EQ(w.open(d.target, false), "");
        std::mt19937_64 rng(bs);
        for (int i = 0; i < 600; i++) ASSERT_EQ(w.step(rng), "") << "operation " << i;
        // Between operations the filesystem is whole: what a freeze captures.
        EXPECT_EQ(qelsim::fsck_clean(p), "");
        qelsim::Tree live;
        ASSERT_EQ(qelsim::read_tree(d.target, &live), "");
        EXPECT_EQ(w.close(), "");
        EXPECT_EQ(qelsim::fsck_clean(p), "");
        qelsim::Tree after;
        ASSERT_EQ(qelsim::read_tree_file(p, &after), "");
        EXPECT_EQ(qelsim::tree_difference(live, after), "");
        size_t dirs = 0;
        for (auto& [path, e] : after) {
            if ((e.mode & 0170000) == 0040000 && path.rfind("/d", 0) == 0 && path != "/docs") dirs++;
        }
        EXPECT_GT(after.size(), seed.size() + 20) << "the writer made files";
        EXPECT_GT(dirs, 0u) << "and directories";
        EXPECT_EQ(w.operations(), 600u);
    }
}

TEST(Ext2Files, ChecksCatchDamageAndDifferences)
{
    std::string p = sim::temp_path("ext2d");
    ASSERT_EQ(qelsim::make_ext4(p, 16ull << 20, 4096), "");
    ASSERT_EQ(qelsim::fsck_clean(p), "");
    qelsim::Tree t;
    ASSERT_EQ(qelsim::read_tree_file(p, &t), "");
    // The free-blocks count of the super block (offset 1024 + 12) made wrong.
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t v = 0;
    ASSERT_EQ(::pread(fd, &v, 4, 1024 + 12), 4);
    v -= 7;
    ASSERT_EQ(::pwrite(fd, &v, 4, 1024 + 12), 4);
    ::close(fd);
    std::string f = qelsim::fsck_clean(p);
    EXPECT_EQ(f.rfind("e2fsck -fn " + p + " exited ", 0), 0u) << f;
    EXPECT_EQ(qelsim::fsck_clean("/nonexistent/x.img").rfind("e2fsck -fn /nonexistent/x.img exited ", 0), 0u);
    ::unlink(p.c_str());

    ASSERT_EQ(t.count("/README"), 1u);
    struct Case {
        const char* what;
        void (*change)(qelsim::Tree&);
        const char* diff;
    };
    const std::vector<Case> cases = {
        {"missing", [](qelsim::Tree& x) { x.erase("/README"); }, "/README is missing"},
        {"extra", [](qelsim::Tree& x) { x["/zzz"] = qelsim::TreeEntry{0100644, 1, "00"}; }, "/zzz should not be there"},
        {"size", [](qelsim::Tree& x) { x["/README"].size++; }, "/README differs: mode 100644 size 300 vs mode 100644 size 301"},
        {"content", [](qelsim::Tree& x) { x["/README"].sha256[0] ^= 1; }, ", other content"},
        {"mode", [](qelsim::Tree& x) { x["/README"].mode = 0100600; }, "vs mode 100600"},
    };
    EXPECT_EQ(qelsim::tree_difference(t, t), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qelsim::Tree got = t;
        c.change(got);
        std::string d = qelsim::tree_difference(t, got);
        EXPECT_NE(d.find(c.diff), std::string::npos) << d;
    }
}

}  // namespace
