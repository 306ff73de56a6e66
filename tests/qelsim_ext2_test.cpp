// ext2/3/4 through libext2fs: the file writer keeps a filesystem e2fsck finds clean whatever it
// does (create, append, overwrite, truncate, delete, directories that grow), the tree reader sees
// what it wrote, and the checks catch a damaged filesystem or a tree that differs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// The writers work like a machine's own: they change the files that were there before them
// (the user's), and a filesystem they fill keeps changing, files deleted to make room, with no
// operation failing and e2fsck clean at the end.
TEST(Ext2Files, WriterChangesTheUsersFilesAndKeepsAFullFilesystemChanging)
{
    std::string p = sim::temp_path("ext2full");
    ASSERT_EQ(qelsim::make_ext4(p, 8ull << 20, 4096), "");
    FileDisk d(p);
    qelsim::Tree seed;
    ASSERT_EQ(qelsim::read_tree(d.target, &seed), "");
    qelsim::Ext2Writer w;
    ASSERT_EQ(w.open(d.target, true), "");
    EXPECT_EQ(w.stats().user_files, 3u) << "README, docs/notes.txt, docs/blob.bin";
    std::mt19937_64 rng(5);
    for (int i = 0; i < 4000; i++) ASSERT_EQ(w.step(rng), "") << "operation " << i;
    const qelsim::WriterStats st = w.stats();
    EXPECT_EQ(w.close(), "");
    EXPECT_EQ(qelsim::fsck_clean(p), "");
    EXPECT_GT(st.user_changed, 0u) << "no file of the user's was changed";
    EXPECT_GT(st.room_deletes, 0u) << "the filesystem never filled";
    EXPECT_GT(st.appended, st.created);
    EXPECT_GT(st.rewritten, 0u);
    EXPECT_GT(st.saved, 0u);
    EXPECT_GT(st.deleted, 0u);
    qelsim::Tree after;
    ASSERT_EQ(qelsim::read_tree_file(p, &after), "");
    size_t same = 0;
    for (auto& [path, e] : seed)
        if (after.count(path) && after[path] == e && (e.mode & 0170000) == 0100000) same++;
    EXPECT_LT(same, 3u) << "the user's files are all as they were";
}

// A journal that needs recovery (a filesystem not cleanly unmounted) is refused for file
// writing with the reason in words; so are libext2fs's errors, from its own message table.
TEST(Ext2Files, RefusalsAndErrorsAreInWords)
{
    std::string p = sim::temp_path("ext2rec");
    ASSERT_EQ(qelsim::make_ext4(p, 16ull << 20, 4096), "");
    {
        FileDisk d0(p + "");
        d0.path.clear();  // keep the file
        EXPECT_EQ(qelsim::Ext2Writer::refusal(d0.target), "");
    }
    std::string out;
    ASSERT_EQ(std::system(("debugfs -w -R 'feature needs_recovery' " + p + " >/dev/null 2>&1 || "
                           "/usr/sbin/debugfs -w -R 'feature needs_recovery' " + p + " >/dev/null 2>&1").c_str()),
              0);
    FileDisk d(p);
    std::string r = qelsim::Ext2Writer::refusal(d.target);
    EXPECT_EQ(r.rfind("the filesystem's journal needs recovery", 0), 0u) << r;
    qelsim::Ext2Writer w;
    EXPECT_EQ(w.open(d.target, false), r);

    qelsim::BlockTarget zeros;
    zeros.bytes = 8u << 20;
    zeros.read = [](uint64_t, void* b, size_t l) {
        std::memset(b, 0, l);
        return 0;
    };
    qelsim::Tree t;
    std::string e = qelsim::read_tree(zeros, &t);
    EXPECT_EQ(e, "cannot open the filesystem: Bad magic number in super-block") << e;
    EXPECT_EQ(e.find("Unknown code"), std::string::npos);
}

// A tool's output is cut to its last whole lines, never inside a word.
TEST(Ext2Files, ToolOutputIsCutAtLines)
{
    struct Case {
        const char* out;
        size_t chars;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"one\ntwo\nthree\n", 100, "one / two / three"},
        {"first line here\nsecond line\n", 12, "second line"},
        {"a very long last line that is longer than the limit\n", 10, "a very long last line that is longer than the limit"},
        {"\n\n  \nlast  \n", 100, "last"},
        {"", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(qelsim::output_tail(c.out, c.chars), c.want);
    }
}

}  // namespace
