// Partition tables through libfdisk: what write_table lays out reads back the same, as MBR or
// GPT, on small and on huge sparse disks; a disk without a table says so; a missing file is an
// error in words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/qelsim_table.h"
#include "sim/files.h"

namespace {

// The length is set by ftruncate alone, so the file is sparse: even the 100 GiB case takes almost
// no disk space, and the content reads as zeros. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value. The caller unlinks the file.
std::string sized_file(const std::string& stem, long long bytes) {
    std::string p = sim::temp_path(stem);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return p;
}

TEST(PartitionTable, WrittenTablesReadBack)
{
    struct Case {
        const char* label;
        int n;
        long long bytes;
        const char* described;
    };
    // Four is the most primary entries an MBR holds, so the case with eight partitions uses GPT.
    const std::vector<Case> cases = {
        {"dos", 1, 16ll << 20, "MBR partition table, 1 partition(s)"},
        {"dos", 4, 64ll << 20, "MBR partition table, 4 partition(s)"},
        {"gpt", 8, 64ll << 20, "GPT partition table, 8 partition(s)"},
        {"gpt", 3, 100ll << 30, "GPT partition table, 3 partition(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.n));
        std::string p = sized_file("table", c.bytes);
        // w is filled by the writer and r from the file afterwards, so comparing them shows that
        // the reported layout is the one on disk.
        qelsim::PartitionTable w, r;
        ASSERT_EQ(qelsim::write_table(p, c.label, c.n, &w), "");
        ASSERT_EQ(qelsim::read_table(p, &r), "");
        EXPECT_EQ(r.label, c.label);
        EXPECT_EQ(qelsim::describe(r), c.described);
        // The size checks are ASSERT because the loop indexes both vectors by the same i.
        ASSERT_EQ(r.parts.size(), (size_t)c.n);
        ASSERT_EQ(w.parts.size(), r.parts.size());
        // First sector after the previous partition, so the overlap check also requires ascending
        // order.
        uint64_t end = 0;
        for (size_t i = 0; i < r.parts.size(); i++) {
            const auto& e = r.parts[i];
            EXPECT_EQ(e.number, i + 1);
            EXPECT_EQ(e.start % 2048, 0u) << "partitions start on a MiB";
            EXPECT_GE(e.start, end) << "partitions overlap";
            EXPECT_EQ(e.sectors, r.parts[0].sectors) << "laid out evenly";
            EXPECT_EQ(e.start, w.parts[i].start);
            EXPECT_EQ(e.sectors, w.parts[i].sectors);
            end = e.start + e.sectors;
        }
        // A GPT backup takes 32 sectors of entries and one header: on 64 MiB, 131072 - 33 = 131039
        // is the highest allowed end.
        EXPECT_LE(end, (uint64_t)c.bytes / 512 - 33) << "the GPT's backup table has room";
        ::unlink(p.c_str());
    }
}

TEST(PartitionTable, NoTableAndNoFile)
{
    std::string p = sized_file("blank", 16ll << 20);
    qelsim::PartitionTable t;
    // A blank disk is a successful read with an empty label, not an error.
    ASSERT_EQ(qelsim::read_table(p, &t), "");
    EXPECT_EQ(t.label, "");
    EXPECT_TRUE(t.parts.empty());
    EXPECT_EQ(qelsim::describe(t), "no partition table");
    ::unlink(p.c_str());
    std::string e = qelsim::read_table("/nonexistent/disk.img", &t);
    EXPECT_EQ(e, "cannot read the partition table of /nonexistent/disk.img: No such file or directory");
    EXPECT_NE(qelsim::write_table(p + ".tiny", "dos", 1, &t), "") << "no file to write into";
}

}  // namespace
