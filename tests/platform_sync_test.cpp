// The kernel model's context checks, lock order checks and sleeping primitives.
#include <chrono>
#include <functional>
#include <thread>
#include "tests/platform_fixture.h"

namespace {

using namespace std::chrono_literals;

// Polls (real time) until pred holds or 5 s pass.
// A thread running as its own task, so a signal reaches only it.
struct TaskThread {
    struct task_struct* task;
    std::thread th;
    explicit TaskThread(const char* comm, std::function<void()> fn)
        : task(kmodel::create_process(comm, nullptr, nullptr)) {
        th = std::thread([this, fn] {
            kmodel::attach_current(task);
            fn();
            kmodel::detach_current();
        });
    }
    ~TaskThread() {
        if (th.joinable()) th.join();
        kmodel::destroy_task(task);
    }
};

// ---- context checks ----

using Ctx = PlatformTest;

struct SleepOp {
    const char* name;
    std::function<void()> run;
};

std::vector<SleepOp> sleeping_ops() {
    static struct semaphore sem;
    static struct mutex mtx;
    static struct rw_semaphore rw;
    static struct completion done;
    static wait_queue_head_t wq;
    return {
        {"down", [] { sema_init(&sem, 1); down(&sem); up(&sem); }},
        {"mutex_lock", [] { mutex_init(&mtx); mutex_lock(&mtx); mutex_unlock(&mtx); }},
        {"down_read", [] { init_rwsem(&rw); down_read(&rw); up_read(&rw); }},
        {"down_write", [] { init_rwsem(&rw); down_write(&rw); up_write(&rw); }},
        {"msleep", [] { msleep(1); }},
        {"schedule_timeout", [] { schedule_timeout_uninterruptible(1); }},
        {"cond_resched", [] { cond_resched(); }},
        {"wait_for_completion", [] { init_completion(&done); complete(&done); wait_for_completion(&done); }},
        {"wait_event", [] { init_waitqueue_head(&wq); wait_event_timeout(wq, false, 1); }},
        {"kmalloc GFP_KERNEL", [] { kfree(kmalloc(8, GFP_KERNEL)); }},
        {"copy_from_user", [] { char b = 0; (void)copy_from_user(&b, &b, 1); }},
    };
}

TEST_F(Ctx, EverySleepingCallIsCaughtInEveryAtomicContext) {
    DEFINE_SPINLOCK(ctx_lock);
    struct Setting {
        const char* name;
        std::function<void()> enter, leave;
        const char* reason;
    };
    unsigned long flags = 0;
    kmodel::IrqScope* irq = nullptr;
    std::vector<Setting> settings = {
        {"spinlock", [&] { spin_lock(&ctx_lock); }, [&] { spin_unlock(&ctx_lock); }, "holding a spinlock"},
        {"irqsave", [&] { spin_lock_irqsave(&ctx_lock, flags); }, [&] { spin_unlock_irqrestore(&ctx_lock, flags); },
         "holding a spinlock, with interrupts disabled"},
        {"irq context", [&] { irq = new kmodel::IrqScope; }, [&] { delete irq; }, "in interrupt context"},
        {"preempt", [] { preempt_disable(); }, [] { preempt_enable(); }, "with preemption disabled"},
        {"local_irq", [&] { local_irq_save(flags); }, [&] { local_irq_restore(flags); }, "with interrupts disabled"},
    };
    for (const Setting& s : settings) {
        for (const SleepOp& op : sleeping_ops()) {
            SCOPED_TRACE(std::string(op.name) + " in " + s.name);
            s.enter();
            EXPECT_TRUE(in_atomic());
            op.run();
            s.leave();
            std::vector<kmodel::Violation> v = take();
            ASSERT_FALSE(v.empty());
            EXPECT_EQ(v[0].kind, "sleep-in-atomic");
            EXPECT_NE(v[0].message.find(s.reason), std::string::npos) << v[0].message;
            if (std::string(s.name) == "spinlock") {
                EXPECT_NE(v[0].message.find("ctx_lock"), std::string::npos);
            }
            EXPECT_FALSE(in_atomic());
        }
    }
    // The same calls in process context are fine.
    for (const SleepOp& op : sleeping_ops()) op.run();
    expect_none();
}

TEST_F(Ctx, NonSleepingCallsAreFineInAtomicContext) {
    DEFINE_SPINLOCK(l);
    spin_lock(&l);
    void* p = kmalloc(16, GFP_ATOMIC);
    ASSERT_NE(p, nullptr);
    kfree(p);
    struct semaphore s;
    sema_init(&s, 0);
    up(&s);  // up is allowed in any context
    EXPECT_EQ(down_trylock(&s), 0);
    printk(KERN_INFO "from atomic context\n");
    spin_unlock(&l);
    kmodel::IrqScope irq;
    EXPECT_TRUE(in_interrupt());
    struct completion c;
    init_completion(&c);
    complete(&c);
    EXPECT_TRUE(completion_done(&c));
    expect_none();
}

// ---- lock classes ----

using Lockdep = PlatformTest;

TEST_F(Lockdep, OppositeOrderIsCaughtWithTheCycle) {
    struct mutex a, b;
    mutex_init(&a);
    mutex_init(&b);
    mutex_lock(&a);
    mutex_lock(&b);
    mutex_unlock(&b);
    mutex_unlock(&a);
    expect_none();
    // Another thread takes them the other way round: no deadlock happens here, but it could.
    std::thread([&] {
        mutex_lock(&b);
        mutex_lock(&a);
        mutex_unlock(&a);
        mutex_unlock(&b);
    }).join();
    std::string msg = expect_one("lock-order");
    EXPECT_NE(msg.find("cycle: &b -> &a -> &b"), std::string::npos) << msg;
}

TEST_F(Lockdep, LongerCyclesAcrossLockTypesAreCaught) {
    DEFINE_SPINLOCK(spin_c);
    struct semaphore sem_a;
    struct rw_semaphore rw_b;
    sema_init(&sem_a, 1);
    init_rwsem(&rw_b);
    down(&sem_a);
    down_read(&rw_b);
    up_read(&rw_b);
    up(&sem_a);
    down_write(&rw_b);
    spin_lock(&spin_c);
    spin_unlock(&spin_c);
    up_write(&rw_b);
    expect_none();
    spin_lock(&spin_c);
    EXPECT_EQ(down_trylock(&sem_a), 0);  // a trylock cannot deadlock: no order recorded
    up(&sem_a);
    spin_unlock(&spin_c);
    expect_none();
    // Taking sem_a (sleeping) under spin_c would also sleep in atomic; use an irq-free order
    // through a mutex instead to close the cycle spin_c -> ... -> sem_a.
    struct mutex m;
    mutex_init(&m);
    mutex_lock(&m);
    spin_lock(&spin_c);
    spin_unlock(&spin_c);
    mutex_unlock(&m);
    down(&sem_a);
    mutex_lock(&m);  // sem_a -> m, while m -> spin_c and sem_a -> rw_b -> spin_c: no cycle yet
    mutex_unlock(&m);
    up(&sem_a);
    expect_none();
    mutex_lock(&m);
    down_read(&rw_b);  // m -> rw_b: fine
    up_read(&rw_b);
    mutex_unlock(&m);
    down_write(&rw_b);
    mutex_lock(&m);  // rw_b -> m closes m -> rw_b
    mutex_unlock(&m);
    up_write(&rw_b);
    std::string msg = expect_one("lock-order");
    EXPECT_NE(msg.find("&rw_b"), std::string::npos) << msg;
    EXPECT_NE(msg.find("&m"), std::string::npos) << msg;
    // Reported once, not on every later acquisition.
    down_write(&rw_b);
    mutex_lock(&m);
    mutex_unlock(&m);
    up_write(&rw_b);
    expect_none();
}

TEST_F(Lockdep, ResetForgetsTheGraph) {
    DEFINE_SPINLOCK(x);
    DEFINE_SPINLOCK(y);
    spin_lock(&x);
    spin_lock(&y);
    spin_unlock(&y);
    spin_unlock(&x);
    kmodel::lockdep_reset();
    spin_lock(&y);
    spin_lock(&x);
    spin_unlock(&x);
    spin_unlock(&y);
    expect_none();
    // The thread's cache of known edges went with the graph: x -> y is new again, and now
    // closes a cycle.
    spin_lock(&x);
    spin_lock(&y);
    spin_unlock(&y);
    spin_unlock(&x);
    EXPECT_NE(expect_one("lock-order").find("cycle: x -> y -> x"), std::string::npos);
}

// Classes are their names: two name strings with the same text are one class, however often
// the pointer-keyed cache has seen either of them.
TEST_F(Lockdep, ClassesWithTheSameNameAtAnotherAddressAreOneClass) {
    static const char name_a1[] = "cls_a";
    static char name_a2[] = "cls_a";  // same text, another address
    spinlock_t a1, a2, b;
    __spin_lock_init(&a1, name_a1);
    __spin_lock_init(&a2, name_a2);
    __spin_lock_init(&b, "cls_b");
    ASSERT_NE((const void*)name_a1, (const void*)name_a2);
    for (int i = 0; i < 3; i++) {  // cached after the first round
        spin_lock(&a1);
        spin_lock(&b);
        spin_unlock(&b);
        spin_unlock(&a1);
    }
    spin_lock(&a1);
    spin_lock(&a2);  // the same class nested: no edge, no cycle
    spin_unlock(&a2);
    spin_unlock(&a1);
    expect_none();
    spin_lock(&b);
    spin_lock(&a2);  // b -> cls_a against cls_a -> b recorded through the other pointer
    spin_unlock(&a2);
    spin_unlock(&b);
    EXPECT_NE(expect_one("lock-order").find("cycle: cls_b -> cls_a -> cls_b"), std::string::npos);
}

// The held-lock stack has a fixed depth; going past it is reported, and the locks still work.
TEST_F(Lockdep, NestingDeeperThanTheHeldStackIsReported) {
    constexpr int n = 49;
    spinlock_t locks[n];
    for (auto& l : locks) spin_lock_init(&l);  // one class: no order edges among them
    for (int i = 0; i < n - 1; i++) spin_lock(&locks[i]);
    expect_none();
    EXPECT_EQ(kmodel::held_lock_classes().size(), (size_t)(n - 1));
    spin_lock(&locks[n - 1]);
    EXPECT_NE(expect_one("lock-depth").find("48 locks already held"), std::string::npos);
    EXPECT_TRUE(spin_is_locked(&locks[n - 1]));
    for (int i = n; i-- > 0;) spin_unlock(&locks[i]);
    EXPECT_TRUE(kmodel::held_lock_classes().empty());
    expect_none();
}

TEST_F(Lockdep, UninitialisedLocksAreCaught) {
    {
        struct mutex m;  // zero magic: never mutex_init'ed
        mutex_lock(&m);
        mutex_unlock(&m);
        EXPECT_NE(expect_one("uninitialised-lock").find("mutex_lock"), std::string::npos);
    }
    {
        struct semaphore s;
        down(&s);
        up(&s);
        expect_one("uninitialised-lock");
    }
    {
        struct rw_semaphore r;
        down_read(&r);
        up_read(&r);
        expect_one("uninitialised-lock");
    }
    {
        spinlock_t l;
        spin_lock(&l);
        spin_unlock(&l);
        expect_one("uninitialised-lock");
    }
    {
        wait_queue_head_t wq;
        wake_up(&wq);
        expect_one("uninitialised-lock");
    }
    {
        struct mutex m;
        mutex_init(&m);
        mutex_destroy(&m);
        mutex_lock(&m);
        mutex_unlock(&m);
        EXPECT_NE(expect_one("uninitialised-lock").find("after mutex_destroy"), std::string::npos);
    }
}

// Benchmarks switch lock order tracking off (as a production kernel runs without it): the switch
// covers every lock type alike, no order is recorded then, but sleeping under a spinlock, bad
// unlocks and recursion are still caught, and a reset turns tracking back on for the next test.
struct OrderedPair {
    const char* kind;
    std::function<void(int)> lock;    // 0 = a, 1 = b
    std::function<void(int)> unlock;
};

std::vector<OrderedPair> ordered_pairs() {
    static spinlock_t sp[2];
    static struct semaphore se[2];
    static struct mutex mu[2];
    static struct rw_semaphore rw[2];
    static const char* names[2] = {"pair_a", "pair_b"};  // two classes, one per lock
    for (int i = 0; i < 2; i++) {
        __spin_lock_init(&sp[i], names[i]);
        __sema_init(&se[i], 1, names[i]);
        __mutex_init(&mu[i], names[i]);
        __init_rwsem(&rw[i], names[i]);
    }
    return {
        {"spinlock", [](int i) { spin_lock(&sp[i]); }, [](int i) { spin_unlock(&sp[i]); }},
        {"semaphore", [](int i) { down(&se[i]); }, [](int i) { up(&se[i]); }},
        {"mutex", [](int i) { mutex_lock(&mu[i]); }, [](int i) { mutex_unlock(&mu[i]); }},
        {"rwsem read", [](int i) { down_read(&rw[i]); }, [](int i) { up_read(&rw[i]); }},
        {"rwsem write", [](int i) { down_write(&rw[i]); }, [](int i) { up_write(&rw[i]); }},
    };
}

TEST_F(Lockdep, OrderTrackingSwitchCoversEveryLockTypeAndKeepsTheOtherChecks) {
    for (const OrderedPair& p : ordered_pairs()) {
        SCOPED_TRACE(p.kind);
        PlatformTest::SetUp();
        kmodel::set_lock_order_tracking(false);
        EXPECT_FALSE(kmodel::lock_order_tracking());
        p.lock(0), p.lock(1), p.unlock(1), p.unlock(0);
        p.lock(1), p.lock(0), p.unlock(0), p.unlock(1);
        expect_none();

        PlatformTest::SetUp();  // what the next test starts from: a reset model
        EXPECT_TRUE(kmodel::lock_order_tracking());
        p.lock(0), p.lock(1), p.unlock(1), p.unlock(0);
        p.lock(1), p.lock(0), p.unlock(0), p.unlock(1);
        expect_one("lock-order");
    }

    PlatformTest::SetUp();
    kmodel::set_lock_order_tracking(false);
    DEFINE_SPINLOCK(x);
    spin_lock(&x);
    msleep(1);
    spin_unlock(&x);
    expect_one("sleep-in-atomic");
    spin_lock(&x);
    spin_lock(&x);
    expect_one("recursive-lock");
    spin_unlock(&x);

    struct rw_semaphore r;
    init_rwsem(&r);
    up_read(&r);  // nobody holds it
    expect_one("bad-unlock");
    down_write(&r);
    std::thread([&] { up_write(&r); }).join();  // not the writer
    expect_one("bad-unlock");
    up_write(&r);
    EXPECT_EQ(down_write_trylock(&r), 1);
    up_write(&r);
    expect_none();
}

TEST_F(Lockdep, BadUnlocksAndRecursionAreCaught) {
    DEFINE_SPINLOCK(l);
    spin_unlock(&l);
    EXPECT_NE(expect_one("bad-unlock").find("l"), std::string::npos);

    struct mutex m;
    mutex_init(&m);
    mutex_lock(&m);
    std::thread([&] { mutex_unlock(&m); }).join();
    expect_one("bad-unlock");
    EXPECT_TRUE(mutex_is_locked(&m));
    mutex_lock(&m);  // again, by its holder
    expect_one("recursive-lock");
    mutex_destroy(&m);
    expect_one("bad-unlock");  // destroyed while locked
    mutex_init(&m);

    struct rw_semaphore r;
    init_rwsem(&r);
    down_read(&r);
    up_write(&r);
    expect_one("bad-unlock");
    up_read(&r);

    spin_lock(&l);
    spin_lock(&l);
    expect_one("recursive-lock");
    spin_unlock(&l);
    EXPECT_FALSE(spin_is_locked(&l));
    expect_none();
}

TEST_F(Lockdep, IrqUnsafeSpinlockIsCaught) {
    DEFINE_SPINLOCK(safe_lock);
    DEFINE_SPINLOCK(unsafe_lock);
    unsigned long flags;
    {
        kmodel::IrqScope irq;
        spin_lock(&safe_lock);
        spin_unlock(&safe_lock);
        spin_lock(&unsafe_lock);
        spin_unlock(&unsafe_lock);
    }
    spin_lock_irqsave(&safe_lock, flags);
    spin_unlock_irqrestore(&safe_lock, flags);
    spin_lock_irq(&safe_lock);
    spin_unlock_irq(&safe_lock);
    expect_none();
    spin_lock(&unsafe_lock);
    spin_unlock(&unsafe_lock);
    EXPECT_NE(expect_one("irq-lock-inversion").find("unsafe_lock"), std::string::npos);
}

TEST_F(Lockdep, BinarySemaphoreReleasedByAnotherThreadLeavesTheHoldersStack) {
    struct semaphore s;
    sema_init(&s, 1);
    down(&s);
    ASSERT_EQ(kmodel::held_lock_classes(), std::vector<std::string>{"&s"});
    std::thread([&] { up(&s); }).join();
    EXPECT_TRUE(kmodel::held_lock_classes().empty());
    // A counting semaphore is no lock: it never appears on the stack.
    struct semaphore cnt;
    sema_init(&cnt, 2);
    down(&cnt);
    EXPECT_TRUE(kmodel::held_lock_classes().empty());
    up(&cnt);
    expect_none();
}

// ---- sleeping locks ----

using Sleeping = PlatformTest;

TEST_F(Sleeping, SemaphoreCountsAndBlocks) {
    struct semaphore s;
    sema_init(&s, 2);
    down(&s);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(down_trylock(&s), 1);
    std::atomic<bool> got{false};
    std::thread t([&] {
        down(&s);
        got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    up(&s);
    t.join();
    EXPECT_TRUE(got.load());
    up(&s);
    up(&s);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(down_trylock(&s), 0);
    EXPECT_EQ(down_trylock(&s), 1);
}

TEST_F(Sleeping, SignalInterruptsDownAndMutexLock) {
    struct semaphore s;
    sema_init(&s, 0);
    struct mutex m;
    mutex_init(&m);
    // Pending before the call.
    {
        std::atomic<int> r1{1}, r2{1};
        TaskThread tt("sig-before", [&] {
            kmodel::send_signal(current, 9);
            r1 = down_interruptible(&s);
            r2 = mutex_lock_interruptible(&m);  // free, but a signal is pending: kernel takes it
            if (r2 == 0) mutex_unlock(&m);
            flush_signals(current);
            EXPECT_FALSE(signal_pending(current));
        });
        tt.th.join();
        EXPECT_EQ(r1.load(), -EINTR);
        EXPECT_EQ(r2.load(), 0);
    }
    // Arriving during the sleep.
    mutex_lock(&m);
    std::atomic<int> rs{1}, rm{1};
    std::atomic<int> phase{0};
    TaskThread tt("sig-during", [&] {
        rs = down_interruptible(&s);
        flush_signals(current);
        phase = 1;
        rm = mutex_lock_interruptible(&m);
    });
    std::this_thread::sleep_for(20ms);
    kmodel::send_signal(tt.task, 2);
    ASSERT_TRUE(eventually([&] { return phase.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    kmodel::send_signal(tt.task, 2);
    tt.th.join();
    EXPECT_EQ(rs.load(), -EINTR);
    EXPECT_EQ(rm.load(), -EINTR);
    mutex_unlock(&m);
    // The semaphore is unchanged: an up now is taken by a plain trylock.
    up(&s);
    EXPECT_EQ(down_trylock(&s), 0);
    expect_none();
}

TEST_F(Sleeping, MutexExcludesAndHandsOver) {
    struct mutex m;
    mutex_init(&m);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; i++) {
        ts.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                mutex_lock(&m);
                long v = counter;
                if (k % 64 == 0) std::this_thread::yield();
                counter = v + 1;
                mutex_unlock(&m);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 12000);
    EXPECT_FALSE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 1);
    std::thread([&] { EXPECT_EQ(mutex_trylock(&m), 0); }).join();
    mutex_unlock(&m);
}

TEST_F(Sleeping, SpinlockExcludes) {
    DEFINE_SPINLOCK(counter_lock);
    long counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; i++) {
        ts.emplace_back([&] {
            for (int k = 0; k < 5000; k++) {
                unsigned long flags;
                spin_lock_irqsave(&counter_lock, flags);
                counter++;
                spin_unlock_irqrestore(&counter_lock, flags);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(counter, 30000);
}

TEST_F(Sleeping, RwsemReadersShareWritersExclude) {
    struct rw_semaphore r;
    init_rwsem(&r);
    down_read(&r);
    std::atomic<bool> reader2{false}, writer{false}, reader3{false};
    std::thread t2([&] {
        down_read(&r);
        reader2 = true;
        up_read(&r);
    });
    t2.join();
    EXPECT_TRUE(reader2.load());  // two readers at once
    std::thread tw([&] {
        down_write(&r);
        writer = true;
        up_write(&r);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer.load());
    // A new reader queues behind the waiting writer.
    std::thread t3([&] {
        down_read(&r);
        reader3 = true;
        EXPECT_TRUE(writer.load());
        up_read(&r);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(reader3.load());
    up_read(&r);
    tw.join();
    t3.join();
    EXPECT_TRUE(writer.load());
    EXPECT_TRUE(reader3.load());
    EXPECT_EQ(down_write_trylock(&r), 1);
    EXPECT_EQ(down_read_trylock(&r), 0);
    up_write(&r);
}

// Readers on several threads hold the semaphore at the same time, and a writer never overlaps
// a reader or another writer: the writers keep two counters equal only while they hold it for
// writing, and every reader finds them equal. Mixed takers and releasers on many threads also
// show that no release is lost between the fast path and the queue (a lost one hangs the test).
TEST_F(Sleeping, RwsemReadersOverlapWritersExcludeUnderLoad) {
    struct rw_semaphore r;
    init_rwsem(&r);
    long a = 0, b = 0;
    std::atomic<int> inside{0}, max_inside{0}, torn{0}, overlap{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&] {
            while (!stop.load()) {
                down_read(&r);
                int n = inside.fetch_add(1) + 1;
                int m = max_inside.load();
                while (n > m && !max_inside.compare_exchange_weak(m, n)) {}
                if (a != b) torn++;
                std::this_thread::yield();
                inside.fetch_sub(1);
                up_read(&r);
            }
        });
    }
    for (int t = 0; t < 2; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                down_write(&r);
                if (inside.load() != 0) overlap++;
                a++;
                std::this_thread::yield();
                b++;
                up_write(&r);
            }
        });
    }
    for (size_t i = 4; i < ts.size(); i++) ts[i].join();
    // Readers alone for a while: they must come to share it.
    EXPECT_TRUE(eventually([&] { return max_inside.load() >= 2; }));
    stop = true;
    for (size_t i = 0; i < 4; i++) ts[i].join();
    EXPECT_EQ(a, 4000);
    EXPECT_EQ(b, 4000);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(down_write_trylock(&r), 1);  // nothing left held
    up_write(&r);
    expect_none();
}

// ---- wait queues, completions, the clock ----

using Waits = PlatformTest;

TEST_F(Waits, WaitEventWakesOnConditionAndTimesOutOnTheModelClock) {
    kmodel::set_clock_speed(1000);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    std::atomic<int> flag{0};
    // Time-out: 30000 ms of model time take about 30 ms.
    auto t0 = std::chrono::steady_clock::now();
    unsigned long j0 = jiffies;
    long r = wait_event_timeout(wq, flag.load() != 0, msecs_to_jiffies(30000));
    EXPECT_EQ(r, 0);
    EXPECT_GE(jiffies - j0, 30000u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(waitqueue_active(&wq));  // a waiter that timed out has left the queue
    // Condition true in time: jiffies left, at least 1.
    std::thread w([&] {
        std::this_thread::sleep_for(5ms);
        flag = 1;
        wake_up(&wq);
    });
    r = wait_event_timeout(wq, flag.load() != 0, msecs_to_jiffies(600000));
    w.join();
    EXPECT_GE(r, 1);
    EXPECT_LT(r, 600000);
    // Already true: returns the whole timeout (kernel returns at least 1).
    EXPECT_EQ(wait_event_timeout(wq, true, 5), 5);
}

TEST_F(Waits, WakeUpWakesEveryNonExclusiveWaiter) {
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    std::atomic<int> go{0}, woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            wait_event(wq, go.load() != 0);
            woke++;
        });
    ASSERT_TRUE(eventually([&] { return waitqueue_active(&wq); }));
    std::this_thread::sleep_for(20ms);
    go = 1;
    wake_up(&wq);  // nr_exclusive 1, but every waiter is non-exclusive
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 4);
    EXPECT_FALSE(waitqueue_active(&wq));
}

TEST_F(Waits, InterruptibleWaitsReturnOnSignal) {
    kmodel::set_clock_speed(1000);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    std::atomic<long> r1{0}, r2{0};
    std::atomic<int> phase{0};
    TaskThread tt("waiter", [&] {
        r1 = wait_event_interruptible(wq, false);
        flush_signals(current);
        phase = 1;
        r2 = wait_event_interruptible_timeout(wq, false, msecs_to_jiffies(3600000));
    });
    std::this_thread::sleep_for(20ms);
    kmodel::send_signal(tt.task, 15);
    ASSERT_TRUE(eventually([&] { return phase.load() == 1; }));
    std::this_thread::sleep_for(10ms);
    kmodel::send_signal(tt.task, 15);
    tt.th.join();
    EXPECT_EQ(r1.load(), -ERESTARTSYS);
    EXPECT_EQ(r2.load(), -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&wq));  // and so has one that a signal woke
}

TEST_F(Waits, CompletionsCountAndTimeOut) {
    kmodel::set_clock_speed(1000);
    struct completion c;
    init_completion(&c);
    complete(&c);
    complete(&c);
    EXPECT_GE(wait_for_completion_timeout(&c, 5000), 1u);
    EXPECT_GE(wait_for_completion_timeout(&c, 5000), 1u);
    EXPECT_FALSE(completion_done(&c));
    EXPECT_EQ(wait_for_completion_timeout(&c, 5000), 0u);  // each wait consumed one complete
    // Completed from another thread while waiting.
    std::thread t([&] {
        std::this_thread::sleep_for(5ms);
        complete(&c);
    });
    unsigned long left = wait_for_completion_timeout(&c, msecs_to_jiffies(3600000));
    t.join();
    EXPECT_GE(left, 1u);
    // The whole timeout is left when the completion came before the wait began (a loaded
    // machine may run the other thread first).
    EXPECT_LE(left, 3600000u);
    // complete_all releases every waiter, now and later, until reinit.
    std::vector<std::thread> ws;
    for (int i = 0; i < 3; i++) ws.emplace_back([&] { wait_for_completion(&c); });
    std::this_thread::sleep_for(10ms);
    complete_all(&c);
    for (auto& w : ws) w.join();
    wait_for_completion(&c);
    reinit_completion(&c);
    EXPECT_FALSE(completion_done(&c));
    // Interruptible wait.
    std::atomic<int> r{0};
    TaskThread tt("cwait", [&] { r = wait_for_completion_interruptible(&c); });
    std::this_thread::sleep_for(10ms);
    kmodel::send_signal(tt.task, 9);
    tt.th.join();
    EXPECT_EQ(r.load(), -ERESTARTSYS);
}

TEST_F(Waits, ClockSpeedScalesSleeps) {
    kmodel::set_clock_speed(100);
    EXPECT_EQ(kmodel::clock_speed(), 100);
    auto t0 = std::chrono::steady_clock::now();
    unsigned long j0 = jiffies;
    msleep(2000);
    auto real = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(jiffies - j0, 2000u);
    EXPECT_GE(real, 15ms);
    EXPECT_LT(real, 1500ms);
    struct timespec64 a, b;
    ktime_get_real_ts64(&a);
    std::this_thread::sleep_for(20ms);
    ktime_get_coarse_real_ts64(&b);
    // The wall clock stays real: 20 ms passed, not 2 s.
    long long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 5);
    EXPECT_LT(ms, 1000);
    kmodel::reset_for_test();
    EXPECT_EQ(kmodel::clock_speed(), 1.0);
}

TEST_F(Waits, ScheduleSleepsUntilWokenOrSignalled) {
    kmodel::set_clock_speed(1000);
    std::atomic<long> left{-1}, left2{-1};
    std::atomic<int> phase{0};
    TaskThread tt("sched", [&] {
        set_current_state(TASK_UNINTERRUPTIBLE);
        phase = 1;
        left = schedule_timeout(msecs_to_jiffies(3600000));
        left2 = schedule_timeout_interruptible(msecs_to_jiffies(3600000));
    });
    ASSERT_TRUE(eventually([&] { return phase.load() == 1; }));
    wake_up_process(tt.task);  // may land before schedule_timeout: still not lost
    ASSERT_TRUE(eventually([&] { return left.load() >= 0; }));
    EXPECT_GT(left.load(), 0);
    std::this_thread::sleep_for(10ms);
    kmodel::send_signal(tt.task, 9);
    tt.th.join();
    EXPECT_GT(left2.load(), 0);
    EXPECT_EQ(schedule_timeout_uninterruptible(50), 0);
}

// ---- sync points ----

using SyncPoints = PlatformTest;

TEST_F(SyncPoints, CallbacksRunAndOrderPoints) {
    int hits = 0;
    kmodel::sync_point("nothing-armed");
    kmodel::on_sync_point("p", [&] { hits++; });
    kmodel::sync_point("p");
    kmodel::sync_point("q");
    EXPECT_EQ(hits, 1);
    kmodel::clear_sync_points();
    kmodel::sync_point("p");
    EXPECT_EQ(hits, 1);

    std::vector<std::string> order;
    std::mutex mu;
    kmodel::sync_before("first", "second");
    std::thread t([&] {
        kmodel::sync_point("second");
        std::lock_guard<std::mutex> g(mu);
        order.push_back("second");
    });
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard<std::mutex> g(mu);
        order.push_back("first");
    }
    kmodel::sync_point("first");
    t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
