// The main job end to end: a full backup taken under writers and incremental backups built from
// the change records alone, each verified against the device captured at its freeze. Small
// disks and short writing times keep it quick under the sanitizers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/qelsim.h"
#include "agent/qelsim_chain.h"
#include "agent/qelsim_ext2.h"
#include "agent/qelsim_table.h"
#include "platform/model.h"
#include "sim/files.h"

namespace {

struct JobRun {
    const char* what;
    unsigned block_size;
    int partitions;
    int writers;
    int cycles;
    bool image;  // the disk is a raw image file (read-only under the overlay)
};

std::string file_sha(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    qelsim::Sha256 h;
    std::vector<char> b(1 << 16);
    while (f) {
        f.read(b.data(), (std::streamsize)b.size());
        h.update(b.data(), (size_t)f.gcount());
    }
    return h.hex();
}

// A sparse image with 1 MiB of content at 3 MiB.
std::string make_image(const std::string& path, long long size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return "open";
    std::vector<char> junk(1 << 20, 'q');
    bool ok = ::ftruncate(fd, size) == 0 && ::pwrite(fd, junk.data(), junk.size(), 3 << 20) == (ssize_t)junk.size();
    ::close(fd);
    return ok ? "" : "write";
}

class QelsimRun : public ::testing::TestWithParam<JobRun> {
protected:
    void SetUp() override
    {
        kmodel::reset_for_test();
        out_ = sim::temp_path("qelsim-out");
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!HasFailure()) {  // a failed run keeps its backups for a look
            std::filesystem::remove_all(out_, ec);
            if (!image_.empty())
                std::filesystem::remove(image_, ec);
        }
        kmodel::reset_for_test();
    }
    std::string out_, image_;
};

TEST_P(QelsimRun, PassesWithConsistentReport)
{
    const JobRun& r = GetParam();
    qelsim::Options o;
    o.size = 16ull << 20;
    o.block_size = r.block_size;
    o.writers = r.writers;
    o.seconds = 0.2;
    o.cycles = r.cycles;
    o.out = out_;
    o.progress = false;
    o.quiet = true;
    o.keep_images = false;
    std::string image_sha;
    if (r.image) {
        image_ = sim::temp_path("qelsim-image");
        // Some content before the job starts: the full backup must carry it.
        ASSERT_EQ(make_image(image_, 20ll << 20), "");
        ::chmod(image_.c_str(), 0444);  // the overlay needs no write access
        image_sha = file_sha(image_);
        o.image = image_;
    } else {
        o.partitions = r.partitions;
        o.partition = r.partitions ? 1 : 0;  // the partition alone; the whole disk is tested below
    }
    o.keep_images = true;
    qelsim::Report rep;
    int rc = qelsim::run(o, rep);
    if (r.image) {
        EXPECT_EQ(file_sha(image_), image_sha) << "the user's image was written";
        EXPECT_EQ(rep.mode, "overlay");
    }
    std::string json = qelsim::to_json(o, rep);
    ASSERT_EQ(rc, 0) << json;
    EXPECT_TRUE(rep.pass);
    EXPECT_TRUE(rep.errors.empty());
    ASSERT_EQ(rep.backups.size(), (size_t)r.cycles + 1);
    EXPECT_EQ(rep.backups[0].kind, "full");
    u64 expect_bytes = r.image ? (20ull << 20) : (16ull << 20);
    if (r.partitions == 0)
        EXPECT_EQ(rep.device_bytes, expect_bytes);
    else
        EXPECT_LT(rep.device_bytes, expect_bytes);
    EXPECT_EQ(rep.backups[0].bytes_copied, rep.device_bytes);
    std::vector<std::string> deltas;
    for (size_t i = 0; i < rep.backups.size(); i++) {
        const auto& b = rep.backups[i];
        SCOPED_TRACE("backup " + std::to_string(i));
        EXPECT_TRUE(b.verified) << b.verify_detail;
        EXPECT_EQ(b.verify_detail, "digest " + b.digest);
        EXPECT_EQ(b.digest.size(), 64u);
        EXPECT_EQ(b.point, (int)i);
        // The whole device's SHA-256 where it was read whole: the full backup and the last point.
        EXPECT_EQ(b.sha256.size(), i == 0 || i + 1 == rep.backups.size() ? 64u : 0u);
        EXPECT_TRUE(b.tracking);
        EXPECT_GE(b.id, 1);
        // Backup files are sparse: what they hold on disk is at most the non-zero blocks copied.
        struct stat st;
        ASSERT_EQ(::stat(b.image.c_str(), &st), 0);
        EXPECT_EQ((u64)st.st_size, rep.device_bytes);
        EXPECT_LE(b.file_bytes, b.bytes_copied);
        // (a range's first and last 4 KiB block of the file may be partly data)
        EXPECT_LE((u64)st.st_blocks * 512, b.file_bytes + 8192 * (b.ranges + 1) + 64 * 1024) << "holes were filled";
        qelsim::ChainMap m;
        ASSERT_EQ(qelsim::read_map(b.map, &m), "");
        EXPECT_EQ(m.digest, b.digest);
        EXPECT_EQ(m.sha256, b.sha256);
        EXPECT_EQ(m.device_bytes, rep.device_bytes);
        EXPECT_EQ(m.point, (int)i);
        if (i > 0) {
            EXPECT_EQ(b.kind, "incremental");
            EXPECT_EQ(m.kind, "incremental");
            EXPECT_EQ(m.base_digest, rep.backups[i - 1].digest);
            EXPECT_LE(b.bytes_differ, b.bytes_copied);
            EXPECT_LT(b.bytes_copied, rep.device_bytes);
            // The delta holds the map's ranges and nothing else.
            u64 mapped = 0;
            for (auto& e : m.ranges) mapped += e.count * 512;
            EXPECT_EQ(mapped, b.bytes_copied);
            EXPECT_EQ(m.ranges.size(), b.ranges);
            deltas.push_back(b.image);
        }
    }
    EXPECT_TRUE(rep.restore_verified) << rep.restore_detail;
    EXPECT_EQ(file_sha(rep.restored), rep.backups.back().sha256) << "the restored image is the last point";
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

INSTANTIATE_TEST_SUITE_P(
    Runs, QelsimRun,
    ::testing::Values(JobRun{"4096_partition_one_writer", 4096, 1, 1, 1, false},
                      JobRun{"1024_whole_disk_two_writers", 1024, 0, 2, 1, false},
                      JobRun{"4096_image_two_writers", 4096, 0, 2, 1, true}),
    [](const ::testing::TestParamInfo<JobRun>& i) { return std::string(i.param.what); });

// Bad options are refused with a clear error and the usage exit code before any machine is made.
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
    auto with = [&](auto f) {
        qelsim::Options c = o;
        f(c);
        return c;
    };
    cases.push_back({"block size", with([](qelsim::Options& c) { c.block_size = 512; }),
                     "--block-size must be 1024, 2048 or 4096"});
    cases.push_back({"partitions", with([](qelsim::Options& c) { c.partitions = 9; }), "--partitions must be 0..8"});
    cases.push_back({"writers", with([](qelsim::Options& c) { c.writers = -1; }), "--writers must be 0..64"});
    cases.push_back({"cycles", with([](qelsim::Options& c) { c.cycles = 101; }), "--cycles must be 0..100"});
    cases.push_back({"small disk", with([](qelsim::Options& c) { c.size = 8ull << 20; }),
                     "the disk must be at least 16 MiB"});
    cases.push_back({"missing image", with([](qelsim::Options& c) { c.image = "/nonexistent/qel.img"; }),
                     "cannot use image /nonexistent/qel.img: No such file or directory"});
    cases.push_back({"directory image", with([](qelsim::Options& c) { c.image = "/"; }),
                     "cannot use image /: it is a directory"});
    cases.push_back({"device image", with([](qelsim::Options& c) { c.image = "/dev/null"; }),
                     "cannot use image /dev/null: not a regular file"});
    cases.push_back({"seconds nan", with([](qelsim::Options& c) { c.seconds = 0.0 / 0.0; }),
                     "--seconds must be 0..3600"});
    cases.push_back({"paced and deterministic", with([](qelsim::Options& c) { c.writes = 5, c.seconds_set = true; }),
                     "--writes (deterministic) and --seconds (paced) exclude each other"});
    cases.push_back({"in place without image", with([](qelsim::Options& c) { c.in_place = true; }),
                     "--in-place needs --image"});
    cases.push_back({"json directory", with([](qelsim::Options& c) { c.json = "/"; }), "--json / is a directory"});
    cases.push_back({"json without parent", with([](qelsim::Options& c) { c.json = "/nonexistent/r.json"; }),
                     "cannot write --json /nonexistent/r.json: No such file or directory"});
    cases.push_back({"partition the disk lacks", with([](qelsim::Options& c) { c.partitions = 2, c.partition = 3; }),
                     "--partition 3: the generated disk has 2 partition(s)"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        kmodel::reset_for_test();
        qelsim::Report rep;
        EXPECT_EQ(qelsim::run(c.o, rep), qelsim::kUsage);
        EXPECT_FALSE(rep.pass);
        ASSERT_EQ(rep.errors.size(), 1u);
        EXPECT_EQ(rep.errors[0], c.error);
        EXPECT_EQ(qelsim::check_options(c.o), c.error);
        EXPECT_FALSE(std::filesystem::exists(c.o.out)) << "a refused run made its --out";
    }
    kmodel::reset_for_test();
}

// Paths that would lose the user's data are refused: an image inside --out (which the run
// overwrites), --json naming the image, --out naming a file, --in-place on a read-only image,
// options that do not apply to an image.
TEST(Qelsim, RefusesPathsThatWouldOverwriteTheUsersFiles)
{
    std::string dir = sim::temp_path("qelsim-paths");
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/out"));
    std::string img = dir + "/out/user.img", ro = dir + "/ro.img", plain = dir + "/file";
    ASSERT_EQ(make_image(img, 20ll << 20), "");
    ASSERT_EQ(make_image(ro, 20ll << 20), "");
    ASSERT_EQ(make_image(plain, 4096), "");  // 4 MiB: its content ends there
    ::chmod(ro.c_str(), 0444);
    struct Case {
        const char* what;
        qelsim::Options o;
        std::string error;
    };
    auto opts = [&](const std::string& image, const std::string& out) {
        qelsim::Options o;
        o.image = image;
        o.out = out;
        return o;
    };
    std::vector<Case> cases;
    cases.push_back({"image inside out", opts(img, dir + "/out"),
                     "--image " + img + " is inside --out " + dir + "/out, which the run overwrites"});
    cases.push_back({"image inside out, other spelling", opts(dir + "/out/../out/user.img", dir + "/out/"),
                     "--image " + dir + "/out/../out/user.img is inside --out " + dir + "/out/, which the run overwrites"});
    Case json_img{"json is the image", opts(ro, dir + "/o2"), "--json " + ro + " is the image"};
    json_img.o.json = ro;
    cases.push_back(json_img);
    cases.push_back({"out is a file", opts("", plain), "--out " + plain + " is not a directory"});
    Case inplace{"in place, read-only image", opts(ro, dir + "/o3"), "--in-place: image " + ro + " is read-only (mode 444)"};
    inplace.o.in_place = true;
    cases.push_back(inplace);
    Case small{"small image", opts(plain, dir + "/o4"), "image " + plain + " is 4194304 bytes; it must be at least 16 MiB"};
    cases.push_back(small);
    Case size{"size with image", opts(ro, dir + "/o5"), "--size is for generated disks; an image has its own size"};
    size.o.size_set = true;
    cases.push_back(size);
    Case parts{"partitions with image", opts(ro, dir + "/o6"),
               "--partitions lays out generated disks; an image is backed up as it is"};
    parts.o.partitions_set = true;
    cases.push_back(parts);
    // A report named like a file of the chain would overwrite it (or be overwritten).
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/o7"));
    for (const char* name : {"full.json", "incr3.json", "incr1.delta", "full2.img", "restored.img", ".qelsim.lock"}) {
        Case c{name, opts("", dir + "/o7"),
               "--json " + dir + "/o7/" + name + " is a file the run writes in --out (a backup, a map or its own)"};
        c.o.json = dir + "/o7/" + name;
        cases.push_back(c);
    }
    Case slash{"report in out/, spelled with a slash", opts("", dir + "/o7/"), ""};
    slash.o.json = dir + "/o7/full.json";
    slash.error = "--json " + slash.o.json + " is a file the run writes in --out (a backup, a map or its own)";
    cases.push_back(slash);
    qelsim::Options fine = opts("", dir + "/o7");
    fine.json = dir + "/o7/report.json";
    EXPECT_EQ(qelsim::check_options(fine), "");
    std::string sha_img = file_sha(img), sha_ro = file_sha(ro);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qelsim::check_options(c.o), c.error);
        qelsim::Report rep;
        EXPECT_EQ(qelsim::run(c.o, rep), qelsim::kUsage);
    }
    EXPECT_EQ(file_sha(img), sha_img);
    EXPECT_EQ(file_sha(ro), sha_ro);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    kmodel::reset_for_test();
}

// The command line is parsed strictly: no sign, no overflow, no wrap-around into range, no
// nan/inf/exponent, a value for every option that takes one.
TEST(Qelsim, ParsesNumbersStrictly)
{
    struct Case {
        std::vector<const char*> args;
        int code;
        const char* error;  // a part of the message ("" when accepted)
    };
    const std::vector<Case> cases = {
        {{"--size", "-1"}, qelsim::kUsage, "bad value for --size: '-1'"},
        {{"--size", "18446744073709551616"}, qelsim::kUsage, "bad value for --size"},
        {{"--size", "17179869184G"}, qelsim::kUsage, "bad value for --size"},  // overflows when scaled
        {{"--size", "8M"}, qelsim::kUsage, "at least 16M"},
        {{"--size", "16777217"}, qelsim::kUsage, "multiple of 4096"},
        {{"--size", " 32M"}, qelsim::kUsage, "bad value for --size"},
        {{"--size", "32MB"}, qelsim::kUsage, "bad value for --size"},
        {{"--partitions", "4294967296"}, qelsim::kUsage, "bad value for --partitions: '4294967296' (0..8)"},
        {{"--partitions", "+1"}, qelsim::kUsage, "bad value for --partitions"},
        {{"--writers", "4294967297"}, qelsim::kUsage, "bad value for --writers"},
        {{"--writers", "65"}, qelsim::kUsage, "bad value for --writers"},
        {{"--seconds", "nan"}, qelsim::kUsage, "bad value for --seconds"},
        {{"--seconds", "inf"}, qelsim::kUsage, "bad value for --seconds"},
        {{"--seconds", "1e2"}, qelsim::kUsage, "bad value for --seconds"},
        {{"--seconds", "-0.5"}, qelsim::kUsage, "bad value for --seconds"},
        {{"--seconds", "3601"}, qelsim::kUsage, "bad value for --seconds"},
        {{"--writes", "0"}, qelsim::kUsage, "bad value for --writes"},
        {{"--block-size", "1025"}, qelsim::kUsage, "bad value for --block-size"},
        {{"--cycles", "101"}, qelsim::kUsage, "bad value for --cycles"},
        {{"--seed", "18446744073709551616"}, qelsim::kUsage, "bad value for --seed"},
        {{"--image", ""}, qelsim::kUsage, "bad value for --image"},
        {{"--out"}, qelsim::kUsage, "--out needs a value"},
        {{"--frobnicate"}, qelsim::kUsage, "unknown option --frobnicate"},
        {{"--partition", "0"}, qelsim::kUsage, "bad value for --partition: '0' (a partition number, 1..128)"},
        {{"--partition", "129"}, qelsim::kUsage, "bad value for --partition"},
        {{"--", "disk.img"}, qelsim::kUsage, "unexpected argument disk.img (the backup run takes options only)"},
        {{"--version"}, -2, ""},
        {{"--size", "100G", "--seconds", "0.25", "--seed", "18446744073709551615", "--writers", "0", "--"}, qelsim::kPass, ""},
        {{"--help"}, -1, ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"qelsim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + std::string(" ") + (c.args.size() > 1 ? c.args[1] : ""));
        qelsim::Options o;
        std::string err;
        EXPECT_EQ(qelsim::parse_args((int)argv.size(), argv.data(), &o, &err), c.code);
        if (*c.error) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.code == qelsim::kPass) {
            EXPECT_EQ(o.size, 100ull << 30);
            EXPECT_EQ(o.seconds, 0.25);
            EXPECT_EQ(o.seed, UINT64_MAX);
            EXPECT_EQ(o.writers, 0);
        }
    }
}

qelsim::Options small_run(const std::string& out) {
    qelsim::Options o;
    o.size = 16ull << 20;
    o.partitions = 1;
    o.writers = 2;
    o.cycles = 2;
    o.writes = 300;
    o.out = out;
    o.progress = false;
    o.quiet = true;
    return o;
}

// Deterministic mode replays: the same seed and options give byte-identical backups and the same
// counts of records, ranges and bytes; another seed gives other backups. (What the I/O thread
// stores in the backing file, and all times, still depend on thread timing.)
TEST(Qelsim, DeterministicModeReplays)
{
  for (bool ext4 : {false, true}) {
    SCOPED_TRACE(ext4 ? "ext4 file writers" : "raw writers");
    std::string base = sim::temp_path("qelsim-det");
    qelsim::Report rep[3];
    for (int i = 0; i < 3; i++) {
        kmodel::reset_for_test();
        qelsim::Options o = small_run(base + std::to_string(i));
        if (i == 2) o.seed = 2;
        if (ext4) o.ext4 = true, o.size = 32ull << 20, o.writes = 100;
        ASSERT_EQ(qelsim::run(o, rep[i]), qelsim::kPass) << qelsim::to_json(o, rep[i]);
    }
    ASSERT_EQ(rep[0].backups.size(), 3u);
    ASSERT_EQ(rep[1].backups.size(), 3u);
    EXPECT_EQ(rep[0].writes, rep[1].writes);
    if (!ext4) EXPECT_EQ(rep[0].writes, 4u * 300u) << "one interval before the full backup and one per backup";
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE("backup " + std::to_string(k));
        const auto &a = rep[0].backups[k], &b = rep[1].backups[k];
        EXPECT_EQ(a.digest, b.digest);
        EXPECT_EQ(a.sha256, b.sha256);
        EXPECT_EQ(a.bytes_differ, b.bytes_differ);
        EXPECT_EQ(file_sha(a.image), file_sha(b.image)) << "backup files differ";
        EXPECT_EQ(a.records, b.records);
        EXPECT_EQ(a.ranges, b.ranges);
        EXPECT_EQ(a.bytes_copied, b.bytes_copied);
        EXPECT_EQ(a.file_bytes, b.file_bytes);
        EXPECT_NE(a.digest, rep[2].backups[k].digest) << "the seed changes nothing";
    }
    EXPECT_EQ(rep[0].writes_checked, rep[1].writes_checked);
    std::error_code ec;
    for (int i = 0; i < 3; i++) std::filesystem::remove_all(base + std::to_string(i), ec);
  }
    kmodel::reset_for_test();
}

// A second run into an --out that a run holds is refused (it could not run), and writes nothing.
TEST(Qelsim, RefusesASecondRunIntoOneOut)
{
    std::string out = sim::temp_path("qelsim-lock");
    ASSERT_TRUE(std::filesystem::create_directories(out));
    int fd = ::open((out + "/.qelsim.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    kmodel::reset_for_test();
    qelsim::Report rep;
    EXPECT_EQ(qelsim::run(small_run(out), rep), qelsim::kIncomplete);
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0], "another qelsim run is writing to " + out + " (" + out + "/.qelsim.lock is locked)");
    EXPECT_FALSE(std::filesystem::exists(out + "/full.img"));
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    kmodel::reset_for_test();
}

// With --in-place the image itself is written (and the backups still verify).
TEST(Qelsim, InPlaceWritesTheImage)
{
    std::string out = sim::temp_path("qelsim-inplace"), img = sim::temp_path("qelsim-inplace-img");
    ASSERT_EQ(make_image(img, 20ll << 20), "");
    std::string before = file_sha(img);
    qelsim::Options o = small_run(out);
    o.partitions = 2;
    o.image = img;
    o.in_place = true;
    kmodel::reset_for_test();
    qelsim::Report rep;
    ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
    EXPECT_EQ(rep.mode, "in place");
    EXPECT_NE(file_sha(img), before);
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::remove(img, ec);
    kmodel::reset_for_test();
}

// An image with its own partition table is backed up through it: the device is the table's
// first partition, so the full backup is exactly that slice of the image (with writers 0).
TEST(Qelsim, UsesTheImagesOwnPartitionTable)
{
    std::string out = sim::temp_path("qelsim-table"), img = sim::temp_path("qelsim-table-img");
    ASSERT_EQ(make_image(img, 40ll << 20), "");  // 'q' from 3 MiB to 4 MiB
    qelsim::PartitionTable t;
    ASSERT_EQ(qelsim::write_table(img, "dos", 2, &t), "");
    ASSERT_EQ(t.parts.size(), 2u);
    std::string slice = img + ".part1";
    {
        std::ifstream in(img, std::ios::binary);
        std::ofstream o(slice, std::ios::binary);
        std::vector<char> b(t.parts[0].sectors * 512);
        in.seekg((std::streamoff)(t.parts[0].start * 512));
        in.read(b.data(), (std::streamsize)b.size());
        o.write(b.data(), (std::streamsize)b.size());
    }
    qelsim::Options o = small_run(out);
    o.partitions = 2;
    o.image = img;
    o.partition = 1;
    o.writers = 0;
    o.cycles = 0;
    kmodel::reset_for_test();
    qelsim::Report rep;
    ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
    EXPECT_EQ(rep.table, "MBR partition table, 2 partition(s)");
    EXPECT_EQ(rep.device, "8:1");
    EXPECT_EQ(rep.device_bytes, t.parts[0].sectors * 512);
    ASSERT_EQ(rep.backups.size(), 1u);
    EXPECT_EQ(file_sha(rep.backups[0].image), file_sha(slice));
    EXPECT_NE(qelsim::to_json(o, rep).find("\"partition_table\": \"dos\""), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::remove(img, ec);
    std::filesystem::remove(slice, ec);
    kmodel::reset_for_test();
}

// A generated disk gets a real table: MBR up to four partitions, GPT beyond.
TEST(Qelsim, GeneratedDisksCarryARealTable)
{
    struct Case {
        int partitions;
        const char* table;
    };
    for (const Case& c : {Case{2, "MBR partition table, 2 partition(s)"}, Case{6, "GPT partition table, 6 partition(s)"},
                          Case{0, "no partition table"}}) {
        SCOPED_TRACE(c.partitions);
        std::string out = sim::temp_path("qelsim-gen");
        qelsim::Options o = small_run(out);
        o.size = 64ull << 20;
        o.partitions = c.partitions;
        o.cycles = 0;
        kmodel::reset_for_test();
        qelsim::Report rep;
        ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
        EXPECT_EQ(rep.table, c.table);
        EXPECT_EQ(rep.partitions.size(), (size_t)c.partitions);
        // The whole disk is backed up, its table with it.
        EXPECT_EQ(rep.device, "8:0");
        EXPECT_EQ(rep.device_bytes, o.size);
        if (c.partitions) {
            EXPECT_EQ(rep.partitions[0].first, 2048u);
            qelsim::PartitionTable back;
            ASSERT_EQ(qelsim::read_table(rep.backups[0].image, &back), "");
            ASSERT_EQ(back.parts.size(), (size_t)c.partitions);
            EXPECT_EQ(back.parts[0].start, 2048u);
            EXPECT_EQ(rep.written_region, "partition 1");
        }
        EXPECT_FALSE(std::filesystem::exists(out + "/.table.tmp"));
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
    }
    kmodel::reset_for_test();
}

// On ext2/3/4 (a generated disk made with mkfs.ext4 -d, or a user's ext4 image, with and
// without a partition table) the writers change files through libext2fs and every point passes
// e2fsck -fn with the file tree of its freeze; the user's image is not written.
TEST(Qelsim, Ext4PointsAreCleanAndHoldTheFreezeTree)
{
    struct Case {
        const char* what;
        bool image;
        bool table;
        unsigned block_size;
    };
    for (const Case& c : {Case{"generated, MBR", false, true, 4096}, Case{"image, no table", true, false, 1024},
                          Case{"image, MBR", true, true, 4096}}) {
        SCOPED_TRACE(c.what);
        std::string out = sim::temp_path("qelsim-ext4"), img = sim::temp_path("qelsim-ext4-img");
        qelsim::Options o = small_run(out);
        o.writes = 150;
        std::string before;
        if (c.image) {
            u64 start = 0;
            if (c.table) {  // a table, then the filesystem made inside its first partition
                ASSERT_EQ(make_image(img, 40ll << 20), "");
                qelsim::PartitionTable t;
                ASSERT_EQ(qelsim::write_table(img, "dos", 1, &t), "");
                start = t.parts[0].start * 512;
                std::string fsf = img + ".fs";
                ASSERT_EQ(qelsim::make_ext4(fsf, t.parts[0].sectors * 512, c.block_size), "");
                std::ifstream in(fsf, std::ios::binary);
                std::fstream io(img, std::ios::binary | std::ios::in | std::ios::out);
                std::vector<char> b(t.parts[0].sectors * 512);
                in.read(b.data(), (std::streamsize)b.size());
                io.seekp((std::streamoff)start);
                io.write(b.data(), (std::streamsize)b.size());
                ASSERT_TRUE(io.good());
                ::unlink(fsf.c_str());
            } else {
                ASSERT_EQ(qelsim::make_ext4(img, 24ull << 20, c.block_size), "");
            }
            o.image = img;
            before = file_sha(img);
        } else {
            o.ext4 = true;
            o.size = 32ull << 20;
        }
        kmodel::reset_for_test();
        qelsim::Report rep;
        ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
        EXPECT_EQ(rep.filesystem, "ext2/3/4");
        EXPECT_EQ(rep.block_size, c.block_size);
        EXPECT_EQ(rep.device, "8:0");
        EXPECT_EQ(rep.written_region, c.table || !c.image ? "partition 1" : "the whole disk");
        ASSERT_EQ(rep.backups.size(), 3u);
        for (const auto& b : rep.backups) {
            SCOPED_TRACE(b.image);
            EXPECT_TRUE(b.verified) << b.verify_detail;
            EXPECT_TRUE(b.fs_checked);
            EXPECT_TRUE(b.fsck_clean) << b.fs_detail;
            EXPECT_TRUE(b.tree_equal) << b.fs_detail;
            EXPECT_GT(b.tree_entries, 3u);
        }
        EXPECT_GT(rep.backups[2].tree_entries, rep.backups[0].tree_entries) << "the writers made files";
        EXPECT_EQ(rep.writes_uncovered, 0u);
        // The restored disk: its filesystem where its partition lies.
        std::string fsfile = rep.restored;
        if (!rep.partitions.empty()) fsfile += "?offset=" + std::to_string(rep.partitions[0].first * 512);
        EXPECT_EQ(qelsim::fsck_clean(fsfile), "");
        if (c.image) EXPECT_EQ(file_sha(img), before) << "the user's image was written";
        EXPECT_FALSE(std::filesystem::exists(out + "/.point.img"));
        std::error_code ec;
        std::filesystem::remove_all(out, ec);
        std::filesystem::remove(img, ec);
    }
    kmodel::reset_for_test();
}

// Restore rebuilds any point of the chain and checks it against the checksum recorded at backup
// time; a chain out of order, a damaged delta, a missing map or an output that is one of the
// inputs are refused with their own exit codes.
TEST(Qelsim, RestoresAnyPointAndRefusesABrokenChain)
{
    std::string out = sim::temp_path("qelsim-restore");
    kmodel::reset_for_test();
    qelsim::Report rep;
    ASSERT_EQ(qelsim::run(small_run(out), rep), qelsim::kPass) << qelsim::to_json(small_run(out), rep);
    ASSERT_EQ(rep.backups.size(), 3u);
    const std::string full = rep.backups[0].image, d1 = rep.backups[1].image, d2 = rep.backups[2].image;
    const std::string to = out + "/point.img";
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE("point " + std::to_string(k));
        std::vector<std::string> ds;
        for (int i = 1; i <= k; i++) ds.push_back(rep.backups[(size_t)i].image);
        qelsim::RestoreResult r = qelsim::restore(to, full, ds);
        EXPECT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.digest, rep.backups[(size_t)k].digest);
        EXPECT_EQ(file_sha(to), r.sha256);
        if (!rep.backups[(size_t)k].sha256.empty()) {
            EXPECT_EQ(r.sha256, rep.backups[(size_t)k].sha256);
        }
    }
    struct Bad {
        const char* what;
        std::string out;
        std::vector<std::string> deltas;
        int code;
        std::string message;
    };
    const std::vector<Bad> bad = {
        {"skips a delta", to, {d2}, 3, d2 + " does not apply to " + full},
        {"out of order", to, {d2, d1}, 3, d2 + " does not apply to " + full},
        {"out is an input", d1, {d1}, 2, "--out " + d1 + " is one of the backup files (" + d1 + ")"},
        {"missing", to, {out + "/incr9.delta"}, 3, "cannot read " + out + "/incr9.json: No such file or directory"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        qelsim::RestoreResult r = qelsim::restore(b.out, full, b.deltas);
        EXPECT_EQ(r.code, b.code);
        EXPECT_EQ(r.message.rfind(b.message, 0), 0u) << r.message;
    }
    // A byte changed inside a range of the last delta: restored, but its checksum differs.
    qelsim::ChainMap m;
    ASSERT_EQ(qelsim::read_map(qelsim::map_path_for(d2), &m), "");
    ASSERT_FALSE(m.ranges.empty());
    int fd = ::open(d2.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char c = 0;
    off_t at = (off_t)(m.ranges[0].start * 512);
    ASSERT_EQ(::pread(fd, &c, 1, at), 1);
    c ^= 1;
    ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
    ::close(fd);
    qelsim::RestoreResult r = qelsim::restore(to, full, {d1, d2});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.message.find("the backup recorded " + rep.backups[2].digest), std::string::npos) << r.message;
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    kmodel::reset_for_test();
}

}  // namespace

namespace {

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// A whole disk is backed up with its table and every partition: a GPT image with a 1 MiB
// BIOS-boot partition, a second partition of raw content and an ext4 root; the writers change
// the root; the restored disk has the table and the untouched partitions byte for byte, and its
// root passes e2fsck; the user's image is not written.
TEST(Qelsim, WholeDiskWithItsTableIsBackedUpAndRestored)
{
    std::string out = sim::temp_path("qelsim-disk"), img = sim::temp_path("qelsim-disk-img");
    ASSERT_EQ(make_image(img, 64ll << 20), "");  // 'q' from 3 MiB to 4 MiB: inside partition 2
    qelsim::PartitionTable t;
    ASSERT_EQ(qelsim::write_table(img, "gpt", 3, &t), "");
    ASSERT_EQ(t.parts.size(), 3u);
    std::string fsf = img + ".fs";
    ASSERT_EQ(qelsim::make_ext4(fsf, t.parts[2].sectors * 512, 4096), "");
    {
        std::ifstream in(fsf, std::ios::binary);
        std::fstream io(img, std::ios::binary | std::ios::in | std::ios::out);
        std::vector<char> b(t.parts[2].sectors * 512);
        in.read(b.data(), (std::streamsize)b.size());
        io.seekp((std::streamoff)(t.parts[2].start * 512));
        io.write(b.data(), (std::streamsize)b.size());
        ASSERT_TRUE(io.good());
    }
    ::unlink(fsf.c_str());
    const std::string before = file_sha(img);
    qelsim::Options o = small_run(out);
    o.image = img;
    o.partitions = 2;  // (ignored for an image; small_run's value)
    o.writes = 100;
    kmodel::reset_for_test();
    qelsim::Report rep;
    ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
    EXPECT_EQ(file_sha(img), before) << "the user's image was written";
    EXPECT_EQ(rep.device, "8:0");
    EXPECT_EQ(rep.device_bytes, 64ull << 20);
    EXPECT_EQ(rep.table, "GPT partition table, 3 partition(s)");
    EXPECT_EQ(rep.written_region, "partition 3");
    ASSERT_EQ(rep.partition_reports.size(), 3u);
    EXPECT_EQ(rep.partition_reports[0].content, "no filesystem found");
    EXPECT_EQ(rep.partition_reports[2].content, "ext2/3/4, 4096-byte blocks");
    ASSERT_EQ(rep.backups.size(), 3u);
    for (const auto& b : rep.backups) {
        SCOPED_TRACE(b.image);
        EXPECT_TRUE(b.verified) << b.verify_detail;
        EXPECT_TRUE(b.fsck_clean) << b.fs_detail;
        EXPECT_TRUE(b.tree_equal) << b.fs_detail;
    }
    // The restored disk: the same table, partitions 1 and 2 as they were, a clean root.
    qelsim::PartitionTable back;
    ASSERT_EQ(qelsim::read_table(rep.restored, &back), "");
    ASSERT_EQ(back.parts.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(back.parts[i].start, t.parts[i].start);
        EXPECT_EQ(back.parts[i].sectors, t.parts[i].sectors);
    }
    for (size_t i = 0; i < 2; i++) {
        std::ifstream a(img, std::ios::binary), r(rep.restored, std::ios::binary);
        std::vector<char> x(t.parts[i].sectors * 512), y(x.size());
        a.seekg((std::streamoff)(t.parts[i].start * 512));
        r.seekg((std::streamoff)(t.parts[i].start * 512));
        a.read(x.data(), (std::streamsize)x.size());
        r.read(y.data(), (std::streamsize)y.size());
        EXPECT_TRUE(x == y) << "partition " << i + 1 << " changed";
    }
    EXPECT_EQ(qelsim::fsck_clean(rep.restored + "?offset=" + std::to_string(t.parts[2].start * 512)), "");
    // --partition chooses one; a number the table lacks is a usage error.
    o.partition = 9;
    kmodel::reset_for_test();
    EXPECT_EQ(qelsim::run(o, rep), qelsim::kUsage);
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_EQ(rep.errors[0], "--partition 9: the disk has no partition 9 (GPT partition table, 3 partition(s))");
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::remove(img, ec);
    kmodel::reset_for_test();
}

// A GPT image cut short (its backup header gone) is never read as MBR through its protective
// entry: the run refuses it, or reads the primary header and backs it up as GPT.
TEST(Qelsim, AGptCutShortIsNeverReadAsMbr)
{
    std::string out = sim::temp_path("qelsim-cut"), img = sim::temp_path("qelsim-cut-img");
    ASSERT_EQ(make_image(img, 40ll << 20), "");
    qelsim::PartitionTable t;
    ASSERT_EQ(qelsim::write_table(img, "gpt", 2, &t), "");
    ASSERT_EQ(::truncate(img.c_str(), 39ll << 20), 0);
    qelsim::PartitionTable cut;
    std::string e = qelsim::read_table(img, &cut);
    EXPECT_NE(cut.label, "dos") << e;
    qelsim::Options o = small_run(out);
    o.image = img;
    o.cycles = 0;
    kmodel::reset_for_test();
    qelsim::Report rep;
    int rc = qelsim::run(o, rep);
    EXPECT_NE(rep.table_label, "dos");
    if (rc != qelsim::kPass) {
        EXPECT_EQ(rc, qelsim::kIncomplete);
        ASSERT_FALSE(rep.errors.empty());
        EXPECT_NE(rep.errors[0].find("GPT"), std::string::npos) << rep.errors[0];
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::remove(img, ec);
    kmodel::reset_for_test();
}

// A run that is interrupted, or that cannot complete, leaves the previous chain in --out as it
// was and nothing of its own (no staging files, backing file or lock); a run that completes with
// fewer cycles leaves no older deltas beside its chain; list and verify read the chain.
TEST(Qelsim, AnInterruptedRunLeavesThePreviousChainAsItWas)
{
    std::string out = sim::temp_path("qelsim-int");
    kmodel::reset_for_test();
    qelsim::Report rep;
    qelsim::Options o = small_run(out);
    ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
    const std::vector<std::string> files = listing(out);
    EXPECT_EQ(files, (std::vector<std::string>{"full.img", "full.json", "incr1.delta", "incr1.json", "incr2.delta",
                                               "incr2.json", "restored.img"}));
    std::vector<std::string> shas;
    for (auto& f : files) shas.push_back(file_sha(out + "/" + f));
    for (int point : {0, 1}) {
        SCOPED_TRACE("interrupted after point " + std::to_string(point));
        qelsim::Options again = small_run(out);
        again.seed = 7;
        again.test_interrupt_after = point;
        kmodel::reset_for_test();
        qelsim::Report r2;
        EXPECT_EQ(qelsim::run(again, r2), qelsim::kIncomplete);
        qelsim::request_stop(0);
        ASSERT_FALSE(r2.errors.empty());
        EXPECT_EQ(r2.errors[0], "interrupted by SIGINT; the backup files in " + out + " are as they were before the run");
        EXPECT_EQ(listing(out), files);
        for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(file_sha(out + "/" + files[i]), shas[i]) << files[i];
    }
    // list and verify find the chain and check every point.
    std::string full;
    std::vector<std::string> deltas;
    ASSERT_EQ(qelsim::find_chain(out, &full, &deltas), "");
    EXPECT_EQ(full, out + "/full.img");
    EXPECT_EQ(deltas, (std::vector<std::string>{out + "/incr1.delta", out + "/incr2.delta"}));
    qelsim::RestoreResult v = qelsim::restore("", full, deltas);
    EXPECT_EQ(v.code, 0) << v.message;
    EXPECT_EQ(v.sha256, rep.backups.back().sha256);
    // A completed run with one cycle replaces the chain: no incr2 is left from the first.
    qelsim::Options fewer = small_run(out);
    fewer.cycles = 1;
    kmodel::reset_for_test();
    ASSERT_EQ(qelsim::run(fewer, rep), qelsim::kPass) << qelsim::to_json(fewer, rep);
    EXPECT_EQ(listing(out), (std::vector<std::string>{"full.img", "full.json", "incr1.delta", "incr1.json", "restored.img"}));
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    kmodel::reset_for_test();
}

// A delta holds its own interval's changes: in deterministic mode every write of an interval is
// drained before the next freeze, so what an incremental copies is what its interval wrote, and
// nearly all of it differs from the point before (discards of blocks already zero do not).
// Writers that change nothing make the run fail: nothing was tested.
TEST(Qelsim, DeltasHoldTheirOwnIntervalAndAnIdleRunIsNoPass)
{
    std::string out = sim::temp_path("qelsim-delta");
    qelsim::Options o = small_run(out);
    o.cycles = 3;
    kmodel::reset_for_test();
    qelsim::Report rep;
    ASSERT_EQ(qelsim::run(o, rep), qelsim::kPass) << qelsim::to_json(o, rep);
    ASSERT_EQ(rep.backups.size(), 4u);
    for (size_t k = 1; k < 4; k++) {
        const auto& b = rep.backups[k];
        SCOPED_TRACE("incremental " + std::to_string(k));
        EXPECT_GT(b.bytes_copied, 0u);
        EXPECT_GE(b.bytes_differ * 10, b.bytes_copied * 7) << b.bytes_differ << " of " << b.bytes_copied;
        EXPECT_LT(b.bytes_checked, rep.device_bytes) << "an incremental is checked where it changed";
    }
    o.writers = 0;
    kmodel::reset_for_test();
    EXPECT_EQ(qelsim::run(o, rep), qelsim::kCheckFailed);
    EXPECT_TRUE(rep.nothing_changed);
    ASSERT_FALSE(rep.errors.empty());
    EXPECT_EQ(rep.errors.back(), "the writers changed nothing between the snapshots (--writers 0): the incrementals were not tested");
    EXPECT_NE(qelsim::to_json(o, rep).find("\"fsck_clean\": null"), std::string::npos) << "raw: not applicable";
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    kmodel::reset_for_test();
}

// Driver lines that end in an errno are given its words; others stay as they are.
TEST(Qelsim, ErrnoNumbersAreGivenInWords)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zeroBlock: fallocate failed: -28", "zeroBlock: fallocate failed: -28 (no space left on device)"},
        {"read snapshot at 0 failed (-5): zeroBlock: fallocate failed: -5",
         "read snapshot at 0 failed (-5): zeroBlock: fallocate failed: -5 (input/output error)"},
        {"NO ERROR", "NO ERROR"},
        {"failed: 28", "failed: 28"},
        {"failed: -", "failed: -"},
        {"failed: -99999", "failed: -99999"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(qelsim::in_words(in), want) << in;
}

}  // namespace
