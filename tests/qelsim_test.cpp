// The main job end to end: a full backup taken under writers and incremental backups built from
// the change records alone, each verified against the device captured at its freeze. Small
// disks and short writing times keep it quick under the sanitizers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/qelsim.h"
#include "platform/model.h"
#include "sim/files.h"

namespace {

// Runs the whole backup job through qelsim::run and judges it twice, by the filled Report and by
// the JSON made from it. Each JobRun row is turned into Options for the parameterized test, which
// walks the full backup and its incrementals. Two further tests make the job fail, one by damaging
// a block of the backup and one by passing bad options. They share kmodel's global state and the
// file system, so kmodel is reset around the runs and temporary paths are removed at the end.
struct JobRun {
    const char* what;
    unsigned block_size;
    // With 0 the job covers the whole disk, so the device size must equal the disk size.
    int partitions;
    int writers;
    // Counts the incremental backups after the full one: 1 cycle gives a report with 2 backups.
    int cycles;
    bool image;  // the disk is a raw image file used in place
};

class QelsimRun : public ::testing::TestWithParam<JobRun> {
protected:
    void SetUp() override
    {
        kmodel::reset_for_test();
        out_ = sim::temp_path("qelsim-out");
    }
    void TearDown() override
    {
        // The error_code overloads report trouble through ec instead of throwing, so a failed
        // removal cannot keep the reset below from running.
        std::error_code ec;
        std::filesystem::remove_all(out_, ec);
        if (!image_.empty())
            std::filesystem::remove(image_, ec);
        kmodel::reset_for_test();
    }
    std::string out_, image_;
};

TEST_P(QelsimRun, PassesWithConsistentReport)
{
    const JobRun& r = GetParam();
    qelsim::Options o;
    // The smallest size run accepts; RefusesBadOptions pins the limit by trying 8 MiB.
    o.size = 16ull << 20;
    o.block_size = r.block_size;
    o.partitions = r.partitions;
    o.writers = r.writers;
    o.seconds = 0.2;
    o.cycles = r.cycles;
    o.out = out_;
    o.progress = false;
    o.quiet = true;
    o.keep_images = false;
    if (r.image) {
        image_ = sim::temp_path("qelsim-image");
        int fd = ::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extends the empty file to 20 MiB of zeros. The pattern written next then fills bytes
        // 3145728 to 4194303 and is the only nonzero content.
        ASSERT_EQ(::ftruncate(fd, 20ll << 20), 0);
        // Some content before the job starts: the full backup must carry it.
        std::vector<char> junk(1 << 20, 'q');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 3 << 20), (ssize_t)junk.size());
        ::close(fd);
        o.image = image_;
    }
    qelsim::Report rep;
    int rc = qelsim::run(o, rep);
    // Rendered before the first assertion so that a failing run prints its full report.
    std::string json = qelsim::to_json(o, rep);
    ASSERT_EQ(rc, 0) << json;
    EXPECT_TRUE(rep.pass);
    EXPECT_TRUE(rep.errors.empty());
    // Fatal on mismatch, because the checks below index backups[0].
    ASSERT_EQ(rep.backups.size(), (size_t)r.cycles + 1);
    EXPECT_EQ(rep.backups[0].kind, "full");
    u64 expect_bytes = r.image ? (20ull << 20) : (16ull << 20);
    // A partition is smaller than its disk by an amount not fixed here, so it gets an upper bound
    // instead of an exact size.
    if (r.partitions == 0)
        EXPECT_EQ(rep.device_bytes, expect_bytes);
    else
        EXPECT_LT(rep.device_bytes, expect_bytes);
    EXPECT_EQ(rep.backups[0].bytes_copied, rep.device_bytes);
    for (size_t i = 0; i < rep.backups.size(); i++) {
        const auto& b = rep.backups[i];
        SCOPED_TRACE("backup " + std::to_string(i));
        EXPECT_TRUE(b.verified) << b.verify_detail;
        // rfind with position 0 matches at the very start or not at all, which makes this a prefix
        // test.
        EXPECT_EQ(b.verify_detail.rfind("checksum ", 0), 0u) << b.verify_detail;
        EXPECT_TRUE(b.tracking);
        EXPECT_GE(b.id, 1);
        if (i > 0) {
            EXPECT_EQ(b.kind, "incremental");
            EXPECT_LE(b.bytes_copied, rep.device_bytes);
        }
    }
    // Writes are matched against change records only when an incremental exists. Demanding a
    // nonzero checked count matters, since zero uncovered writes would also hold if nothing had
    // been compared.
    if (r.writers > 0) {
        EXPECT_GT(rep.writes, 0u);
        if (r.cycles > 0) {
            EXPECT_GT(rep.writes_checked, 0u) << json;
        }
    }
    EXPECT_EQ(rep.writes_uncovered, 0u) << rep.coverage_detail;
    EXPECT_NE(json.find("\"pass\": true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
    EXPECT_NE(json.find("\"writes_uncovered\": 0"), std::string::npos) << json;
}

// The check itself: a full backup that differs from its freeze image in one byte fails the job and
// names the first differing block.
TEST_F(QelsimRun, CatchesABackupThatDiffersFromItsFreezeImage)
{
    qelsim::Options o;
    o.size = 16ull << 20;
    o.partitions = 1;
    o.writers = 1;
    o.seconds = 0.1;
    // No incrementals, so the report holds just the damaged full backup.
    o.cycles = 0;
    o.out = out_;
    o.progress = false;
    o.quiet = true;
    o.keep_images = false;
    o.test_corrupt_block = 37;
    qelsim::Report rep;
    EXPECT_EQ(qelsim::run(o, rep), 1);
    EXPECT_FALSE(rep.pass);
    ASSERT_EQ(rep.backups.size(), 1u);
    EXPECT_FALSE(rep.backups[0].verified);
    // The space after 37 is part of the match, so block 370 would not pass.
    EXPECT_NE(rep.backups[0].verify_detail.find("differs from the freeze image at block 37 "), std::string::npos)
        << rep.backups[0].verify_detail;
    EXPECT_NE(qelsim::to_json(o, rep).find("\"pass\": false"), std::string::npos);
}

// The last argument names the tests after what, so that text must be unique and keep to letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Runs, QelsimRun,
    ::testing::Values(JobRun{"4096_partition_one_writer", 4096, 1, 1, 1, false},
                      JobRun{"1024_whole_disk_two_writers", 1024, 0, 2, 1, false},
                      JobRun{"4096_image_two_writers", 4096, 1, 2, 1, true}),
    [](const ::testing::TestParamInfo<JobRun>& i) { return std::string(i.param.what); });

// Bad options are refused with a clear error before any machine is made.
TEST(Qelsim, RefusesBadOptions)
{
    struct Case {
        const char* what;
        qelsim::Options o;
        const char* error;
    };
    std::vector<Case> cases;
    qelsim::Options o;
    o.quiet = true;
    o.progress = false;
    o.out = sim::temp_path("qelsim-bad");
    // Copies the good options and changes one field, so a refusal can be blamed on that field
    // alone. The shared fields of o must be set before the first call.
    auto with = [&](auto f) {
        qelsim::Options c = o;
        f(c);
        return c;
    };
    cases.push_back({"block size", with([](qelsim::Options& c) { c.block_size = 512; }),
                     "--block-size must be 1024, 2048 or 4096"});
    // The values 9, -1 and 101 lie just outside their ranges.
    cases.push_back({"partitions", with([](qelsim::Options& c) { c.partitions = 9; }), "--partitions must be 0..8"});
    cases.push_back({"writers", with([](qelsim::Options& c) { c.writers = -1; }), "--writers must be 0..64"});
    cases.push_back({"cycles", with([](qelsim::Options& c) { c.cycles = 101; }), "--cycles must be 0..100"});
    cases.push_back({"small disk", with([](qelsim::Options& c) { c.size = 8ull << 20; }),
                     "the disk must be at least 16 MiB"});
    cases.push_back({"missing image", with([](qelsim::Options& c) { c.image = "/nonexistent/qel.img"; }),
                     "cannot stat image /nonexistent/qel.img"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        kmodel::reset_for_test();
        qelsim::Report rep;
        EXPECT_EQ(qelsim::run(c.o, rep), 1);
        EXPECT_FALSE(rep.pass);
        // Exactly one error: a refusal must not drag further messages behind it.
        ASSERT_EQ(rep.errors.size(), 1u);
        EXPECT_EQ(rep.errors[0], c.error);
        EXPECT_NE(qelsim::to_json(c.o, rep).find("\"pass\": false"), std::string::npos);
    }
    std::error_code ec;
    std::filesystem::remove_all(o.out, ec);
    kmodel::reset_for_test();
}

}  // namespace
