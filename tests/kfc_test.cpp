// Backing file access: the staging buffers in the agent's memory, their windows and write-behind
// gathering, the file's own operations, the error texts, and the I/O priority rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/cow.h"
#include "driver/kfc.h"
#include "platform/model.h"
#include "sim/process.h"

namespace {

// Tests drive the driver's buffered file path with one-page segments, small staging buffers and an
// in-memory file that logs each call made to it. A segment written goes from a kernel page into
// the agent's buffer and reaches the file only on a flush; a read is answered from the buffer,
// which is refilled from the file on a miss. The tests check the buffer's window after these
// steps: pos is the number of bytes held and file_pos the file offset just past them, so the
// window covers file_pos - pos up to file_pos. The last two tests check which I/O priority goes
// with the calls.
constexpr int B = 4096;

// A backing file on a std::vector that counts and logs every call. Its operations reach the
// agent's buffer only through the checked user copies, like a real filesystem.
struct FakeFile {
    // The read and write fakes log on entry with the requested length, so failed and short calls
    // are counted too, and len may exceed what was moved.
    struct Op {
        char kind;  // 'r' read, 'w' write, 'f' fallocate
        long long off;
        long long len;
    };
    std::vector<char> data;
    std::vector<Op> log;
    struct file_operations ops {};
    struct file f {};
    long write_result = 0;  // != 0: every write returns this
    long fallocate_result = 0;
    // The three last_ values are set only by the iterator operations; -1 means no such call has
    // happened yet.
    int last_ioprio = -1;
    int last_ki_flags = -1;
    int last_source = -1;

    // kNone leaves the read and write pointers null in both styles, which is how a file the driver
    // cannot transfer with is built.
    enum Kind { kPlain, kIter, kNone };
    explicit FakeFile(Kind k = kPlain, bool falloc = true) {
        if (k == kPlain) {
            ops.read = &FakeFile::read;
            ops.write = &FakeFile::write;
        } else if (k == kIter) {
            ops.read_iter = &FakeFile::read_iter;
            ops.write_iter = &FakeFile::write_iter;
        }
        if (falloc) ops.fallocate = &FakeFile::fallocate;
        f.f_op = &ops;
        // The operations are static functions, so they find their object through private_data.
        // Since f also points at this object's own ops, a FakeFile must stay where it was built
        // and not be copied.
        f.private_data = this;
        // A nonzero mark that the iterator test expects to find again in ki_flags, proving that
        // the file's flags were carried into the request.
        f.f_iocb_flags = 0x40;
        f.f_count.store(1);
    }
    static FakeFile* of(struct file* f) { return static_cast<FakeFile*>(f->private_data); }
    size_t readable(loff_t pos, size_t len) const {
        // An offset at or past the end must be caught first, since the unsigned subtraction below
        // would wrap. With 6144 bytes of data, a 4096-byte read at 4096 gives 2048.
        if (pos >= (loff_t)data.size()) return 0;
        return std::min(len, data.size() - (size_t)pos);
    }
    void grow(loff_t end) {
        // The file only ever grows here, and a gap before the new data reads as zeros: 4096 bytes
        // written at 12288 into an empty file leave 16384 bytes, the first 12288 of them zero.
        if ((size_t)end > data.size()) data.resize((size_t)end, 0);
    }
    long count(char k) const {
        return std::count_if(log.begin(), log.end(), [k](const Op& o) { return o.kind == k; });
    }

    static ssize_t read(struct file* f, char __user* buf, size_t len, loff_t* pos) {
        FakeFile* ff = of(f);
        size_t n = ff->readable(*pos, len);
        ff->log.push_back({'r', (long long)*pos, (long long)len});
        // copy_to_user returns the number of bytes left uncopied, so nonzero is a failure. At the
        // end of the file n is 0 and the copy is skipped, giving the usual end-of-file result of
        // 0.
        if (n && copy_to_user(buf, ff->data.data() + *pos, n)) return -EFAULT;
        *pos += (loff_t)n;
        return (ssize_t)n;
    }
    static ssize_t write(struct file* f, const char __user* buf, size_t len, loff_t* pos) {
        FakeFile* ff = of(f);
        ff->log.push_back({'w', (long long)*pos, (long long)len});
        // A forced result returns before the data or the position changes, so even a positive
        // value such as 100 stores nothing.
        if (ff->write_result) return ff->write_result;
        ff->grow(*pos + (loff_t)len);
        if (copy_from_user(ff->data.data() + *pos, buf, len)) return -EFAULT;
        *pos += (loff_t)len;
        return (ssize_t)len;
    }
    static ssize_t read_iter(struct kiocb* k, struct iov_iter* it) {
        FakeFile* ff = of(k->ki_filp);
        ff->last_ioprio = k->ki_ioprio;
        ff->last_ki_flags = k->ki_flags;
        ff->last_source = it->data_source;
        size_t len = iov_iter_count(it);
        ff->log.push_back({'r', (long long)k->ki_pos, (long long)len});
        size_t n = ff->readable(k->ki_pos, len);
        // copy_to_iter returns the bytes copied, the reverse of copy_to_user, so a partial copy
        // moves ki_pos by just that part.
        size_t got = n ? copy_to_iter(ff->data.data() + k->ki_pos, n, it) : 0;
        k->ki_pos += (loff_t)got;
        return (ssize_t)got;
    }
    static ssize_t write_iter(struct kiocb* k, struct iov_iter* it) {
        FakeFile* ff = of(k->ki_filp);
        ff->last_ioprio = k->ki_ioprio;
        ff->last_ki_flags = k->ki_flags;
        ff->last_source = it->data_source;
        size_t len = iov_iter_count(it);
        ff->log.push_back({'w', (long long)k->ki_pos, (long long)len});
        if (ff->write_result) return ff->write_result;
        ff->grow(k->ki_pos + (loff_t)len);
        size_t got = copy_from_iter(ff->data.data() + k->ki_pos, len, it);
        k->ki_pos += (loff_t)got;
        return (ssize_t)got;
    }
    static long fallocate(struct file* f, int mode, loff_t off, loff_t len) {
        FakeFile* ff = of(f);
        ff->log.push_back({'f', (long long)off, (long long)len});
        if (ff->fallocate_result) return ff->fallocate_result;
        EXPECT_EQ(mode, FALLOC_FL_ZERO_RANGE);
        // The range may run past the end, so the file must grow before the memset. Growing alone
        // would not do, because bytes already inside the range would keep their old values.
        ff->grow(off + len);
        std::memset(ff->data.data() + off, 0, (size_t)len);
        return 0;
    }
};

// Adds the driver's error prefix, so that tests spell out only the message itself.
bool has_err(const std::string& text) { return kmodel::log_contains(3, "qel: ERROR: " + text); }

// A kernel page holding a pattern, used as a bio segment.
struct Page {
    // Owned by this object and freed in the destructor. A copy would free the same page twice, and
    // a Page has to be gone before TearDown counts allocations, which holds for locals of a test
    // body.
    struct page* p;
    Page() { p = alloc_page(GFP_KERNEL); }
    ~Page() { __free_page(p); }
    char* mem() { return static_cast<char*>(page_address(p)); }
    // The length comes before the offset, as in bio_vec itself: vec(512, 512) covers bytes 512 to
    // 1023 of the page.
    struct bio_vec vec(unsigned len, unsigned off = 0) { return {p, len, off}; }
    void fill(char c) { std::memset(mem(), c, PAGE_SIZE); }
};

class KfcTest : public ::testing::Test {
protected:
    // The order matters: the model is reset before anything is built on it, and the allocation
    // count is taken last so that what the agent and its scope allocate is not mistaken for a
    // leak.
    void SetUp() override {
        kmodel::reset_for_test();
        kmodel::log_clear();
        agent_ = std::make_unique<sim::Process>("vmo-agent", sim::ProcessOptions{});
        scope_ = std::make_unique<sim::TaskScope>(agent_->task());
        base_ = kmodel::alloc_stats().outstanding_allocs;
    }
    // The count is compared while the agent and scope still exist, matching the moment base_ was
    // taken. The scope goes first because it was built on the agent's task.
    void TearDown() override {
        EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base_) << "leak";
        scope_.reset();
        agent_.reset();
    }
    // A staging buffer of `size` bytes in the agent's memory.
    struct user_buffer make_ub(int size) {
        // Zero initialisation gives an empty, clean window. The address stored below is the
        // agent's user address, not a host pointer, so tests that want to see the bytes go through
        // mem().
        struct user_buffer ub {};
        ub.addr = (unsigned long)sim::user_address(agent_->map((size_t)size));
        ub.size = size;
        return ub;
    }
    // Gives the host's view of the buffer, letting a test look at staged bytes without a read that
    // could itself refill the window.
    static char* mem(const struct user_buffer& ub) { return static_cast<char*>(kmodel::user_host_view(ub.addr)); }

    std::unique_ptr<sim::Process> agent_;
    std::unique_ptr<sim::TaskScope> scope_;
    long long base_ = 0;
};

TEST_F(KfcTest, ContiguousWritesReachTheFileAsOneWriteAndStayReadable) {
    FakeFile file;
    struct user_buffer ub = make_ub(3 * B);
    Page pg;
    for (int i = 0; i < 3; i++) {
        pg.fill((char)('a' + i));
        struct bio_vec v = pg.vec(B);
        // The third page brings pos to 12288, the buffer's size, and that alone triggers the
        // flush; no explicit flush_ub call is made in this test.
        EXPECT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, (loff_t)i * B), (unsigned)B);
        if (i < 2) {
            EXPECT_EQ(file.count('w'), 0) << "written before the buffer was full";
        }
    }
    ASSERT_EQ(file.log.size(), 1u);
    EXPECT_EQ(file.log[0].kind, 'w');
    EXPECT_EQ(file.log[0].off, 0);
    EXPECT_EQ(file.log[0].len, 3 * B);
    EXPECT_EQ(file.data[0], 'a');
    EXPECT_EQ(file.data[2 * B + 5], 'c');
    // Clean, window kept.
    EXPECT_EQ(ub.dirty, 0);
    EXPECT_EQ(ub.pos, 3 * B);
    EXPECT_EQ(ub.file_pos, 3 * B);

    // A read of that range is served from memory.
    Page out;
    struct bio_vec r = out.vec(B);
    // The flushed window still covers 0 to 12287, so the read at 4096 finds the second page,
    // filled with 'b', without calling the file.
    EXPECT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &r, B), (unsigned)B);
    EXPECT_EQ(file.count('r'), 0);
    EXPECT_EQ(out.mem()[0], 'b');
}

TEST_F(KfcTest, FlushWithoutResetKeepsTheWindow) {
    FakeFile file;
    struct user_buffer ub = make_ub(3 * B);
    Page pg;
    pg.fill('x');
    struct bio_vec v = pg.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 5 * B), (unsigned)B);
    // With a last argument of 0 the bytes are written and dirty is cleared, but the window stays:
    // one page staged at 20480 keeps pos at 4096 and file_pos at 24576.
    ASSERT_EQ(flush_ub(&file.f, &ub, 0), 1);
    EXPECT_EQ(file.count('w'), 1);
    EXPECT_EQ(ub.dirty, 0);
    EXPECT_EQ(ub.pos, B);
    EXPECT_EQ(ub.file_pos, 6 * B);
    // A clean buffer is not written again.
    ASSERT_EQ(flush_ub(&file.f, &ub, 1), 1);
    EXPECT_EQ(file.count('w'), 1);
    EXPECT_EQ(ub.pos, 0);
    EXPECT_EQ(ub.file_pos, 0);
    EXPECT_EQ(ub.used, 0);
}

TEST_F(KfcTest, WriteThatDoesNotFitRestartsTheBuffer) {
    FakeFile file;
    struct user_buffer ub = make_ub(3 * B);
    Page pg;
    pg.fill('1');
    struct bio_vec v = pg.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 0), (unsigned)B);
    pg.fill('2');
    // Outside the dirty window: its bytes go out first, then a new window starts.
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 10 * B), (unsigned)B);
    ASSERT_EQ(file.log.size(), 1u);
    EXPECT_EQ(file.log[0].off, 0);
    EXPECT_EQ(file.log[0].len, B);
    EXPECT_EQ(ub.dirty, 1);
    EXPECT_EQ(ub.pos, B);
    EXPECT_EQ(ub.file_pos, 11 * B);
    // The new window starts again at the front of the buffer, so the '2' bytes replace the '1'
    // bytes. This is why the old ones had to be written first.
    EXPECT_EQ(mem(ub)[0], '2');

    // Past the capacity though contiguous: the same.
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 11 * B), (unsigned)B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 12 * B), (unsigned)B);  // fills: flushed
    ASSERT_EQ(file.log.size(), 2u);
    EXPECT_EQ(file.log[1].off, 10 * B);
    EXPECT_EQ(file.log[1].len, 3 * B);
    // A clean full buffer restarts without writing anything.
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 13 * B), (unsigned)B);
    EXPECT_EQ(file.log.size(), 2u);
    EXPECT_EQ(ub.pos, B);
    EXPECT_EQ(ub.file_pos, 14 * B);
}

TEST_F(KfcTest, OverlapAtTheWindowsEndExtendsByTheExcessOnly) {
    FakeFile file;
    struct user_buffer ub = make_ub(3 * B);
    Page pg;
    pg.fill('a');
    struct bio_vec v = pg.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 0), (unsigned)B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, B), (unsigned)B);
    pg.fill('b');
    // The window ends at 8192 and this write covers 6144 to 10239, so pos grows by 2048 to 10240.
    // Adding the full 4096 would give 12288, the buffer's size, and cause a flush too early.
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, B + B / 2), (unsigned)B);
    EXPECT_EQ(ub.pos, 2 * B + B / 2);
    EXPECT_EQ(ub.file_pos, 2 * B + B / 2);
    EXPECT_EQ(file.count('w'), 0);
    EXPECT_EQ(mem(ub)[B + B / 2 - 1], 'a');
    EXPECT_EQ(mem(ub)[B + B / 2], 'b');
    EXPECT_EQ(mem(ub)[2 * B + B / 2 - 1], 'b');

    // Wholly inside: only the bytes change.
    pg.fill('c');
    struct bio_vec small = pg.vec(512);
    // Bytes 512 to 1023 lie inside the window, so they are overwritten in place and neither pos
    // nor file_pos moves. The flush below then sends old and new bytes as one write of 10240.
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &small, 512), 512u);
    EXPECT_EQ(ub.pos, 2 * B + B / 2);
    EXPECT_EQ(ub.file_pos, 2 * B + B / 2);
    EXPECT_EQ(ub.dirty, 1);
    EXPECT_EQ(mem(ub)[511], 'a');
    EXPECT_EQ(mem(ub)[512], 'c');
    EXPECT_EQ(mem(ub)[1024], 'a');
    ASSERT_EQ(flush_ub(&file.f, &ub, 0), 1);
    ASSERT_EQ(file.log.size(), 1u);
    EXPECT_EQ(file.log[0].len, 2 * B + B / 2);
    EXPECT_EQ(file.data[600], 'c');
    EXPECT_EQ(file.data[2 * B], 'b');
}

TEST_F(KfcTest, ReadsAreServedFromTheWindowAndRefilledOnAMiss) {
    FakeFile file;
    file.data.resize(8 * B);
    // Each page of the file holds its own letter, so a byte read back tells which page it came
    // from: 'A' for page 0, 'C' for page 2.
    for (size_t i = 0; i < file.data.size(); i++) file.data[i] = (char)('A' + i / B);
    struct user_buffer ub = make_ub(B);
    Page out;
    struct bio_vec r = out.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &r, 2 * B), (unsigned)B);
    EXPECT_EQ(file.count('r'), 1);
    EXPECT_EQ(out.mem()[0], 'C');
    EXPECT_EQ(ub.pos, B);
    EXPECT_EQ(ub.file_pos, 3 * B);

    struct bio_vec part = out.vec(512, 512);
    // The window covers 8192 to 12287, and this read wants 9216 to 9727, so it is a hit.
    ASSERT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &part, 2 * B + 1024), 512u);
    EXPECT_EQ(file.count('r'), 1) << "a hit must not touch the file";

    // Extends past the window: refilled at the read's offset.
    ASSERT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &r, 2 * B + 2048), (unsigned)B);
    EXPECT_EQ(file.count('r'), 2);
    EXPECT_EQ(file.log.back().off, 2 * B + 2048);
    EXPECT_EQ(file.log.back().len, B);
    EXPECT_EQ(ub.file_pos, 3 * B + 2048);
    EXPECT_EQ(out.mem()[0], 'C');
    EXPECT_EQ(out.mem()[2048], 'D');
}

TEST_F(KfcTest, ShortRefillNearTheEndIsAcceptedWhenItCoversTheRead) {
    FakeFile file;
    file.data.assign(B + B / 2, 'z');
    struct user_buffer ub = make_ub(B);
    Page out;
    struct bio_vec r = out.vec(512);
    // The refill asks for the full 4096 bytes at 4096 but the file ends at 6144, so it gets 2048.
    // That covers the 512 needed, and the window records only the bytes that really arrived.
    ASSERT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &r, B), 512u);
    EXPECT_EQ(ub.pos, B / 2);
    EXPECT_EQ(ub.file_pos, B + B / 2);

    // Nothing left at the end: the read fails with both messages.
    kmodel::log_clear();
    // At offset 6144 the refill gets 0 of the 512 bytes needed. The refill and the buffered read
    // each log a message, and the caller sees 0 bytes done.
    EXPECT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &r, B + B / 2), 0u);
    EXPECT_TRUE(has_err("An error occurred while reading from file: offset 6144, length 4096, got 0, needed 512"));
    EXPECT_TRUE(has_err("An error occurred while reading from backing buffer!"));
    EXPECT_EQ(ub.pos, 0) << "a failed refill must not leave an old window behind";
}

TEST_F(KfcTest, OutOfSpaceFailsTheWriteAndDropsTheDirtyBytes) {
    FakeFile file;
    file.write_result = -ENOSPC;
    struct user_buffer ub = make_ub(2 * B);
    Page pg;
    pg.fill('d');
    struct bio_vec v = pg.vec(B);
    // This succeeds although the file refuses writes, because half of the buffer is still free and
    // the page is only staged.
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 4 * B), (unsigned)B);
    // This page fills the buffer and forces the flush, whose failure is reported here. The lost
    // range is 8192 bytes from 16384, so it includes the page accepted by the previous call.
    EXPECT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 5 * B), 0u);
    EXPECT_TRUE(has_err("Out of space on file: offset 16384, length 8192"));
    EXPECT_TRUE(has_err("An error occurred while writing to backing buffer!"));
    EXPECT_EQ(ub.dirty, 0);

    // Any other failed count: the generic text with the buffer's address.
    file.write_result = -EIO;
    kmodel::log_clear();
    EXPECT_EQ(buf_to_file_f_op(1, &file.f, ub.addr, 0, 100, 100), 0);
    char want[200];
    // The driver's text ends in a %p address, so the expected string is built with the kernel's
    // formatter instead of the host's.
    ksnprintf(want, sizeof want, "An error occurred while writing to file: offset 0, length 100, got -5 @ %p",
              (void*)ub.addr);
    EXPECT_TRUE(has_err(want));
}

TEST_F(KfcTest, ShortWriteFailsAFlush) {
    FakeFile file;
    // A positive count below the 4096 bytes asked for must count as a failure, just as a negative
    // one does. The window is still reset, so the unwritten bytes are not kept for another try.
    file.write_result = 100;
    struct user_buffer ub = make_ub(2 * B);
    Page pg;
    pg.fill('d');
    struct bio_vec v = pg.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 0), (unsigned)B);
    EXPECT_EQ(flush_ub(&file.f, &ub, 1), 0);
    EXPECT_EQ(ub.pos, 0);
    EXPECT_EQ(ub.dirty, 0);
}

TEST_F(KfcTest, FilesWithoutOperationsAreReportedAsFailedTransfers) {
    FakeFile file(FakeFile::kNone);
    struct user_buffer ub = make_ub(B);
    Page out;
    struct bio_vec r = out.vec(B);
    // The missing operation turns into -EIO, the -5 in the second message, and then takes the same
    // path as a failed transfer: three messages, one from each level, and 0 bytes for the caller.
    EXPECT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &r, 0), 0u);
    EXPECT_TRUE(has_err("I don't know how to read with this file!"));
    EXPECT_TRUE(has_err("An error occurred while reading from file: offset 0, length 4096, got -5, needed 4096"));
    EXPECT_TRUE(has_err("An error occurred while reading from backing buffer!"));

    EXPECT_EQ(buf_to_file_f_op(1, &file.f, ub.addr, 0, B, B), 0);
    EXPECT_TRUE(has_err("I don't know how to write with this file!"));

    kmodel::log_clear();
    EXPECT_EQ(buf_to_file_f_op(0, nullptr, ub.addr, 0, B, B), 0);
    EXPECT_TRUE(has_err("An IO error occurred: file no longer exists."));
}

TEST_F(KfcTest, IteratorFilesGetADescribedUserBufferAndTheTasksPriority) {
    FakeFile file(FakeFile::kIter);
    struct user_buffer ub = make_ub(2 * B);
    Page pg;
    pg.fill('q');
    struct bio_vec v = pg.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 3 * B), (unsigned)B);
    // One page in a two-page buffer does not trigger a flush, so the test has to ask for it before
    // the file can have seen a call.
    ASSERT_EQ(flush_ub(&file.f, &ub, 1), 1);
    // The direction is seen from the user buffer: it is the source of the data when the file is
    // written and the destination when it is read.
    EXPECT_EQ(file.last_source, ITER_SOURCE);
    EXPECT_EQ(file.last_ki_flags, 0x40);
    EXPECT_EQ(file.last_ioprio, get_task_ioprio_wrapper(current));
    EXPECT_EQ(file.data[3 * B], 'q');

    struct user_buffer rb = make_ub(B);
    Page out;
    struct bio_vec r = out.vec(B);
    ASSERT_EQ(bvec_to_file_f_op(0, &file.f, &rb, &r, 3 * B), (unsigned)B);
    EXPECT_EQ(file.last_source, ITER_DEST);
    EXPECT_EQ(out.mem()[100], 'q');

    // The offset advances only by a positive count.
    loff_t off = 3 * B;
    EXPECT_EQ(read_iter(&file.f, rb.addr, 10, &off), 10);
    EXPECT_EQ(off, 3 * B + 10);
    // Past the end the file returns 0, and the offset must stay as it was instead of moving by the
    // length asked for.
    off = 100 * B;
    EXPECT_EQ(read_iter(&file.f, rb.addr, 10, &off), 0);
    EXPECT_EQ(off, 100 * B);
}

TEST_F(KfcTest, CopyErrorsOnAnUnmappedBufferChangeNothingOutside) {
    FakeFile file;
    file.data.assign(4 * B, 'k');
    struct user_buffer ub = make_ub(2 * B);
    // The mapping is removed while ub still holds its address, so both the copy into the buffer on
    // a write and the refill on a read fail.
    agent_->unmap(kmodel::user_host_view(ub.addr));
    Page pg;
    struct bio_vec v = pg.vec(B);
    EXPECT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 0), 0u);
    EXPECT_TRUE(kmodel::log_contains_substr("Error copying 4096 bytes to user space at address"));
    EXPECT_TRUE(has_err("An error occurred while writing to backing buffer!"));
    // The failed copy must not mark the buffer dirty, or a later flush would send bytes that were
    // never staged.
    EXPECT_EQ(ub.dirty, 0);
    EXPECT_EQ(file.count('w'), 0);
    EXPECT_EQ(bvec_to_file_f_op(0, &file.f, &ub, &v, 0), 0u);
    EXPECT_TRUE(has_err("An error occurred while reading from backing buffer!"));
    EXPECT_EQ(std::string(file.data.begin(), file.data.begin() + 4), "kkkk");
}

TEST_F(KfcTest, EmptySegmentsFail) {
    FakeFile file;
    struct user_buffer ub = make_ub(2 * B);
    Page pg;
    struct bio_vec v = pg.vec(0);
    // The buffered helpers are called directly here. Zero bytes gives 0, the same value as a
    // failure, and neither the window nor the file is touched.
    EXPECT_EQ(bvec_buffered_write(&file.f, &ub, &v, 0), 0);
    EXPECT_EQ(bvec_buffered_read(&file.f, &ub, &v, 0), 0);
    EXPECT_EQ(ub.pos, 0);
    EXPECT_TRUE(file.log.empty());
}

// Every synchronous call on the backing file carries the calling task's I/O priority by the
// kernel's rule: the task's own I/O context first, else its scheduling class and nice level.
// None of the cases is the default 0, so a call that leaves the priority out shows.
TEST_F(KfcTest, FileCallsCarryTheCallingTasksIoPriority) {
    struct Case {
        // The name is used only for the trace, so a failed check says which case it belongs to.
        const char* name;
        unsigned short ctx_prio;
        int policy;
        int nice;
        int want;
    } cases[] = {
        {"set in the I/O context", (unsigned short)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 3), SCHED_NORMAL, 0,
         IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 3)},
        {"the I/O thread's nice level", 0, SCHED_NORMAL, -19, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0)},
        {"idle scheduling", 0, SCHED_IDLE, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 4)},
    };
    struct task_struct* me = current;
    struct io_context* saved_ctx = me->io_context;
    int saved_policy = me->policy, saved_nice = me->nice;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct io_context ioc {};
        // A value of 0 means that no priority is set in the context, which sends the lookup on to
        // the policy and nice level.
        ioc.ioprio = c.ctx_prio;
        me->io_context = &ioc;
        me->policy = c.policy;
        me->nice = c.nice;
        FakeFile file(FakeFile::kIter);
        struct user_buffer ub = make_ub(2 * B);
        Page pg;
        pg.fill('p');
        struct bio_vec v = pg.vec(B);
        ASSERT_EQ(bvec_to_file_f_op(1, &file.f, &ub, &v, 0), (unsigned)B);
        ASSERT_EQ(flush_ub(&file.f, &ub, 1), 1);
        EXPECT_EQ(file.last_ioprio, c.want) << "write";
        // Cleared so that the read check below cannot pass on the value left by the write.
        file.last_ioprio = -1;
        struct user_buffer rb = make_ub(B);
        Page out;
        struct bio_vec r = out.vec(B);
        ASSERT_EQ(bvec_to_file_f_op(0, &file.f, &rb, &r, 0), (unsigned)B);
        EXPECT_EQ(file.last_ioprio, c.want) << "read";
    }
    // Each ioc lives for one pass of the loop only, so the task must get its saved pointer back
    // once the loop is done.
    me->io_context = saved_ctx;
    me->policy = saved_policy;
    me->nice = saved_nice;
}

// A priority is the class times 8192 plus a level, with real time as class 1, best effort 2 and
// idle 3. Without a set priority the level is (nice + 20) / 5: SCHED_RR at nice 5 gives 8192 + 5 =
// 8197, and SCHED_BATCH at 19 gives 16384 + 7 = 16391. A set priority wins over the policy, as the
// SCHED_FIFO row with an idle context shows.
TEST(KfcIoprio, TheKernelsRuleForATask) {
    struct Case {
        // Having no context differs from having one with priority 0: at nice 0 the first gives 0,
        // while the second gives best effort level 4, or 16388.
        bool ctx;
        unsigned short ctx_prio;
        int policy;
        int nice;
        int want;
    } cases[] = {
        {false, 0, SCHED_NORMAL, 0, 0},
        {true, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 3), SCHED_NORMAL, 0, 8195},
        {true, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), SCHED_FIFO, -20, 24576},
        {true, 0, SCHED_NORMAL, -19, 16384},  // the I/O thread: best effort, level 0
        {true, 0, SCHED_NORMAL, 0, 16388},
        {true, 0, SCHED_BATCH, 19, 16391},
        {true, 0, SCHED_IDLE, 0, 24580},
        {true, 0, SCHED_FIFO, -20, 8192},
        {true, 0, SCHED_RR, 5, 8197},
        {true, 0, SCHED_DEADLINE, 0, 8196},
        {true, 0, SCHED_NORMAL, 20, 57344},  // level 8: the invalid priority
    };
    for (const auto& c : cases) {
        struct io_context ioc {};
        ioc.ioprio = c.ctx_prio;
        struct task_struct t {};
        t.io_context = c.ctx ? &ioc : nullptr;
        t.policy = c.policy;
        t.nice = c.nice;
        EXPECT_EQ(get_task_ioprio_wrapper(&t), c.want) << c.policy << " nice " << c.nice;
    }
}

}  // namespace
