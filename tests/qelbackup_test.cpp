// qelbackup's engine on the kernel model: its command line, the change sets it builds from the
// driver's records, its chain state, and whole runs (full, incremental, interrupted, a broken
// tracking, a damaged delta) through the simulated system calls, each point restored and compared
// with the disk's bytes at its snapshot's moment.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/qelbackup.h"
#include "agent/qelbackup_linux.h"
#include "agent/qelsim_chain.h"
#include "sim/files.h"
#include "tests/support/qel_fixture.h"

namespace {

using qelbackup::ChangeSet;
using qelbackup::Extent;

// ------------------------------------------------------------------ the command line

struct ArgCase {
    // The words after the program name; the loop below puts "qelbackup" in front, so the empty
    // list stands for a call with no arguments at all.
    std::vector<const char*> argv;
    // kOk or kUsage, or a negative answer that asks for no run: -1 for --help, -2 for --version.
    int code;
    const char* error;  // a part of the message (code kUsage)
};

TEST(QelbackupArgs, EachCommandLineGetsItsAnswer)
{
    // Accepted lines come first, then the two negative answers, then the refusals. "list
    // --version" lacks --out and still answers -2, so a missing option does not get in the way of
    // it. The --partition rows cover a value below the range (0) and a number with trailing text
    // (2x).
    const ArgCase cases[] = {
        {{"full", "/dev/sda", "--out", "d"}, qelbackup::kOk, ""},
        {{"incremental", "/dev/sda1", "--out", "d", "--store", "/s", "--json", "r.json", "-q"}, qelbackup::kOk, ""},
        {{"restore", "--out", "d", "--to", "x.img", "--point", "2"}, qelbackup::kOk, ""},
        {{"verify", "--out", "d"}, qelbackup::kOk, ""},
        {{"list", "--out", "d"}, qelbackup::kOk, ""},
        {{"full", "--out", "d", "--", "-odd-name"}, qelbackup::kOk, ""},
        {{"--help"}, -1, ""},
        {{"list", "--version"}, -2, ""},
        {{}, qelbackup::kUsage, "no command"},
        {{"backup", "--out", "d"}, qelbackup::kUsage, "unknown command \"backup\""},
        {{"full", "--out", "d"}, qelbackup::kUsage, "needs a DEVICE"},
        {{"full", "/dev/sda"}, qelbackup::kUsage, "needs --out"},
        {{"full", "/dev/sda", "/dev/sdb", "--out", "d"}, qelbackup::kUsage, "unexpected argument \"/dev/sdb\""},
        {{"full", "/dev/sda", "--out"}, qelbackup::kUsage, "--out needs a value"},
        {{"full", "/dev/sda", "--out", "d", "--partition", "0"}, qelbackup::kUsage, "at least 1"},
        {{"full", "/dev/sda", "--out", "d", "--partition", "2x"}, qelbackup::kUsage, "not \"2x\""},
        {{"full", "/dev/sda", "--out", "d", "--frobnicate"}, qelbackup::kUsage, "unknown option --frobnicate"},
        {{"restore", "--out", "d"}, qelbackup::kUsage, "needs --to"},
        {{"list", "--out", "d", "--store", "s"}, qelbackup::kUsage, "--store does not apply to list"},
        {{"verify", "--out", "d", "--to", "x"}, qelbackup::kUsage, "--to does not apply to verify"},
        {{"full", "/dev/sda", "--out", "d", "--point", "1"}, qelbackup::kUsage, "--point does not apply to full"},
    };
    for (auto& c : cases) {
        std::vector<const char*> argv{"qelbackup"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        // The joined words serve only to name the failing row in the messages.
        std::string line;
        for (auto* a : argv) line += std::string(a) + " ";
        qelbackup::Options o;
        std::string err;
        int r = qelbackup::parse_args((int)argv.size(), argv.data(), &o, &err);
        // EXPECT, not ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(r, c.code) << line << ": " << err;
        if (c.code == qelbackup::kUsage) {
            EXPECT_NE(err.find(c.error), std::string::npos) << line << ": " << err;
        }
    }
    // The table checks return codes only. Here the parsed result is looked at as well: the word
    // after "--" has to end up as the device although it begins with a dash.
    qelbackup::Options o;
    std::string err;
    const char* a[] = {"qelbackup", "full", "--out", "d", "--", "-odd-name"};
    ASSERT_EQ(qelbackup::parse_args(6, a, &o, &err), qelbackup::kOk);
    EXPECT_EQ(o.device, "-odd-name");
}

// ------------------------------------------------------------------ change sets and state

qelbackup::Layout two_partitions()
{
    // sdx1 covers sectors 2048 to 6047 and sdx2 covers 6048 to 9047, so the two touch. What is
    // left of the 10000 sectors is 0 to 2047 and 9048 to 9999.
    qelbackup::Layout l;
    l.path = "/dev/sdx";
    l.sectors = 10000;
    // The second value is the device number with the major above 20 bits of minor, so 8:1 is 8 <<
    // 20 | 1. Records are matched to members by it, and by_dev is keyed by it.
    l.members = {{"sdx1", 8u << 20 | 1, 2048, 4000, "/a"}, {"sdx2", 8u << 20 | 2, 6048, 3000, "/b"}};
    return l;
}

TEST(QelbackupChanges, RecordsBecomeAlignedRangesOfTheBackedUpDevice)
{
    qelbackup::Layout l = two_partitions();
    agent::Drain d;
    // Each record is major, minor, first sector within the partition, sector count. The first two
    // touch (10, then 11 to 13). 8:3 and 121:1 are not in the layout. The last one starts on the
    // final sector of sdx2, which has 3000, and runs 49 sectors beyond it.
    d.records = {{8, 1, 10, 1}, {8, 1, 11, 3}, {8, 2, 0, 8}, {8, 3, 0, 8}, {121, 1, 0, 8}, {8, 2, 2999, 50}};
    ChangeSet c;
    c.add(d, l);
    c.compact();
    // Only records of members count here; the one that overruns its partition is still one of
    // them.
    EXPECT_EQ(c.records, 4u);
    EXPECT_EQ(c.foreign, 2u);  // another partition, a snapshot device
    EXPECT_TRUE(c.complete);
    ASSERT_EQ(c.by_dev[8u << 20 | 1].size(), 1u);  // 10+1 and 11+3 merged
    EXPECT_EQ(c.by_dev[8u << 20 | 1][0].start, 10u);
    EXPECT_EQ(c.by_dev[8u << 20 | 1][0].count, 4u);
    // On the disk: shifted by each partition's start, rounded out to 4 KiB; the record reaching
    // past sdx2's end is cut at it.
    auto v = c.on_device(l, 8);
    // With 8-sector blocks, sdx1's sectors 10 to 13 are disk sectors 2058 to 2061 and widen to
    // 2056 to 2063. sdx2's first record already fills the block at 6048. Its sector 2999 is disk
    // sector 9047, whose block starts at 9040, that is 6048 + 2992, and ends exactly at the
    // partition's end.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].start, 2056u);
    EXPECT_EQ(v[0].count, 8u);
    EXPECT_EQ(v[1].start, 6048u);
    EXPECT_EQ(v[1].count, 8u);
    EXPECT_EQ(v[2].start, 6048u + 2992);
    EXPECT_EQ(v[2].count, 8u);

    agent::Drain broken;
    // A drain that reports tracking as off may have missed writes, so even without a single record
    // it has to make the set incomplete.
    broken.tracking = false;
    ChangeSet c2;
    c2.add(broken, l);
    EXPECT_FALSE(c2.complete);
    c.add(c2);
    EXPECT_FALSE(c.complete) << "a set joined with an incomplete one is incomplete";

    ChangeSet back;
    // An empty string means success for to_json's counterpart, as for the other calls here that
    // return a text. c2 brought no ranges, so the three from before must come back, together with
    // the incomplete mark.
    ASSERT_EQ(qelbackup::from_json(qelbackup::to_json(c), &back), "");
    EXPECT_EQ(back.on_device(l, 8).size(), 3u);
    EXPECT_FALSE(back.complete);
    EXPECT_EQ(back.records, c.records);
    // Valid JSON without the other fields is refused too; otherwise a truncated set could pass for
    // one with no changes.
    EXPECT_NE(qelbackup::from_json("{\"complete\": true}", &back), "");
    EXPECT_NE(qelbackup::from_json("not json", &back), "");
}

TEST(QelbackupChanges, GapsAreWhatNoMemberCovers)
{
    // Nothing is reported between the members, because sdx1 ends at 2048 + 4000 = 6048, where sdx2
    // begins. The tail is 10000 - 9048 = 952 sectors.
    auto g = qelbackup::gaps(two_partitions());
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].start, 0u);
    EXPECT_EQ(g[0].count, 2048u);
    EXPECT_EQ(g[1].start, 9048u);
    EXPECT_EQ(g[1].count, 952u);
}

// The directory must not exist yet, since mkdir fails on an existing one. That is recorded as a
// test failure, but the path is returned all the same. The caller removes the directory with
// remove_tree.
std::string temp_dir(const std::string& stem)
{
    std::string d = sim::temp_path(stem);
    EXPECT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    return d;
}
std::vector<std::string> names(const std::string& dir)
{
    // A directory that cannot be opened yields an empty list, the same as an empty directory.
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) v.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, and the tests compare this list with literal ones.
    std::sort(v.begin(), v.end());
    return v;
}
// Handles flat directories only: unlink does not remove a subdirectory, and rmdir then fails on
// what remains. Neither result is checked.
void remove_tree(const std::string& dir)
{
    for (auto& n : names(dir)) ::unlink((dir + "/" + n).c_str());
    ::rmdir(dir.c_str());
}
// A file that cannot be opened reads as an empty string, so a comparison of two results does not
// prove that the file exists.
std::string slurp(const std::string& p)
{
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(QelbackupState, WrittenAtomicallyAndReadBackOrRefused)
{
    std::string dir = temp_dir("qbstate");
    qelbackup::ChainState s;
    s.chain = 3;
    s.device = "/dev/sdx";
    s.device_bytes = 10000 * 512;
    s.members = two_partitions().members;
    qelbackup::Point p;
    p.kind = "full";
    p.file = "c3-full.img";
    p.snapshots = {4, 5};
    p.sha256 = "ab";
    s.points.push_back(p);
    ASSERT_EQ(qelbackup::write_state(dir, s), "");
    // The listing must hold the state file and nothing else, which also shows that any file used
    // on the way was renamed or removed.
    EXPECT_EQ(names(dir), std::vector<std::string>{"chain.json"}) << "a temporary file was left";
    qelbackup::ChainState r;
    bool exists = false;
    ASSERT_EQ(qelbackup::read_state(dir, &r, &exists), "");
    EXPECT_TRUE(exists);
    EXPECT_EQ(r.chain, 3);
    ASSERT_EQ(r.members.size(), 2u);
    EXPECT_EQ(r.members[1].kdev, 8u << 20 | 2);
    ASSERT_EQ(r.points.size(), 1u);
    EXPECT_EQ(r.points[0].snapshots, (std::vector<int>{4, 5}));

    struct Bad {
        std::string text, says;
    } bad[] = {
        {"{", "not JSON"},
        {"{\"version\": 99}", "format 99"},
        {"{\"version\": 1, \"chain\": 1}", "not a chain state"},
    };
    // The three texts fail at different stages: parsing, the format number, and the fields needed
    // once the number is accepted. The temporary stream is closed at the end of its statement, so
    // the text is on disk before read_state opens the file.
    for (auto& b : bad) {
        std::ofstream(dir + "/chain.json") << b.text;
        std::string e = qelbackup::read_state(dir, &r, &exists);
        EXPECT_NE(e.find(b.says), std::string::npos) << b.text << " -> " << e;
    }
    remove_tree(dir);
    // A missing state is not an error: the text is empty and only exists tells the caller that
    // there is no chain yet.
    ASSERT_EQ(qelbackup::read_state(dir, &r, &exists), "");
    EXPECT_FALSE(exists);
}

// A device that is not a block device, or not there, is refused with the cause in words; the
// backing file is refused on a filesystem being backed up unless the user asks for it.
TEST(QelbackupLinux, DevicesAndStoresAreCheckedBeforeAnythingRuns)
{
    std::string dir = temp_dir("qbstore");
    qelbackup::Layout l;
    std::string e = qelbackup::discover(dir, 0, &l);
    EXPECT_EQ(e, dir + " is not a block device");
    e = qelbackup::discover(dir + "/missing", 0, &l);
    EXPECT_NE(e.find("No such file or directory"), std::string::npos) << e;

    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    l.path = "/dev/src";
    // The member gets the device number of the filesystem that holds the temporary directory,
    // packed as in two_partitions. To check_store, the directory therefore lies on the source.
    l.members = {{"src1", (uint32_t)(major(st.st_dev) << 20 | minor(st.st_dev)), 0, 100, "/srv (ext4)"}};
    qelbackup::Options o;
    o.out = dir;
    e = qelbackup::check_store(o, l);
    EXPECT_NE(e.find("on the filesystem being backed up (src1 mounted on /srv (ext4))"), std::string::npos) << e;
    o.store_on_source = true;
    EXPECT_EQ(qelbackup::check_store(o, l), "");
    o.store_on_source = false;
    l.members[0].mountpoint.clear();  // not mounted: nothing of it is written through a filesystem
    EXPECT_EQ(qelbackup::check_store(o, l), "");
    // The output directory is still valid, so the error can only come from the separate store
    // path.
    o.store = dir + "/none";
    e = qelbackup::check_store(o, l);
    EXPECT_NE(e.find("No such file or directory"), std::string::npos) << e;
    remove_tree(dir);
}

// While a keeper holds the machine's keeper lock, runs for other chains are refused; its own
// chain's runs are not.
TEST(QelbackupLinux, AnotherChainsKeeperRefusesTheRun)
{
    std::string dir = temp_dir("qbrun");
    // Moves the lock file into the temporary directory, so the test neither sees nor disturbs a
    // keeper running on this machine. The variable is process-wide and is unset at the end.
    ASSERT_EQ(::setenv("QELBACKUP_RUN_DIR", dir.c_str(), 1), 0);
    EXPECT_EQ(qelbackup::other_keeper("/chains/a"), "") << "no lock file: nothing to refuse";
    const std::string lock = qelbackup::machine_lock_path();
    EXPECT_EQ(lock, dir + "/qelbackup.keeper");
    // The first line names the keeper's chain; the refusal below quotes it.
    std::ofstream(lock) << "/chains/a\n1234\n";
    EXPECT_EQ(qelbackup::other_keeper("/chains/b"), "") << "a lock file nobody holds";
    // A flock belongs to the open file description, not to the process. The lock taken through
    // this descriptor therefore conflicts with one tried through another open of the file, even
    // from this same test.
    int fd = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::string e = qelbackup::other_keeper("/chains/b");
    EXPECT_NE(e.find("the change tracking of /chains/a is kept on this machine"), std::string::npos) << e;
    EXPECT_NE(e.find("qelbackup release --out /chains/a"), std::string::npos) << e;
    // The lock is still held here; the chain named in the file matches the caller's, so the run
    // may go on.
    EXPECT_EQ(qelbackup::other_keeper("/chains/a"), "");
    ::close(fd);
    // Closing the descriptor dropped the lock while the file kept its text, so a file left behind
    // does not block other chains.
    EXPECT_EQ(qelbackup::other_keeper("/chains/b"), "");
    ::unsetenv("QELBACKUP_RUN_DIR");
    remove_tree(dir);
}

// ------------------------------------------------------------------ whole runs on the model

class QelbackupRun : public qeltest::QelFixture {
protected:
    QelbackupRun()
    {
        // Set in the constructor because SetUp hands over to QelFixture::SetUp first, and the
        // options have to be in place by then.
        fixture_options_.open_control = false;
        fixture_options_.clock_speed = 100.0;
    }
    void SetUp() override
    {
        QelFixture::SetUp();
        // Two partitions of 8192 sectors (4 MiB) each, the first at sector 2048 and the second at
        // 10240.
        disk_ = &make_mounted_disk(2, 8192, 4096, "sdq");
        std::vector<u8> v(8192 * 512);
        // 7 is odd, so each run of 256 bytes holds every byte value once, starting 3, 10, 17.
        for (size_t i = 0; i < v.size(); i++) v[i] = (u8)(i * 7 + 3);
        disk_->write_raw(2048, v.data(), v.size());
        disk_->write_raw(2048 + 8192, v.data(), v.size());
        std::vector<u8> table(2048 * 512, 0x5a);
        disk_->write_raw(0, table.data(), table.size());
        layout_.path = "/dev/sdq";
        layout_.sectors = disk_->capacity();
        layout_.members = {{"sdq1", (uint32_t)disk_->partition_dev(1), 2048, 8192, "/a"},
                           {"sdq2", (uint32_t)disk_->partition_dev(2), 2048 + 8192, 8192, "/b"}};
        out_ = temp_dir("qbchain");
        ag_ = std::make_unique<agent::Agent>(agent());
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an
        // opened agent.
        ASSERT_TRUE(ag_->open());
        ASSERT_TRUE(ag_->bind_kernel_functions());
        env_.agent = ag_.get();
        env_.tracker = &tracker_;
        env_.interrupted = &interrupted_;
        env_.say = &say_;
        // Reads the disk object directly, not through a snapshot; the empty string reports
        // success.
        env_.read_live = [this](uint64_t off, void* buf, size_t len) {
            disk_->read_raw(off / 512, buf, len);
            return std::string();
        };
        // While the snapshots exist: note the disk as it is (the point's bytes), then change it
        // behind the snapshots' back.
        env_.run_exec = [this](const std::vector<int>& ids, int, const std::string&) {
            snapshot_ids_ = ids;
            at_freeze_.assign(disk_->capacity() * 512, 0);
            // Copied before during_ runs, so its writes are not part of the bytes a point is
            // expected to hold.
            disk_->read_raw(0, at_freeze_.data(), at_freeze_.size());
            if (during_) during_();
            return 0;
        };
    }
    void TearDown() override
    {
        ag_.reset();
        // After a failure the chain's files stay on disk.
        if (!HasFailure()) remove_tree(out_);
        QelFixture::TearDown();
    }
    qelbackup::Options opts(const char* command)
    {
        qelbackup::Options o;
        o.command = command;
        o.device = layout_.path;
        o.out = out_;
        o.exec = "note";
        o.quiet = true;
        return o;
    }
    // Passes layout_ straight to the engine, so discover, which needs a real block device, is not
    // involved. tracker_ lives in the fixture and carries the tracking from one run to the next.
    int run(const char* command, qelbackup::Report* rep)
    {
        qelbackup::Options o = opts(command);
        return qelbackup::backup(o, layout_, env_, rep);
    }
    // A write through partition part's filesystem (from another process), and one to the table.
    void fs_write(int part, u64 sector, u64 count, u8 fill)
    {
        // part counts from 1 and sector is relative to that partition: part 2, sector 40 is disk
        // sector 10280.
        std::vector<u8> v(count * 512, fill);
        if (!writer_) writer_ = &machine().spawn("writer");
        int rc = writer_->call([&] { return mounted_fs()[part - 1]->write(sector * 512, v.data(), v.size()); });
        // The ASSERT leaves only this helper; the calling test records the failure and continues.
        ASSERT_EQ(rc, 0);
    }
    // Restores point k and compares it with the bytes noted at its snapshot's moment.
    void expect_point(int k, const std::vector<u8>& want)
    {
        qelbackup::Options o = opts("restore");
        o.exec.clear();
        o.point = k;
        // The image goes into the chain's directory and is unlinked right after reading, so that
        // later listings of out_ do not contain it.
        o.to = out_ + "/restored.img";
        qelbackup::Report rep;
        ASSERT_EQ(qelbackup::restore(o, say_, nullptr, &rep), qelbackup::kOk) << (rep.errors.empty() ? "" : rep.errors[0]);
        std::string got = slurp(o.to);
        ::unlink(o.to.c_str());
        // Must hold before the loop, which reads want.size() bytes from both buffers.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i += 512)
            ASSERT_EQ(std::memcmp(got.data() + i, want.data() + i, 512), 0) << "point " << k << " differs in sector " << i / 512;
    }

    sim::MemoryDisk* disk_ = nullptr;
    qelbackup::Layout layout_;
    std::string out_;
    std::unique_ptr<agent::Agent> ag_;
    qelbackup::MemoryTracker tracker_;
    // Holds the number of the signal that arrived, 0 for none.
    std::atomic<int> interrupted_{0};
    qelbackup::Say say_{true};
    qelbackup::Env env_;
    std::vector<int> snapshot_ids_;
    std::vector<u8> at_freeze_;
    std::function<void()> during_;
    sim::Process* writer_ = nullptr;
};

TEST_F(QelbackupRun, FullThenIncrementalsHoldEachPointAndOnlyItsInterval)
{
    // Writes during the copy must not reach the point: the snapshots keep the freeze's bytes.
    during_ = [this] { fs_write(1, 104, 16, 0xee); };
    qelbackup::Report r0;
    ASSERT_EQ(run("full", &r0), qelbackup::kOk) << (r0.errors.empty() ? "" : r0.errors[0]);
    EXPECT_EQ(r0.kind, "full");
    EXPECT_EQ(r0.point, 0);
    ASSERT_EQ(r0.members.size(), 2u);
    EXPECT_EQ(r0.members[0].id, snapshot_ids_[0]);
    EXPECT_GE(r0.members[0].id, 1);
    // Copied because the next run overwrites at_freeze_.
    std::vector<u8> p0 = at_freeze_;
    EXPECT_EQ(names(out_), (std::vector<std::string>{"c1-full.img", "c1-full.json", "chain.json"}))
        << "the backing files or partial files were left";
    expect_point(0, p0);

    // Interval 1: the write made during the copy above, one more on partition 2, a byte of the
    // table. Nothing is written while this copy runs.
    during_ = nullptr;
    fs_write(2, 40, 8, 0x11);
    std::vector<u8> t(512, 0x77);
    // Sector 3 lies before the first partition, so no record of a member can name it; the change
    // has to be found some other way. It costs the whole block of sectors 0 to 7.
    disk_->write_raw(3, t.data(), t.size());
    qelbackup::Report r1;
    ASSERT_EQ(run("incremental", &r1), qelbackup::kOk) << (r1.errors.empty() ? "" : r1.errors[0]);
    EXPECT_EQ(r1.kind, "incremental") << r1.reason;
    EXPECT_EQ(r1.point, 1);
    std::vector<u8> p1 = at_freeze_;
    expect_point(1, p1);
    // The delta holds the three changed places, 4 KiB blocks each, and all of it differs.
    EXPECT_EQ(r1.ranges, 3u);
    // 16 sectors written during the full copy, 8 on partition 2 and 8 for the table's block: 32
    // sectors, 16384 bytes.
    EXPECT_EQ(r1.bytes_copied, (16 + 8 + 8) * 512u);
    // Differing data is counted in larger units than bytes. The fill 0x11 equals the old pattern
    // at byte 2 of every 256 (2 * 7 + 3 = 17), yet the whole block counts as differing.
    EXPECT_EQ(r1.bytes_differing, r1.bytes_copied);

    // Interval 2: nothing written; the delta is empty, not interval 1's again.
    qelbackup::Report r2;
    ASSERT_EQ(run("incremental", &r2), qelbackup::kOk);
    EXPECT_EQ(r2.kind, "incremental");
    EXPECT_EQ(r2.bytes_copied, 0u) << "interval 1's changes were copied again";
    expect_point(2, at_freeze_);
    // Point 0 is restored again to show that the later deltas left the full image alone.
    expect_point(0, p0);

    qelbackup::Options v = opts("verify");
    qelbackup::Report rv;
    EXPECT_EQ(qelbackup::verify(v, say_, nullptr, &rv), qelbackup::kOk);
    EXPECT_TRUE(ag_->list_sessions().value.empty()) << "a snapshot session was left";
}

TEST_F(QelbackupRun, AnInterruptedRunLeavesTheChainAndItsChangesAsTheyWere)
{
    qelbackup::Report r0;
    ASSERT_EQ(run("full", &r0), qelbackup::kOk);
    std::vector<u8> p0 = at_freeze_;
    fs_write(1, 8, 8, 0x21);
    // Taken after the full run and before the interrupted one, as the reference for both
    // comparisons below.
    const std::string before = slurp(out_ + "/chain.json");
    const auto files = names(out_);
    // The signal comes while the snapshots exist, before the copy.
    during_ = [this] { interrupted_.store(2); };
    qelbackup::Report ri;
    EXPECT_EQ(run("incremental", &ri), qelbackup::kIncomplete);
    ASSERT_FALSE(ri.errors.empty());
    // Signal 2 is SIGINT on Linux, and the message names it.
    EXPECT_NE(ri.errors.back().find("interrupted by SIGINT"), std::string::npos) << ri.errors.back();
    EXPECT_EQ(slurp(out_ + "/chain.json"), before);
    EXPECT_EQ(names(out_), files) << "the interrupted run left or removed files";
    EXPECT_TRUE(ag_->list_sessions().value.empty()) << "a snapshot session was left";

    // The changes it had drained are not lost: the next incremental still holds the write.
    interrupted_.store(0);
    // The hook has to go as well, or it would set the flag again during the next run.
    during_ = nullptr;
    qelbackup::Report r1;
    ASSERT_EQ(run("incremental", &r1), qelbackup::kOk);
    EXPECT_EQ(r1.kind, "incremental") << r1.reason;
    // The interrupted run used up no point number.
    EXPECT_EQ(r1.point, 1);
    EXPECT_EQ(r1.bytes_differing, 8 * 512u);
    expect_point(1, at_freeze_);
    expect_point(0, p0);
}

TEST_F(QelbackupRun, BrokenTrackingMakesAFullCopyThatStartsANewChain)
{
    qelbackup::Report r0;
    ASSERT_EQ(run("full", &r0), qelbackup::kOk);
    fs_write(2, 8, 8, 0x31);
    tracker_.held = false;  // as after a reload: nobody kept the tracking
    qelbackup::Report r1;
    ASSERT_EQ(run("incremental", &r1), qelbackup::kOk);
    EXPECT_EQ(r1.kind, "full");
    EXPECT_NE(r1.reason.find("no change tracking was kept since point 0"), std::string::npos) << r1.reason;
    // The chain number goes from 1 to 2 and the points start again at 0, since a delta cannot be
    // built on an interval with unknown writes.
    EXPECT_EQ(r1.chain, 2);
    EXPECT_EQ(r1.point, 0);
    EXPECT_EQ(names(out_), (std::vector<std::string>{"c2-full.img", "c2-full.json", "chain.json"}))
        << "the older chain's files were not removed";
    expect_point(0, at_freeze_);

    // The driver saying the list is incomplete has the same effect.
    tracker_.pending.complete = false;
    qelbackup::Report r2;
    // The full copy just made started the tracking anew, so the reason must now name the
    // incomplete list and not a missing keeper.
    ASSERT_EQ(run("incremental", &r2), qelbackup::kOk);
    EXPECT_EQ(r2.kind, "full");
    EXPECT_NE(r2.reason.find("incomplete"), std::string::npos) << r2.reason;
}

TEST_F(QelbackupRun, ADamagedDeltaFailsVerifyAndRestore)
{
    qelbackup::Report r0, r1;
    ASSERT_EQ(run("full", &r0), qelbackup::kOk);
    fs_write(1, 0, 8, 0x41);
    ASSERT_EQ(run("incremental", &r1), qelbackup::kOk);
    ASSERT_EQ(r1.kind, "incremental");
    std::string delta = out_ + "/" + r1.file;
    qelsim::ChainMap m;
    // The map lists which disk ranges the delta holds. The damage has to fall inside one of them
    // to change what the point reads as.
    ASSERT_EQ(qelsim::read_map(qelsim::map_path_for(delta), &m), "");
    ASSERT_FALSE(m.ranges.empty());
    {
        // Opening for both reading and writing keeps the file's contents; the enclosing block
        // closes the stream, so the byte is written out before verify reads the file.
        std::fstream f(delta, std::ios::in | std::ios::out | std::ios::binary);
        // The delta is addressed by disk offset, so the range's start sector times 512 is its
        // place in the file. Byte 5 there holds the fill 0x41 and becomes 0x99.
        f.seekp((std::streamoff)(m.ranges[0].start * 512 + 5));
        f.put('\x99');
    }
    qelbackup::Options v = opts("verify");
    qelbackup::Report rv;
    EXPECT_EQ(qelbackup::verify(v, say_, nullptr, &rv), qelbackup::kCheckFailed);
    ASSERT_FALSE(rv.errors.empty());
    EXPECT_NE(rv.errors[0].find("point 1 reads as sha256"), std::string::npos) << rv.errors[0];
    qelbackup::Options o = opts("restore");
    // No point is chosen, and the restore still has to fail on the damaged delta instead of
    // reporting success.
    o.to = out_ + "/r.img";
    qelbackup::Report rr;
    EXPECT_EQ(qelbackup::restore(o, say_, nullptr, &rr), qelbackup::kCheckFailed);
    ::unlink(o.to.c_str());
    // Point 0 is still good.
    v.point = 0;
    qelbackup::Report rv0;
    // Point 0 rests on the full image alone, so the damaged delta does not affect it.
    EXPECT_EQ(qelbackup::verify(v, say_, nullptr, &rv0), qelbackup::kOk);
}

}  // namespace
