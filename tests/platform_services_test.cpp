// The kernel model's tasks, user memory, files, log, symbols, character devices and rbtree.
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include "platform/block_model.h"
#include "platform/internal.h"
#include "tests/platform_fixture.h"

namespace {

// Memory for a process to map: the kernel is handed `user`, the test itself reads `host`.
struct UserBuf {
    // Two views of one allocation: `host` comes from the allocator and `user` is derived from it,
    // so a byte sits at the same offset in both.
    explicit UserBuf(size_t n)
        : len(n), host((char*)kmodel::user_memory_alloc(n)), user((char*)kmodel::user_address(host)) {}
    // The memory goes back through the `host` view with the length it was allocated with, so
    // neither member may change in between.
    ~UserBuf() { kmodel::user_memory_free(host, len); }
    // Moves an offset from one view to the other, so user + 4101 becomes host + 4101. There is no
    // range check, and one test relies on that to reach the byte just past the end.
    char* host_of(char* u) const { return host + (u - user); }
    // Members are initialised in the order they are declared here. `host` needs to stay ahead of
    // `user`, whose value is computed from it.
    size_t len;
    char* host;
    char* user;
};

// ---- tasks ----

using Tasks = PlatformTest;

TEST_F(Tasks, ProcessesThreadsAndCurrent) {
    struct task_struct* init = kmodel::init_task();
    EXPECT_EQ(init->pid, 1);
    EXPECT_STREQ(init->comm, "init");
    EXPECT_EQ(current, init);  // an unattached thread runs as init
    EXPECT_TRUE(capable(CAP_SYS_ADMIN));

    // The credentials made here are what lets the capable() check fail further down, while init
    // passes the same check.
    struct task_struct* p = kmodel::create_process("vmo-agent-with-a-long-name", init, kmodel::make_cred(1000, false));
    struct task_struct* t = kmodel::create_thread(p, "worker");
    EXPECT_GE(p->pid, 100);
    EXPECT_EQ(p->tgid, p->pid);
    EXPECT_STREQ(p->comm, "vmo-agent-with-");  // 15 bytes and the terminator
    EXPECT_EQ(t->tgid, p->pid);
    EXPECT_NE(t->pid, p->pid);
    EXPECT_EQ(t->group_leader, p);
    EXPECT_EQ(t->parent, init);  // a thread's parent is its process's parent
    EXPECT_EQ(t->sighand, p->sighand);
    EXPECT_EQ(t->files, p->files);
    EXPECT_EQ(t->mm, p->mm);
    EXPECT_NE(p->mm, nullptr);
    EXPECT_EQ(p->io_context, nullptr);
    // The signal handlers are shared between the threads of a process, but not between a process
    // and the parent that created it.
    EXPECT_NE(p->sighand, init->sighand);

    std::thread([&] {
        // `current` belongs to the host thread, so the switch is made on a thread of its own and
        // the test's main thread goes on running as init.
        kmodel::attach_current(t);
        EXPECT_EQ(current, t);
        EXPECT_FALSE(capable(CAP_SYS_ADMIN));
        unsigned long flags;
        spin_lock_irqsave(&current->sighand->siglock, flags);  // initialised with its class
        spin_unlock_irqrestore(&current->sighand->siglock, flags);
        task_lock(current);
        task_unlock(current);
        kmodel::detach_current();
        EXPECT_EQ(current, init);
    }).join();

    // Values outside -20..19 are clamped rather than refused: -100 becomes -20 and 20 becomes 19,
    // while both limits themselves pass unchanged.
    struct { long in; int out; } nices[] = {{-100, -20}, {-20, -20}, {0, 0}, {19, 19}, {20, 19}, {5, 5}};
    for (auto& n : nices) {
        set_user_nice(t, n.in);
        EXPECT_EQ(t->nice, n.out) << n.in;
    }
    __set_task_comm(t, "0123456789abcdefXYZ", TASK_COMM_LEN);
    EXPECT_STREQ(t->comm, "0123456789abcde");
    // A short name after a long one shows that the terminator is written too. Without it the old
    // tail would remain and comm would read "ab23456789abcde".
    __set_task_comm(t, "ab", TASK_COMM_LEN);
    EXPECT_STREQ(t->comm, "ab");

    struct task_struct* k = kmodel::create_kthread("qel-io");
    EXPECT_TRUE(k->flags & PF_KTHREAD);
    EXPECT_EQ(k->mm, nullptr);
    kmodel::destroy_task(k);
    // The thread goes before its process, whose files, mm and sighand it shares.
    kmodel::destroy_task(t);
    kmodel::destroy_task(p);
    expect_none();
}

TEST_F(Tasks, SignalFlags) {
    // Parent and credentials may both be null for a process whose test needs neither.
    struct task_struct* p = kmodel::create_process("sig", nullptr, nullptr);
    EXPECT_FALSE(signal_pending(p));
    kmodel::send_signal(p, 9);
    EXPECT_TRUE(signal_pending(p));
    EXPECT_TRUE(test_tsk_thread_flag(p, TIF_SIGPENDING));
    // signal_pending() follows this one flag, so clearing it is enough to make the signal no
    // longer pending.
    clear_tsk_thread_flag(p, TIF_SIGPENDING);
    EXPECT_FALSE(signal_pending(p));
    // A second signal is needed because the first was already cleared by hand; otherwise
    // flush_signals() would have nothing to do and the check after it would prove nothing.
    kmodel::send_signal(p, 15);
    flush_signals(p);
    EXPECT_FALSE(signal_pending(p));
    kmodel::destroy_task(p);
}

// ---- user memory ----

using UserMem = PlatformTest;

// Bytes that nothing wrote since their allocation (debug builds fill them) reaching user space
// are reported with where they start; written data, zeroed memory and short runs of the fill
// value that data may hold are not.
TEST_F(UserMem, BytesNeverWrittenSinceAllocationAreReportedOnTheirWayToUserSpace) {
#ifdef NDEBUG
    GTEST_SKIP() << "optimised builds do not fill fresh memory";
#endif
    struct task_struct* p = kmodel::create_process("user", nullptr, nullptr);
    UserBuf ub(4096);
    char* ubuf = ub.user;
    // The whole page is mapped writable, so each copy below succeeds and the cases differ just in
    // what the source bytes hold.
    kmodel::map_user_region(p->mm, ubuf, 4096, true);
    std::thread([&] {
        kmodel::attach_current(p);
        struct Case {
            const char* name;
            std::function<void(char*)> prepare;  // on a fresh 4096-byte page
            unsigned long n;
            long at;  // where the report says the unwritten bytes start; -1: no report
        } cases[] = {
            {"fresh page", [](char*) {}, 4096, 0},
            {"unwritten tail", [](char* k) { memset(k, 'x', 3584); }, 4096, 3584},
            {"unwritten middle", [](char* k) { memset(k, 'x', 4096); memset(k + 1000, 0xA5, 200); }, 4096, 1000},
            {"written whole", [](char* k) { memset(k, 'x', 4096); }, 4096, -1},
            {"only the written part copied", [](char* k) { memset(k, 'x', 512); }, 512, -1},
            {"short run of the fill value", [](char* k) { memset(k, 'x', 4096); memset(k + 100, 0xA5, 40); }, 4096, -1},
        };
        // The report depends on the length of the run of fill bytes: 200 of them at offset 1000
        // are reported, 40 at offset 100 are not. In the tail case bytes 0 to 3583 are written, so
        // the report has to name offset 3584.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case needs a page of its own, since the fill is put in at allocation and a page
            // written by an earlier case would no longer count as fresh.
            struct page* pg = alloc_page(GFP_KERNEL);
            char* k = static_cast<char*>(page_address(pg));
            c.prepare(k);
            // The copy goes through in full even when it is reported: the check adds a violation
            // and does not turn into a fault for the caller.
            EXPECT_EQ(copy_to_user(ubuf, k, c.n), 0u);
            // Taking the violations also clears them, so the count of one below belongs to this
            // case alone.
            auto v = take();
            if (c.at < 0) {
                EXPECT_TRUE(v.empty()) << (v.empty() ? "" : v[0].message);
            } else {
                // This has to stop the lambda on failure, because the next lines read v[0].
                ASSERT_EQ(v.size(), 1u);
                EXPECT_EQ(v[0].kind, "uninitialised-to-user");
                EXPECT_NE(v[0].message.find("from offset " + std::to_string(c.at) + " were never written"),
                          std::string::npos)
                    << v[0].message;
            }
            __free_page(pg);
        }
        // Zeroed allocations count as written.
        void* z = kzalloc(4096, GFP_KERNEL);
        EXPECT_EQ(copy_to_user(ubuf, z, 4096), 0u);
        EXPECT_TRUE(take().empty());
        kfree(z);
        kmodel::detach_current();
    }).join();
    // Order matters here: the region is unmapped while the process still exists, and `ub` frees
    // the memory last, when the test's scope ends.
    kmodel::unmap_user_region(p->mm, ubuf);
    kmodel::destroy_task(p);
}

// The kernel is handed user addresses that fault unless they are used through the checked
// copies (as SMAP makes them): reading one, or a memcpy from one, ends the run naming the address,
// while the same bytes copy fine and user-mode code reads them in its own view.
TEST(UserMemDeathTest, TouchingAUserAddressOutsideTheCopiesIsCaught) {
    struct task_struct* p = kmodel::create_process("user", nullptr, nullptr);
    UserBuf ub(4096);
    kmodel::map_user_region(p->mm, ub.user, 4096, true);
    // User-mode code writes through its own view. The 10 bytes are nine characters and the
    // terminator, so the copy can be compared as a string.
    memcpy(ub.host, "user data", 10);
    char k[16] = {};
    std::thread([&] {
        kmodel::attach_current(p);
        EXPECT_EQ(copy_from_user(k, ub.user, 10), 0u);
        kmodel::detach_current();
    }).join();
    EXPECT_STREQ(k, "user data");
    char at[32];
    // Padded to 16 hex digits, because the death message is matched as text and prints the address
    // that way.
    snprintf(at, sizeof at, "%016lx", (unsigned long)(ub.user + 4));
    // The volatile access keeps the compiler from dropping a read whose value is not used, which
    // would leave nothing to fault.
    EXPECT_DEATH({ (void)*(volatile char*)(ub.user + 4); },
                 std::string("kernel model violation: user-access\nuser address 0x") + at + " was dereferenced directly");
    // The address is not matched here, as a memcpy need not touch the first byte of its source
    // first.
    EXPECT_DEATH({ memcpy(k, ub.user, 10); }, "violation: user-access");
    // A fault elsewhere is still the sanitizer's or the system's.
    EXPECT_DEATH({ (void)*(volatile char*)ub.host_of(ub.user + 4096); }, "");
    kmodel::unmap_user_region(p->mm, ub.user);
    kmodel::destroy_task(p);
}

TEST_F(UserMem, CopiesAreCheckedAgainstTheMappedRegions) {
    struct task_struct* p = kmodel::create_process("user", nullptr, nullptr);
    // Three pages are allocated but the third is not mapped, so a copy that fails there fails on
    // the mapping check and not for lack of memory.
    UserBuf ub(3 * 4096);
    char* buf = ub.host;     // what user-mode code sees
    char* r1 = ub.user;      // [0, 4096) writable
    char* r2 = r1 + 4096;    // [4096, 8192) read-only, contiguous with r1
    char* r3 = r1 + 12288;   // past a gap at [8192, 12288)
    kmodel::map_user_region(p->mm, r1, 4096, true);
    kmodel::map_user_region(p->mm, r2, 4096, false);
    memset(buf, 'u', 3 * 4096);
    std::thread([&] {
        kmodel::attach_current(p);
        char k[8192];
        memset(k, 'k', sizeof k);
        struct Case {
            const char* name;
            bool to_user;
            char* addr;
            unsigned long n;
            unsigned long expect_left;
        };
        // Copies are all or nothing. The read into the gap starts at 8096 and could supply 96
        // bytes before 8192, yet all 200 are left. The write across starts at 4090 and runs 4
        // bytes into the read-only region, so all 10 are left. A length of zero succeeds even at
        // null, and a range that wraps past the top of the address space is refused.
        Case cases[] = {
            {"read inside one region", false, r1 + 10, 100, 0},
            {"read across two contiguous regions", false, r1 + 4000, 200, 0},
            {"read the whole mapping", false, r1, 8192, 0},
            {"read running into the gap", false, r2 + 4000, 200, 200},
            {"read unmapped", false, r3, 1, 1},
            {"read null", false, nullptr, 4, 4},
            {"read wrapping the address space", false, (char*)~0UL - 2, 8, 8},
            {"zero bytes anywhere", false, nullptr, 0, 0},
            {"write writable", true, r1 + 5, 50, 0},
            {"write into read-only", true, r2 + 5, 50, 50},
            {"write across into read-only", true, r1 + 4090, 10, 10},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Both sides are filled again with different letters before each case, so one byte
            // tells whether the copy happened and in which direction.
            memset(k, 'k', sizeof k);
            memset(buf, 'u', 8192);
            unsigned long left = c.to_user ? copy_to_user(c.addr, k, c.n) : copy_from_user(k, c.addr, c.n);
            EXPECT_EQ(left, c.expect_left);
            if (c.expect_left == 0 && c.n > 0) {
                // Looks at the last byte copied, on the side that was written. A user address has
                // to go through host_of(), since reading it directly would fault.
                EXPECT_EQ(c.to_user ? ub.host_of(c.addr)[c.n - 1] : k[c.n - 1], c.to_user ? 'k' : 'u');
            } else if (c.n > 0) {
                // A failed copy copies nothing.
                EXPECT_EQ(k[0], 'k');
                // These bytes are what a partial copy would have changed: 4095 is the last
                // writable byte, which the write across the border covers, and 4101 is the target
                // of the write into read-only memory.
                EXPECT_EQ(buf[4095], 'u');
                EXPECT_EQ(buf[4096 + 5], 'u');
            }
        }
        // The range includes the read-only region, so access_ok() says that the memory is mapped
        // and not that it may be written. One byte more reaches the gap and fails.
        EXPECT_TRUE(access_ok(r1, 8192));
        EXPECT_FALSE(access_ok(r1, 8193));
        kmodel::unmap_user_region(current->mm, r2);
        EXPECT_EQ(copy_from_user(k, r2, 1), 1u);
        kmodel::detach_current();
    }).join();
    // A kernel thread has no user memory at all.
    struct task_struct* kt = kmodel::create_kthread("kt");
    // The address is still mapped in p at this point; the copies fail because the attached task is
    // a kernel thread, which has no mm.
    std::thread([&] {
        kmodel::attach_current(kt);
        char k[4];
        EXPECT_EQ(copy_from_user(k, r1, 4), 4u);
        EXPECT_EQ(copy_to_user(r1, k, 4), 4u);
        kmodel::detach_current();
    }).join();
    kmodel::destroy_task(kt);
    kmodel::destroy_task(p);
    expect_none();
}

// ---- files ----

using Files = PlatformTest;

struct FakeFile {
    static int releases;
    // Kept just for comparison: the file it points to is gone after its last put, so it must not
    // be dereferenced.
    static struct file* released;
    static int release(struct inode*, struct file* f) {
        releases++;
        released = f;
        return 0;
    }
};
int FakeFile::releases;
struct file* FakeFile::released;

TEST_F(Files, FgetFputCountAndReleaseOnLastPut) {
    static const struct file_operations fops = [] {
        struct file_operations f{};
        f.release = FakeFile::release;
        return f;
    }();
    // Static so that the destructor lambda below can count without a capture. Like the counters in
    // FakeFile it outlives a run of the test, hence the reset.
    static int destroyed;
    destroyed = 0;
    FakeFile::releases = 0;
    // A starting value to compare with, so the test does not depend on there being no other open
    // files.
    long long live0 = kmodel::live_files();
    struct task_struct* p = kmodel::create_process("files", nullptr, nullptr);
    struct file* f = kmodel::alloc_file(&fops, nullptr, FMODE_READ | FMODE_WRITE);
    kmodel::set_file_destructor(f, [](struct file*) { destroyed++; });
    // The descriptor table takes over the reference alloc_file() returned. That is why the count
    // is 2 after one fget(): one for the table, one for `g`.
    int fd = kmodel::fd_install_new(p->files, f);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(kmodel::fd_lookup(p->files, fd), f);
    std::thread([&] {
        kmodel::attach_current(p);
        EXPECT_EQ(fget(0), nullptr);
        EXPECT_EQ(fget(fd + 1), nullptr);
        EXPECT_EQ(fget(-1), nullptr);
        struct file* g = fget(fd);
        ASSERT_EQ(g, f);
        EXPECT_EQ(f->f_count.load(), 2);
        // Closing removes the descriptor and drops the table's reference, so the count goes from 2
        // to 1 and a second close finds nothing.
        EXPECT_EQ(kmodel::fd_close(current->files, fd), 0);
        EXPECT_EQ(kmodel::fd_close(current->files, fd), -EBADF);
        EXPECT_EQ(FakeFile::releases, 0);  // our reference keeps it open
        EXPECT_EQ(fget(fd), nullptr);
        // The count goes 1, 2, 1, 0 over this and the two puts; release and the destructor run at
        // the last step, once each.
        get_file(g);
        fput(g);
        EXPECT_EQ(FakeFile::releases, 0);
        fput(g);
        EXPECT_EQ(FakeFile::releases, 1);
        EXPECT_EQ(FakeFile::released, f);
        EXPECT_EQ(destroyed, 1);
        kmodel::detach_current();
    }).join();
    EXPECT_EQ(kmodel::live_files(), live0);
    // A process that ends closes what it left open.
    struct file* f2 = kmodel::alloc_file(&fops, nullptr, FMODE_READ);
    int fd2 = kmodel::fd_install_new(p->files, f2);
    EXPECT_EQ(fd2, fd);  // the lowest free descriptor again
    // No put is made for f2 by the test: ending the process empties its descriptor table, which
    // drops the last reference and brings the releases to 2.
    kmodel::destroy_task(p);
    EXPECT_EQ(FakeFile::releases, 2);
    EXPECT_EQ(kmodel::live_files(), live0);
    expect_none();
}

TEST_F(Files, IteratorsCopyThroughCheckedUserMemory) {
    struct task_struct* p = kmodel::create_process("iter", nullptr, nullptr);
    UserBuf ub(3 * 4096);
    char* u1 = ub.user;
    char* u2 = u1 + 4096;
    char* unmapped = u1 + 8192;
    // Just 16 bytes of each page are mapped, enough for the segments of 10 and 16 bytes used
    // below.
    kmodel::map_user_region(p->mm, u1, 16, true);
    kmodel::map_user_region(p->mm, u2, 16, true);
    std::thread([&] {
        kmodel::attach_current(p);
        struct iovec iov[2] = {{u1, 10}, {u2, 16}};
        struct iov_iter it;
        iov_iter_init(&it, ITER_DEST, iov, 2, 26);
        const char* src = "abcdefghijklmnopqrstuvwxyz";
        // The first 10 bytes fill the first segment and 2 go into the second. The iterator keeps
        // its place, so 26 - 12 = 14 remain for the next call.
        EXPECT_EQ(copy_to_iter(src, 12, &it), 12u);
        EXPECT_EQ(iov_iter_count(&it), 14u);
        EXPECT_EQ(memcmp(ub.host_of(u1), "abcdefghij", 10), 0);
        EXPECT_EQ(memcmp(ub.host_of(u2), "kl", 2), 0);
        // Asks for 20 with 14 left. The limit also keeps the read inside `src`, which has 14
        // letters from offset 12 on.
        EXPECT_EQ(copy_to_iter(src + 12, 20, &it), 14u);  // limited by the iterator
        EXPECT_EQ(memcmp(ub.host_of(u2), "klmnopqrstuvwxyz", 16), 0);

        struct iovec bad[2] = {{u1, 4}, {unmapped, 4}};
        iov_iter_init(&it, ITER_SOURCE, bad, 2, 8);
        char k[8] = {};
        // Unlike copy_from_user(), a whole segment copied before the fault counts: the result is
        // the 4 bytes done, and they are the letters the earlier copy left in u1.
        EXPECT_EQ(copy_from_iter(k, 8, &it), 4u);  // stops at the unmapped segment
        EXPECT_EQ(memcmp(k, "abcd", 4), 0);
        kmodel::detach_current();
    }).join();
    struct iov_iter wrong;
    struct iovec one = {u1, 1};
    // The iterator is set up as a source, so data may be taken from it but not put into it. The
    // wrong direction copies nothing and is a violation.
    iov_iter_init(&wrong, ITER_SOURCE, &one, 1, 1);
    char c = 0;
    EXPECT_EQ(copy_to_iter(&c, 1, &wrong), 0u);
    expect_one("bad-iter");
    kmodel::destroy_task(p);
}

// ---- log and formatter ----

using Log = PlatformTest;

// Lends the symbol tests an address and a name; it is not called.
static void a_named_function() {}

TEST_F(Log, LevelsAndLines) {
    printk(KERN_ERR "qel: ERROR: %s failed: %d\n", "thing", -12);
    // A newline inside the text splits it into two log lines, and the second inherits the level of
    // the first. That makes five lines from four calls.
    printk(KERN_INFO "qel: INFO: two\nlines\n");
    printk("no level\n");
    // The level is recognised in the formatted text, so it works from an argument too. The missing
    // newline at the end does not keep the line out of the log.
    printk("%s", KERN_DEBUG "level from an argument");
    std::vector<kmodel::LogLine> l = kmodel::log_lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].level, 3);
    EXPECT_EQ(l[0].text, "qel: ERROR: thing failed: -12");
    EXPECT_EQ(l[1].level, 6);
    EXPECT_EQ(l[1].text, "qel: INFO: two");
    EXPECT_EQ(l[2].level, 6);
    EXPECT_EQ(l[2].text, "lines");
    EXPECT_EQ(l[3].level, 4);
    EXPECT_EQ(l[3].text, "no level");
    EXPECT_EQ(l[4].level, 7);
    // log_contains() wants the exact level and the whole line, so a prefix of the text fails.
    // log_contains_substr() takes a part of a line at any level.
    EXPECT_TRUE(kmodel::log_contains(3, "qel: ERROR: thing failed: -12"));
    EXPECT_FALSE(kmodel::log_contains(4, "qel: ERROR: thing failed: -12"));
    EXPECT_FALSE(kmodel::log_contains(3, "qel: ERROR: thing"));
    EXPECT_TRUE(kmodel::log_contains_substr("thing failed"));
    kmodel::log_clear();
    EXPECT_TRUE(kmodel::log_lines().empty());
}

TEST_F(Log, FormatterMatchesPrintfForTheUsualConversions) {
    char mine[256], libc[256];
    // Formats the same arguments with both formatters and compares the texts, so no expected
    // string has to be written out for each conversion.
    auto both = [&](const char* fmt, auto... args) {
        ksnprintf(mine, sizeof mine, fmt, args...);
        snprintf(libc, sizeof libc, fmt, args...);
        EXPECT_STREQ(mine, libc) << "format " << fmt;
    };
    both("%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d", 42, -7, 3, 3, -3, 5, 5, 7);
    both("%u|%x|%X|%#x|%#o|%o|%08x", 4000000000u, 255u, 255u, 255u, 8u, 0u, 0xbeefu);
    // The length modifiers cut the value down: 300 prints as 300 - 256 = 44, and 70000 as 70000 -
    // 65536 = 4464.
    both("%hhd|%hhu|%hd|%hu", 300, 300, 70000, 70000);
    both("%ld|%lu|%lx|%lld|%llu|%zu|%zd", -1L, ~0UL, 0xdeadbeefUL, -9000000000LL, 18000000000ULL, (size_t)77, (ssize_t)-77);
    both("%c%c|%5c|%-3c|", 'o', 'k', 'x', 'y');
    both("%s|%10s|%-10s|%.2s|%*d|%-*d|%.*s", "abc", "abc", "abc", "abc", 6, 1, 6, 1, 3, "abcdef");
    // Two special cases of zero: a precision of 0 prints no digits at all, and # adds no 0x, so
    // the result is "100%||0".
    both("100%%|%.0d|%#x", 0, 0u);
    EXPECT_EQ(ksnprintf(mine, 4, "%s", "abcdef"), 6);  // would-be length, truncated output
    EXPECT_STREQ(mine, "abc");
    // Compared with a fixed string and not through `both`, because a null %s argument is undefined
    // behaviour for the C library.
    ksnprintf(mine, sizeof mine, "%s", (const char*)nullptr);
    EXPECT_STREQ(mine, "(null)");
}

TEST_F(Log, SymbolsForPs) {
    // The symbol covers 16 bytes from the entry. Offsets 0 to 15 carry the name and offset 16 is
    // already outside; %pS shows both numbers in hex, as +0x4/0x10.
    register_symbol((const void*)&a_named_function, 16, "a_named_function");
    char buf[KSYM_NAME_LEN];
    ksnprintf(buf, sizeof buf, "[%ps]", (void*)&a_named_function);
    EXPECT_STREQ(buf, "[a_named_function]");
    ksnprintf(buf, sizeof buf, "[%pS]", (void*)((char*)&a_named_function + 4));
    EXPECT_STREQ(buf, "[a_named_function+0x4/0x10]");
    void* not_sym = (char*)&a_named_function + 16;
    // An address without a symbol is printed as plain hex, which is the same text %p gives for it.
    ksnprintf(buf, sizeof buf, "%ps", not_sym);
    char expect[64];
    snprintf(expect, sizeof expect, "0x%lx", (unsigned long)not_sym);
    EXPECT_STREQ(buf, expect);
    ksnprintf(buf, sizeof buf, "%p", not_sym);
    EXPECT_STREQ(buf, expect);
    EXPECT_STREQ(lookup_symbol_name((unsigned long)&a_named_function + 15), "a_named_function");
    // The 16 here is the length of the name that was written; that it equals the registered size
    // is a coincidence.
    EXPECT_EQ(sprint_symbol_no_offset(buf, (unsigned long)&a_named_function), 16);
    EXPECT_STREQ(buf, "a_named_function");
    printk(KERN_INFO "handler %ps\n", (void*)&a_named_function);
    EXPECT_TRUE(kmodel::log_contains(6, "handler a_named_function"));
    // Once the symbol is removed, the lookup returns null and the printing function falls back to
    // the hex address.
    unregister_symbol((const void*)&a_named_function);
    EXPECT_EQ(lookup_symbol_name((unsigned long)&a_named_function), nullptr);
    sprint_symbol_no_offset(buf, (unsigned long)&a_named_function);
    snprintf(expect, sizeof expect, "0x%lx", (unsigned long)&a_named_function);
    EXPECT_STREQ(buf, expect);
}

// A function registered without a size gets its extent from the program's symbol table, so
// every address inside it has the function's name, as in a kernel's symbol table.
TEST_F(Log, SymbolsRegisteredWithoutSizeCoverTheWholeFunction) {
    kmodel_block_init();  // registers blk_mq_submit_bio
    unsigned long start = 0, size = 0;
    const unsigned long entry = (unsigned long)&blk_mq_submit_bio;
    // Asks with an address inside the function, not its entry, so the answer must come from a
    // range and lead back to the start.
    ASSERT_TRUE(kmodel_symbol_bounds(entry + 4, &start, &size));
    EXPECT_EQ(start, entry);
    EXPECT_GT(size, 4ul);
    EXPECT_STREQ(lookup_symbol_name(entry + size - 1), "blk_mq_submit_bio");
    // The byte after the end may belong to a neighbouring function or to none, so any result but
    // this name is accepted.
    const char* after = lookup_symbol_name(entry + size);
    EXPECT_TRUE(after == nullptr || std::string(after) != "blk_mq_submit_bio");
}

// ---- character devices ----

using Chrdev = PlatformTest;

TEST_F(Chrdev, RegisterLookupUnregister) {
    // The two tables are empty because the test compares just their addresses, to tell which
    // registration a lookup found.
    static const struct file_operations fa{}, fb{};
    long long base = kmodel::alloc_stats().outstanding_allocs;
    // The arguments are major, first minor and number of minors: this one holds minors 0 to 3, and
    // the one at minor 4 fits right behind it.
    EXPECT_EQ(__register_chrdev(200, 0, 4, "qa", &fa), 0);
    EXPECT_EQ(__register_chrdev(200, 2, 4, "qb", &fb), -EBUSY);  // overlaps minors 2..3
    EXPECT_EQ(__register_chrdev(200, 4, 1, "qb", &fb), 0);
    EXPECT_EQ(kmodel::chrdev_lookup(200, 3), &fa);
    EXPECT_EQ(kmodel::chrdev_lookup(200, 4), &fb);
    EXPECT_EQ(kmodel::chrdev_lookup(200, 5), nullptr);
    EXPECT_EQ(kmodel::chrdev_lookup(201, 0), nullptr);
    // Major 0 asks for a free one to be picked, and the result is then the major itself instead of
    // 0.
    int dyn = __register_chrdev(0, 0, 256, "qdyn", &fb);
    EXPECT_GE(dyn, 234);
    EXPECT_LE(dyn, 254);
    EXPECT_EQ(kmodel::chrdev_lookup((unsigned)dyn, 255), &fb);
    // One allocation for each of the three registrations that succeeded; the refused one left
    // nothing behind.
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs - base, 3);
    __unregister_chrdev(200, 0, 4, "qa");
    __unregister_chrdev(200, 4, 1, "qb");
    __unregister_chrdev((unsigned)dyn, 0, 256, "qdyn");
    EXPECT_EQ(kmodel::chrdev_lookup(200, 3), nullptr);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, base);
    __unregister_chrdev(200, 0, 4, "qa");
    expect_one("bad-unregister");

    kmodel::FaultPlan p;
    // The first allocation made at the named site fails. The minor was freed above, so the error
    // can't come from an overlap, and the lookup afterwards shows that no half-made entry stays.
    p.fail_nth = 1;
    p.site = "__register_chrdev";
    kmodel::fault_arm(p);
    EXPECT_EQ(__register_chrdev(200, 0, 1, "qa", &fa), -ENOMEM);
    EXPECT_EQ(kmodel::chrdev_lookup(200, 0), nullptr);
    EXPECT_EQ(kmodel::faults_injected(), 1);
}

// ---- rbtree ----

struct Item {
    int key;
    struct rb_node node;
};

// Checks the subtree under `n` and returns its black height, counting an empty subtree as 1. A
// black node with two red leaves gets 1 from each and returns 2. `count` gains one per node, which
// lets the caller notice lost nodes.
int check_subtree(const rb_node* n, const rb_node* parent, int* count) {
    if (!n) return 1;
    EXPECT_EQ(rb_parent(n), parent);
    // The low bit of the combined parent and colour word is set for black. A missing child counts
    // as black, hence the null tests below.
    bool red = !(n->__rb_parent_color & 1);
    if (red) {
        EXPECT_TRUE(!n->rb_left || (n->rb_left->__rb_parent_color & 1)) << "red node with red child";
        EXPECT_TRUE(!n->rb_right || (n->rb_right->__rb_parent_color & 1)) << "red node with red child";
    }
    int l = check_subtree(n->rb_left, n, count);
    int r = check_subtree(n->rb_right, n, count);
    EXPECT_EQ(l, r) << "black heights differ";
    ++*count;
    return l + (red ? 0 : 1);
}

// `link` points at the pointer to be filled in, so an empty tree needs no special case. An equal
// key would go to the right, but the caller inserts a key just when its slot is empty.
void insert(rb_root* root, Item* it) {
    rb_node** link = &root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < rb_entry(parent, Item, node)->key ? &parent->rb_left : &parent->rb_right;
    }
    // Linking places the node as a leaf; the colouring step must follow, since it restores the
    // red-black rules and may rotate the tree.
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

TEST(Rbtree, RandomOperationsMatchStdSet) {
    unsigned seed = std::random_device{}();
    if (const char* s = getenv("QEL_SEED")) seed = (unsigned)strtoul(s, nullptr, 0);
    printf("rbtree seed %u (replay with QEL_SEED=%u)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    rb_root root = RB_ROOT;
    std::set<int> model;
    // The slot number is the key, and a filled slot means that the item is in the tree. Each item
    // has its own allocation, so its node never moves while others point to it.
    std::vector<std::unique_ptr<Item>> items(512);
    for (int step = 0; step < 20000; step++) {
        int key = (int)(rng() % 512);
        if (!items[key]) {
            items[key] = std::make_unique<Item>();
            items[key]->key = key;
            insert(&root, items[key].get());
            model.insert(key);
        } else {
            // The node must leave the tree before its item is freed, as its parent and children
            // still point to it.
            rb_erase(&items[key]->node, &root);
            items[key].reset();
            model.erase(key);
        }
        // A full check walks the whole tree, so it is done every 97th step and then at each of the
        // last 99.
        if (step % 97 == 0 || step > 19900) {
            int count = 0;
            if (root.rb_node) {
                EXPECT_TRUE(root.rb_node->__rb_parent_color & 1) << "red root";
            }
            check_subtree(root.rb_node, nullptr, &count);
            ASSERT_EQ((size_t)count, model.size()) << "step " << step;
            std::vector<int> fwd, back;
            for (rb_node* n = rb_first(&root); n; n = rb_next(n)) fwd.push_back(rb_entry(n, Item, node)->key);
            // Walks from the largest key down and inserts at the front, which gives ascending
            // order again, so both directions can be compared directly.
            for (rb_node* n = rb_last(&root); n; n = rb_prev(n)) back.insert(back.begin(), rb_entry(n, Item, node)->key);
            ASSERT_EQ(fwd, std::vector<int>(model.begin(), model.end())) << "step " << step;
            ASSERT_EQ(back, fwd);
            // The checks inside check_subtree() do not stop the test, so it ends here rather than
            // repeat the same failure for thousands of steps.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // Takes out what is left, so the root must end up empty; the items themselves are freed later,
    // with the vector.
    for (auto& it : items)
        if (it) rb_erase(&it->node, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

}  // namespace
