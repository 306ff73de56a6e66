// RCU, sleepable RCU, per-CPU data, and the lock-free accesses and atomics of the model: a grace
// period waits for exactly the readers it must (both SRCU scans, the flip, the order of the sums),
// and every misuse the kernel would warn about is a violation.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include "tests/platform_fixture.h"

namespace {

using namespace std::chrono_literals;

// Set by the one thread a test's gate holds.
thread_local bool t_gated = false;

// A gate one thread waits at until the test opens it.
struct Gate {
    std::atomic<bool> reached{false}, open{false};
    void pass() {
        reached = true;
        while (!open.load()) std::this_thread::sleep_for(100us);
    }
};

// A grace period run on a thread of its own; done once synchronize_srcu returned.
struct Syncer {
    std::atomic<bool> done{false};
    std::thread th;
    explicit Syncer(struct srcu_struct* ss) : th([this, ss] { synchronize_srcu(ss); done = true; }) {}
    ~Syncer() { if (th.joinable()) th.join(); }
};

class Srcu : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ASSERT_EQ(init_srcu_struct(&ss), 0);
    }
    void TearDown() override {
        kmodel::clear_sync_points();
        cleanup_srcu_struct(&ss);
        PlatformTest::TearDown();
    }
    // The grace period is asleep waiting for readers (or has returned).
    bool settled(const Syncer& s) { return s.done.load() || waitqueue_active(&ss.m_wq); }
    struct srcu_struct ss;
};

TEST_F(Srcu, GracePeriodWaitsForAReaderInsideAndEndsWhenItLeaves) {
    int idx = srcu_read_lock(&ss);
    EXPECT_EQ(kmodel_srcu_readers(&ss, idx), 1);
    Syncer s(&ss);
    ASSERT_TRUE(eventually([&] { return settled(s); }));
    EXPECT_FALSE(s.done.load()) << "synchronize_srcu returned with a reader inside";
    msleep(1);  // readers may sleep
    srcu_read_unlock(&ss, idx);
    EXPECT_TRUE(eventually([&] { return s.done.load(); }));
    s.th.join();
    // With no reader a grace period just passes, and nested readers leave one by one.
    int a = srcu_read_lock(&ss), b = srcu_read_lock(&ss);
    srcu_read_unlock(&ss, b);
    srcu_read_unlock(&ss, a);
    synchronize_srcu(&ss);
    expect_none();
}

// A reader reads the index, is preempted over a whole grace period (which finds nobody counted)
// and counts itself in the half that grace period has just left. The next grace period must wait
// for it: that is what the scan of the other half before the flip is for.
TEST_F(Srcu, ReaderThatCountedItselfAfterAFlipIsWaitedForByTheNextGracePeriod) {
    Gate g;
    kmodel::on_sync_point("srcu_read_lock:index", [&] {
        if (t_gated) g.pass();
    });
    std::atomic<int> idx{-1};
    std::atomic<bool> leave{false};
    std::thread reader([&] {
        t_gated = true;
        idx = srcu_read_lock(&ss);
        while (!leave.load()) std::this_thread::sleep_for(100us);
        srcu_read_unlock(&ss, idx);
    });
    ASSERT_TRUE(eventually([&] { return g.reached.load(); }));
    synchronize_srcu(&ss);  // the reader has read the index but is not counted: nothing to wait for
    g.open = true;
    ASSERT_TRUE(eventually([&] { return idx.load() >= 0; }));
    EXPECT_EQ(idx.load(), 0);
    EXPECT_EQ(ss.m_idx.load() & 1, 1u) << "the first grace period flipped the index";
    Syncer s(&ss);
    ASSERT_TRUE(eventually([&] { return settled(s); }));
    EXPECT_FALSE(s.done.load()) << "the second grace period missed a reader inside its section";
    leave = true;
    reader.join();
    EXPECT_TRUE(eventually([&] { return s.done.load(); }));
    expect_none();
}

// The idle test of a half reads the unlocks first: a reader that locks and unlocks between the two
// sums is then counted in the locks, so an older reader still inside is not hidden behind it.
TEST_F(Srcu, IdleTestSumsUnlocksBeforeLocks) {
    int old_idx = srcu_read_lock(&ss);  // inside for the whole test
    Gate g;
    kmodel::on_sync_point("srcu_read_lock:index", [&] {
        if (t_gated) g.pass();
    });
    std::atomic<bool> late_done{false};
    std::thread late([&] {  // reads the index before the flip, counts itself later
        t_gated = true;
        int i = srcu_read_lock(&ss);
        srcu_read_unlock(&ss, i);
        late_done = true;
    });
    ASSERT_TRUE(eventually([&] { return g.reached.load(); }));
    std::atomic<bool> once{false};
    kmodel::on_sync_point("srcu:between-sums", [&] {
        // Between the sums of the scan of the half the old reader is counted in.
        if ((ss.m_idx.load() & 1) == 1 && !once.exchange(true)) {
            g.open = true;
            while (!late_done.load()) std::this_thread::sleep_for(100us);
        }
    });
    Syncer s(&ss);
    ASSERT_TRUE(eventually([&] { return once.load() && settled(s); }));
    EXPECT_FALSE(s.done.load()) << "the grace period ended with a reader inside";
    srcu_read_unlock(&ss, old_idx);
    EXPECT_TRUE(eventually([&] { return s.done.load(); }));
    late.join();
    expect_none();
}

// Readers that begin after a grace period flipped the index count in the other half: the grace
// period ends once the readers it found have left, however many new ones keep coming.
TEST_F(Srcu, GracePeriodDoesNotWaitForReadersThatBeganAfterIt) {
    int old_idx = srcu_read_lock(&ss);
    Syncer s(&ss);
    ASSERT_TRUE(eventually([&] { return settled(s); }));
    int new_idx = srcu_read_lock(&ss);
    EXPECT_NE(new_idx, old_idx);
    srcu_read_unlock(&ss, old_idx);
    EXPECT_TRUE(eventually([&] { return s.done.load(); })) << "the grace period waits for a reader that began after it";
    srcu_read_unlock(&ss, new_idx);
    expect_none();
}

TEST_F(Srcu, ReadersOnManyThreadsAndGracePeriodsInterleave) {
    std::atomic<bool> stop{false};
    std::atomic<int*> shared{new int(0)};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                int i = srcu_read_lock(&ss);
                int* p = shared.load();
                EXPECT_GE(*p, 0);  // freed memory would be seen by the address sanitizer
                srcu_read_unlock(&ss, i);
            }
        });
    for (int gp = 0; gp < 200; gp++) {
        int* old = shared.exchange(new int(gp));
        synchronize_srcu(&ss);
        delete old;
    }
    stop = true;
    for (auto& r : readers) r.join();
    delete shared.load();
    expect_none();
}

struct Misuse {
    const char* name;
    const char* kind;
    std::function<void(struct srcu_struct*)> run;
};

TEST_F(Srcu, MisuseIsReported) {
    const Misuse cases[] = {
        {"synchronize inside its own read side", "srcu-deadlock",
         [](struct srcu_struct* s) {
             int i = srcu_read_lock(s);
             synchronize_srcu(s);
             srcu_read_unlock(s, i);
         }},
        {"cleanup with a reader inside", "srcu-busy",
         [](struct srcu_struct* s) {
             int i = srcu_read_lock(s);
             cleanup_srcu_struct(s);
             srcu_read_unlock(s, i);
         }},
        {"synchronize under a spinlock", "sleep-in-atomic",
         [](struct srcu_struct* s) {
             DEFINE_SPINLOCK(l);
             spin_lock(&l);
             synchronize_srcu(s);
             spin_unlock(&l);
         }},
        {"unlock with an index no lock returned", "bad-unlock",
         [](struct srcu_struct* s) {
             int i = srcu_read_lock(s);
             srcu_read_unlock(s, 7);
             srcu_read_unlock(s, i);
         }},
        {"unlock without a lock", "bad-unlock", [](struct srcu_struct* s) { srcu_read_unlock(s, 0); }},
        {"srcu_dereference outside a read side", "suspicious-rcu-dereference",
         [](struct srcu_struct* s) {
             int* p = nullptr;
             (void)srcu_dereference(p, s);
         }},
        {"use of one never initialised", "uninitialised-lock",
         [](struct srcu_struct*) {
             struct srcu_struct z;
             srcu_read_lock(&z);
         }},
    };
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(&ss);
        expect_one(c.kind);
    }
    // After cleanup nothing may use it.
    cleanup_srcu_struct(&ss);
    expect_none();
    synchronize_srcu(&ss);
    EXPECT_NE(expect_one("uninitialised-lock").find("after cleanup_srcu_struct"), std::string::npos);
    ASSERT_EQ(init_srcu_struct(&ss), 0);
}

// A reader that takes a lock inside its section, and a grace period waited for under that lock:
// the grace period waits for the reader, which waits for the lock.
TEST_F(Srcu, GracePeriodUnderALockAReaderTakesIsALockOrderCycle) {
    struct mutex m;
    mutex_init(&m);
    int i = srcu_read_lock(&ss);
    mutex_lock(&m);
    mutex_unlock(&m);
    srcu_read_unlock(&ss, i);
    expect_none();
    mutex_lock(&m);
    synchronize_srcu(&ss);
    mutex_unlock(&m);
    expect_one("lock-order");
}

class Rcu : public PlatformTest {
protected:
    void TearDown() override {
        kmodel::clear_sync_points();
        PlatformTest::TearDown();
    }
};

TEST_F(Rcu, GracePeriodWaitsForReadersInsideAndNotForLaterOnes) {
    std::atomic<int> phase{0};
    std::atomic<bool> leave_a{false}, leave_b{false}, gp_done{false};
    std::thread a([&] {
        rcu_read_lock();
        rcu_read_lock();  // nested: one section
        rcu_read_unlock();
        phase = 1;
        while (!leave_a.load()) std::this_thread::sleep_for(100us);
        rcu_read_unlock();
    });
    ASSERT_TRUE(eventually([&] { return phase.load() == 1; }));
    std::atomic<bool> noted{false};
    kmodel::on_sync_point("synchronize_rcu:readers-noted", [&] { noted = true; });
    std::thread gp([&] {
        synchronize_rcu();
        gp_done = true;
    });
    ASSERT_TRUE(eventually([&] { return noted.load(); }));
    std::thread b([&] {  // begins after the grace period began
        rcu_read_lock();
        phase = 2;
        while (!leave_b.load()) std::this_thread::sleep_for(100us);
        rcu_read_unlock();
    });
    ASSERT_TRUE(eventually([&] { return phase.load() == 2; }));
    EXPECT_FALSE(gp_done.load()) << "synchronize_rcu returned with a reader inside";
    leave_a = true;
    EXPECT_TRUE(eventually([&] { return gp_done.load(); })) << "synchronize_rcu waits for a reader that began after it";
    leave_b = true;
    a.join();
    b.join();
    gp.join();
    expect_none();
}

struct Cb {
    struct rcu_head head;
    std::atomic<int>* ran;
    std::atomic<bool>* in_irq;
};

TEST_F(Rcu, CallbacksRunAfterAGracePeriodInSoftirqContextAndBarrierWaitsForThem) {
    std::atomic<int> ran{0};
    std::atomic<bool> in_irq{true};
    std::atomic<bool> leave{false}, inside{false};
    std::thread reader([&] {
        rcu_read_lock();
        inside = true;
        while (!leave.load()) std::this_thread::sleep_for(100us);
        rcu_read_unlock();
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    Cb cbs[3];
    for (Cb& c : cbs) {
        c.ran = &ran;
        c.in_irq = &in_irq;
        call_rcu(&c.head, [](struct rcu_head* h) {
            Cb* c = container_of(h, Cb, head);
            if (!in_interrupt()) c->in_irq->store(false);
            c->ran->fetch_add(1);
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0) << "a callback ran while a reader that was inside when it was queued is inside";
    leave = true;
    reader.join();
    rcu_barrier();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(in_irq.load());
    expect_none();
}

TEST_F(Rcu, MisuseIsReported) {
    int* p = nullptr;
    (void)rcu_dereference(p);
    expect_one("suspicious-rcu-dereference");
    rcu_read_lock();
    (void)rcu_dereference(p);
    expect_none();
    synchronize_rcu();  // may sleep
    expect_one("sleep-in-atomic");
    rcu_read_unlock();
    rcu_read_unlock();
    expect_one("bad-unlock");
    EXPECT_FALSE(in_atomic());
}

class PerCpu : public PlatformTest {};

TEST_F(PerCpu, EachCpuHasItsOwnZeroedCopyAndThisCpuOpsCount) {
    struct Counts {
        long hits;
        int other;
    };
    Counts __percpu* c = alloc_percpu(Counts);
    ASSERT_NE(c, nullptr);
    int cpu;
    for_each_possible_cpu(cpu) {
        EXPECT_EQ(per_cpu_ptr(c, cpu)->hits, 0);
        if (cpu) {
            EXPECT_GE((char*)per_cpu_ptr(c, cpu) - (char*)per_cpu_ptr(c, cpu - 1), SMP_CACHE_BYTES);
        }
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            EXPECT_EQ(this_cpu_ptr(c), per_cpu_ptr(c, raw_smp_processor_id()));
            for (int i = 0; i < 1000; i++) this_cpu_inc(c->hits);
        });
    for (auto& t : ts) t.join();
    long sum = 0;
    for_each_possible_cpu(cpu) sum += per_cpu_ptr(c, cpu)->hits;
    EXPECT_EQ(sum, 8000);
    EXPECT_EQ(this_cpu_add_return(c->other, 5), 5);
    EXPECT_EQ(this_cpu_read(c->other), 5);
    long long before = kmodel::alloc_stats().outstanding_allocs;
    free_percpu(c);
    EXPECT_EQ(kmodel::alloc_stats().outstanding_allocs, before - 1);
    expect_none();
}

class LockFree : public PlatformTest {
protected:
    void TearDown() override {
        kmodel::stop_preemption_storm();
        PlatformTest::TearDown();
    }
};

// Each lock-free access, barrier and atomic operation is a point where the storm may take the CPU.
TEST_F(LockFree, EveryAccessBarrierAndAtomicIsAStormPoint) {
    int x = 0;
    int* p = &x;
    atomic_t a = ATOMIC_INIT(1);
    atomic64_t a64 = ATOMIC64_INIT(0);
    struct One {
        int v;
    };
    One __percpu* pc = alloc_percpu(One);
    ASSERT_NE(pc, nullptr);
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"READ_ONCE", [&] { (void)READ_ONCE(x); }},
        {"WRITE_ONCE", [&] { WRITE_ONCE(x, 1); }},
        {"smp_load_acquire", [&] { (void)smp_load_acquire(&p); }},
        {"smp_store_release", [&] { smp_store_release(&x, 2); }},
        {"smp_mb", [&] { smp_mb(); }},
        {"smp_rmb", [&] { smp_rmb(); }},
        {"smp_wmb", [&] { smp_wmb(); }},
        {"atomic_read", [&] { (void)atomic_read(&a); }},
        {"atomic_inc", [&] { atomic_inc(&a); }},
        {"atomic_dec_and_test", [&] { (void)atomic_dec_and_test(&a); }},
        {"atomic_add_return", [&] { (void)atomic_add_return(2, &a); }},
        {"atomic_cmpxchg", [&] { (void)atomic_cmpxchg(&a, 0, 1); }},
        {"atomic64_inc_return", [&] { (void)atomic64_inc_return(&a64); }},
        {"this_cpu_inc", [&] { this_cpu_inc(pc->v); }},
        {"rcu_dereference_raw", [&] { (void)rcu_dereference_raw(p); }},
    };
    kmodel::set_preemption_storm(7, 1000);
    for (const auto& [name, op] : ops) {
        long long before = kmodel::storm_preemptions();
        op();
        EXPECT_GT(kmodel::storm_preemptions(), before) << name << " is no storm point";
    }
    kmodel::stop_preemption_storm();
    free_percpu(pc);
    expect_none();
}

TEST_F(LockFree, AtomicsFollowTheKernelsDefinitions) {
    atomic_t a = ATOMIC_INIT(0);
    EXPECT_FALSE(atomic_inc_not_zero(&a));
    EXPECT_EQ(atomic_read(&a), 0);
    atomic_set(&a, 3);
    EXPECT_TRUE(atomic_inc_not_zero(&a));
    EXPECT_EQ(atomic_fetch_add(2, &a), 4);
    EXPECT_EQ(atomic_sub_return(5, &a), 1);
    EXPECT_TRUE(atomic_dec_and_test(&a));
    EXPECT_FALSE(atomic_add_unless(&a, 1, 0));
    int old = 5;
    EXPECT_FALSE(atomic_try_cmpxchg(&a, &old, 9));
    EXPECT_EQ(old, 0);
    EXPECT_TRUE(atomic_try_cmpxchg(&a, &old, 9));
    EXPECT_EQ(atomic_xchg(&a, 1), 9);
    atomic_or(6, &a);
    atomic_andnot(2, &a);
    EXPECT_EQ(atomic_read(&a), 5);
    atomic64_t b = ATOMIC64_INIT(1LL << 40);
    EXPECT_EQ(atomic64_add_return(1, &b), (1LL << 40) + 1);
    EXPECT_TRUE(atomic64_sub_and_test((1LL << 40) + 1, &b));
    atomic_long_t l = ATOMIC_LONG_INIT(-1);
    EXPECT_TRUE(atomic_long_inc_and_test(&l));
    const int c = 4;
    EXPECT_EQ(READ_ONCE(c), 4);  // a const object reads as its value
    expect_none();
}

}  // namespace
