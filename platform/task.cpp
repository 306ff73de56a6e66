// Tasks and processes, signals, credentials, and the sleep/wake core every sleeping primitive
// uses.
//
// A process (its group leader and threads) shares one signal table, one descriptor table, one
// address space and one credential. Each host thread sleeps on its own Sleeper; the task it runs
// as keeps the list of its sleeping threads so a signal or wake_up_process can reach them.
#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <memory>
#include <thread>
#include "platform/internal.h"

// One per process: every thread's task_model points at the same block. threads starts at 1 for the
// leader, create_thread adds one, and the destroy_task that takes it from 1 to 0 releases files
// and mm and deletes sighand and the block itself.
struct process_model {
    std::atomic<int> threads{1};
    struct sighand_struct* sighand = nullptr;
    struct files_struct* files = nullptr;
    struct mm_struct* mm = nullptr;
};

struct task_model {
    std::mutex mu;  // guards sleepers; taken before any sleeper's mutex
    std::vector<std::pair<Sleeper*, bool>> sleepers;  // sleeping threads, interruptible?
    std::atomic<unsigned long long> sigmask{0};       // pending signals, bit sig-1
    std::atomic<unsigned long long> blocked{0};       // the task's own blocked signals, bit sig-1
    process_model* proc = nullptr;
};

namespace {

// Numbers handed out start at 100, clear of the pids 0 and 1 that idle_task and init_task give
// themselves.
std::atomic<pid_t> g_next_pid{100};
std::mutex g_cred_mu;
// Owns every credential made by make_cred. Nothing is ever removed and the deque is never deleted,
// so the bare cred pointers kept in tasks stay valid, even in threads still running during static
// destruction.
std::deque<std::unique_ptr<cred>>* g_creds = new std::deque<std::unique_ptr<cred>>;

// thread_flags is a plain field that other threads change, so it is read and written through
// atomic_ref here and in the set and clear functions below; a plain access beside them would be a
// data race.
unsigned long flags_load(struct task_struct* t) {
    return std::atomic_ref<unsigned long>(t->thread_flags).load(std::memory_order_acquire);
}

struct task_struct* new_task(const char* comm) {
    task_struct* t = new task_struct{};
    t->model = new task_model;
    t->pid = g_next_pid.fetch_add(1);
    t->tgid = t->pid;
    t->group_leader = t;
    t->policy = SCHED_NORMAL;
    spin_lock_init(&t->alloc_lock);
    __set_task_comm(t, comm ? comm : "", TASK_COMM_LEN);
    return t;
}

struct sighand_struct* new_sighand() {
    struct sighand_struct* sighand = new sighand_struct{};
    spin_lock_init(&sighand->siglock);
    return sighand;
}

// A null c inherits the parent's credential. With no parent either, cred stays null and capable()
// refuses everything. Without with_mm the task has no address space, as kernel threads have none.
struct task_struct* make_process(const char* comm, struct task_struct* parent, const struct cred* c,
                                 bool with_mm) {
    task_struct* t = new_task(comm);
    process_model* p = new process_model;
    p->sighand = new_sighand();
    p->files = kmodel_files_new();
    p->mm = with_mm ? kmodel_mm_new() : nullptr;
    t->model->proc = p;
    t->sighand = p->sighand;
    t->files = p->files;
    t->mm = p->mm;
    t->parent = parent;
    t->cred = c ? c : (parent ? parent->cred : nullptr);
    return t;
}

// Removes the entry under the task's mutex. wake_up_process and send_signal hold that mutex while
// they use the Sleeper pointers, so once this returns neither of them can still reach this sleeper
// through that task.
void unregister_sleeper(ThreadState& ts) {
    if (!ts.reg_task) return;
    task_model* m = ts.reg_task->model;
    {
        std::lock_guard<std::mutex> g(m->mu);
        auto& v = m->sleepers;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const std::pair<Sleeper*, bool>& e) { return e.first == &ts.sleeper; }),
                v.end());
    }
    ts.reg_task = nullptr;
}

// Keeps at most one entry per host thread. set_current_state registers first and kmodel_sleep
// registers again; the second call finds reg_task equal to t and only refreshes the interruptible
// flag.
void register_sleeper(ThreadState& ts, struct task_struct* t, bool interruptible) {
    // Done before m->mu is taken, because it locks the other task's mutex: two task mutexes are
    // never held together here.
    if (ts.reg_task && ts.reg_task != t) unregister_sleeper(ts);
    task_model* m = t->model;
    std::lock_guard<std::mutex> g(m->mu);
    if (ts.reg_task == t) {
        for (auto& e : m->sleepers)
            if (e.first == &ts.sleeper) e.second = interruptible;
    } else {
        m->sleepers.emplace_back(&ts.sleeper, interruptible);
        ts.reg_task = t;
    }
    ts.reg_interruptible = interruptible;
}

}  // namespace

// ---- sleep / wake core ----

static long long kmodel_real_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Forgets an earlier wake. Arm before testing the condition to be waited for: a wake that comes
// after this stays recorded in woken and ends the next sleep at once.
void kmodel_arm(Sleeper* s) {
    std::lock_guard<std::mutex> g(s->mu);
    s->woken = false;
}

void kmodel_wake(Sleeper* s) {
    std::lock_guard<std::mutex> g(s->mu);
    s->woken = true;
    s->cv.notify_all();
}

// Waits until woken, until a signal is pending if interruptible, or until timeout jiffies of model
// time have passed, tested in that order, so a wake wins over a signal and both win over the
// timeout. Returns the jiffies left, or MAX_SCHEDULE_TIMEOUT for a sleep without limit; signalled,
// if given, tells whether a signal ended it.
long kmodel_sleep(ThreadState& ts, long timeout, bool interruptible, bool* signalled) {
    struct task_struct* t = get_current();
    kmodel_flush_plug_before_sleep();
    register_sleeper(ts, t, interruptible);
    const bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
    // Publishes an uninterruptible sleep for observers. The model time is stored last, with
    // release order, so a reader that acquires a nonzero value there also sees the task and the
    // real start time. It goes back to 0 when the sleep ends.
    if (!interruptible) {
        ts.d_task.store(t, std::memory_order_relaxed);
        ts.d_reported.store(false, std::memory_order_relaxed);
        ts.d_since_real_ns.store(kmodel_real_now_ns(), std::memory_order_relaxed);
        ts.d_since_model_ns.store(kmodel_model_ns(), std::memory_order_release);
    }
    // One jiffy is 1,000,000 ns of model time, so a timeout of 200 gives a deadline 200,000,000 ns
    // ahead. A negative timeout counts as 0.
    const long long deadline = forever ? 0 : kmodel_model_ns() + (long long)std::max(timeout, 0L) * 1000000;
    bool sig = false;
    {
        std::unique_lock<std::mutex> lk(ts.sleeper.mu);
        for (;;) {
            if (ts.sleeper.woken) break;
            // Tested with the sleeper's mutex held. send_signal raises the flag first and takes
            // this mutex to notify afterwards, so a signal cannot slip in unnoticed between this
            // test and the wait.
            if (interruptible && signal_pending(t)) {
                sig = true;
                break;
            }
            if (forever) {
                ts.sleeper.cv.wait(lk);
                continue;
            }
            long long left = deadline - kmodel_model_ns();
            if (left <= 0) break;
            auto real = kmodel_real_for_model(left);
            // Re-read the clock at least every 10 ms so a speed change takes effect.
            if (real > std::chrono::milliseconds(10)) real = std::chrono::milliseconds(10);
            ts.sleeper.cv.wait_for(lk, real);
        }
        // Consumes the wake, so that it does not also end the next sleep.
        ts.sleeper.woken = false;
    }
    if (!interruptible) ts.d_since_model_ns.store(0, std::memory_order_release);
    ts.busy_rounds = 0;
    ts.busy_reported = false;
    // A caller that came through set_current_state withdraws the registration itself by going back
    // to TASK_RUNNING. One that slept without setting a state has no such step, so it is done
    // here.
    if (ts.state == TASK_RUNNING) unregister_sleeper(ts);
    ts.last_yield_ns = kmodel_real_now_ns();
    if (signalled) *signalled = sig;
    if (forever) return MAX_SCHEDULE_TIMEOUT;
    long long left = deadline - kmodel_model_ns();
    if (left <= 0) return 0;
    // Rounds up, so 0 is returned only when the time has run out: 1,200,000 ns left gives 2
    // jiffies, and 1 ns left gives 1.
    return (long)((left + 999999) / 1000000);
}

// ---- current ----

int raw_smp_processor_id(void) { return kmodel_this_cpu(); }

// An interrupt runs on whatever task it interrupted; one taken on an idle CPU (a host thread
// of the model's own, running as no task) finds the idle task, pid 0, current.
struct task_struct* get_current(void) {
    ThreadState& ts = kmodel_thread();
    if (ts.task) return ts.task;
    // A host thread with no task attached counts as init unless it is in interrupt context.
    return ts.irq_ctx > 0 ? kmodel::idle_task() : kmodel::init_task();
}

// The waiting pattern is: set a sleeping state, test the condition, then call schedule(). The
// state belongs to the host thread, not to the task, so threads running as the same task do not
// disturb each other's.
void set_current_state(int state) {
    ThreadState& ts = kmodel_thread();
    ts.state = state;
    if (state == TASK_RUNNING) {
        unregister_sleeper(ts);
        return;
    }
    // Armed now, so a wake_up_process between here and schedule() is not lost.
    kmodel_arm(&ts.sleeper);
    // Registered only after arming. In the other order a wake arriving through the list in between
    // would be erased by the arm.
    register_sleeper(ts, get_current(), state == TASK_INTERRUPTIBLE);
}

void __set_current_state(int state) { set_current_state(state); }

namespace {
// Calls into the scheduler made by this host thread (a task that gave up the processor, or
// offered to): the submission loop tells a spinning bio from one that waits by it.
thread_local unsigned long long tls_sched_points = 0;
}  // namespace

unsigned long long kmodel_sched_points() { return tls_sched_points; }

namespace {
std::atomic<int> g_busy_limit{1000};  // reset_for_test sets the same
}  // namespace

// Counts rounds since the thread last slept and returns true once they exceed the limit. With a
// limit of 1000, the first 1000 calls return false and the 1001st reports a violation; later ones
// return true silently until a sleep resets the count. A limit of 0 turns the check off.
bool kmodel_busy_round(const char* what, const void* site) {
    const int limit = g_busy_limit.load(std::memory_order_relaxed);
    if (likely(!limit)) return false;
    ThreadState& ts = kmodel_thread();
    if (++ts.busy_rounds <= limit) return false;
    if (!ts.busy_reported) {
        ts.busy_reported = true;
        struct task_struct* t = get_current();
        char buf[200];
        ksnprintf(buf, sizeof buf, "task %s:%d %s %d times in a row without sleeping, at ", t->comm, (int)t->pid,
                  what, ts.busy_rounds);
        kmodel::report_violation("busy-loop", buf + kmodel_code_name(site));
    }
    return true;
}

void kmodel::set_busy_loop_limit(int rounds) { g_busy_limit.store(rounds < 0 ? 0 : rounds); }

// A runnable caller does not sleep: it yields and is charged a busy round. Otherwise it sleeps
// until woken, or signalled if interruptible, and is always runnable again on return.
static void schedule_from(const void* site) {
    tls_sched_points++;
    might_sleep();
    ThreadState& ts = kmodel_thread();
    if (ts.state == TASK_RUNNING) {
        kmodel_busy_round("gives up the processor while runnable", site);
        std::this_thread::yield();
        return;
    }
    kmodel_sleep(ts, MAX_SCHEDULE_TIMEOUT, ts.state == TASK_INTERRUPTIBLE, nullptr);
    set_current_state(TASK_RUNNING);
}

// Returns 0 when the time ran out and the jiffies left when woken earlier. A caller still in
// TASK_RUNNING does not sleep and gets its whole timeout back, so a loop that forgets to set a
// state shows up as busy rounds.
long schedule_timeout(long timeout) {
    tls_sched_points++;
    might_sleep();
    ThreadState& ts = kmodel_thread();
    if (timeout < 0) timeout = 0;
    if (ts.state == TASK_RUNNING) {
        kmodel_busy_round("gives up the processor while runnable", __builtin_return_address(0));
        std::this_thread::yield();
        return timeout;
    }
    long left = kmodel_sleep(ts, timeout, ts.state == TASK_INTERRUPTIBLE, nullptr);
    set_current_state(TASK_RUNNING);
    return left;
}

// Setting the state arms the sleeper, so a wake that came before this call does not shorten the
// sleep.
long schedule_timeout_interruptible(long timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

// The return address is taken here, not in schedule_from, so that a busy-loop report names the
// code that called schedule().
void schedule(void) { schedule_from(__builtin_return_address(0)); }

void io_schedule(void) { schedule_from(__builtin_return_address(0)); }

// One time slice of real time: a thread that has run this long since it last slept or yielded is
// due for a reschedule.
static constexpr long long RESCHED_SLICE_NS = 1000000;

// Yields only if a full slice of real time has passed since the last sleep or the last yield made
// here: 0.4 ms after a sleep it returns at once. It does not count as a busy round.
void cond_resched(void) {
    tls_sched_points++;
    might_sleep();
    ThreadState& ts = kmodel_thread();
    const long long now = kmodel_real_now_ns();
    if (now - ts.last_yield_ns < RESCHED_SLICE_NS) return;
    std::this_thread::yield();
    ts.last_yield_ns = kmodel_real_now_ns();
}

void yield(void) {
    tls_sched_points++;
    kmodel_busy_round("yields", __builtin_return_address(0));
    std::this_thread::yield();
}

// Wakes every registered thread of the task, interruptible or not. One that has set its state but
// not yet gone to sleep finds woken set, and its sleep returns at once.
void wake_up_process(struct task_struct* t) {
    std::lock_guard<std::mutex> g(t->model->mu);
    for (auto& e : t->model->sleepers) kmodel_wake(e.first);
}

// ---- task fields ----

void set_user_nice(struct task_struct* t, long nice) {
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    t->nice = (int)nice;
}

// Zero-fills first, so the name is terminated whatever its length: with len 16, a 20-character
// name keeps its first 15 characters. A len of 0 leaves the name empty.
void __set_task_comm(struct task_struct* t, const char* src, size_t len) {
    if (len > TASK_COMM_LEN) len = TASK_COMM_LEN;
    memset(t->comm, 0, sizeof(t->comm));
    if (len == 0) return;
    size_t n = strnlen(src, len - 1);
    memcpy(t->comm, src, n);
}

bool signal_pending(struct task_struct* t) { return (flags_load(t) >> TIF_SIGPENDING) & 1; }

// Clearing TIF_SIGPENDING also discards every pending signal, blocked ones included; flush_signals
// relies on this.
void clear_tsk_thread_flag(struct task_struct* t, int flag) {
    std::atomic_ref<unsigned long>(t->thread_flags).fetch_and(~(1UL << flag));
    if (flag == TIF_SIGPENDING) t->model->sigmask.store(0);
}

void set_tsk_thread_flag(struct task_struct* t, int flag) {
    std::atomic_ref<unsigned long>(t->thread_flags).fetch_or(1UL << flag);
}

bool test_tsk_thread_flag(struct task_struct* t, int flag) { return (flags_load(t) >> flag) & 1; }

void flush_signals(struct task_struct* t) { clear_tsk_thread_flag(t, TIF_SIGPENDING); }

bool fatal_signal_pending(struct task_struct* t) {
    return signal_pending(t) && (t->model->sigmask.load() & (1ULL << (SIGKILL - 1)));
}

// old receives the mask from before the change, and a null set makes the call a pure query. With
// an unknown how, old is still filled in but the mask stays as it was.
int sigprocmask(int how, sigset_t* set, sigset_t* old) {
    struct task_struct* t = current;
    unsigned long long cur = t->model->blocked.load();
    if (old) {
        sigemptyset(old);
        old->__val[0] = (unsigned long)cur;
    }
    if (!set) return 0;
    unsigned long long want = set->__val[0];
    switch (how) {
    case SIG_BLOCK: want = cur | want; break;
    case SIG_UNBLOCK: want = cur & ~want; break;
    case SIG_SETMASK: break;
    default: return -EINVAL;
    }
    // SIGKILL and SIGSTOP are dropped from the mask without an error, so a full set blocks
    // everything but these two.
    want &= ~((1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1)));
    t->model->blocked.store(want);
    // A signal sent while blocked was recorded without raising the flag. If the new mask lets it
    // through, the flag is raised now: signal 10, pending as bit 9, becomes visible to
    // signal_pending once bit 9 leaves the mask.
    if (t->model->sigmask.load() & ~want) set_tsk_thread_flag(t, TIF_SIGPENDING);
    return 0;
}

// A missing credential or a number outside 0..63 is a refusal; the range test also keeps the shift
// within the 64-bit mask. CAP_SYS_ADMIN, for instance, tests bit 21.
bool capable(int cap) {
    const struct cred* c = get_current()->cred;
    if (!c || cap < 0 || cap >= 64) return false;
    return (c->cap_effective >> cap) & 1;
}

// ---- model controls ----

namespace kmodel {

// sys_admin grants all 64 capability bits, not just CAP_SYS_ADMIN. The list keeps ownership, so
// callers must not delete the result.
struct cred* make_cred(u32 uid, bool sys_admin) {
    auto c = std::make_unique<cred>();
    c->uid = uid;
    c->cap_effective = sys_admin ? ~0ULL : 0;
    std::lock_guard<std::mutex> g(g_cred_mu);
    g_creds->push_back(std::move(c));
    return g_creds->back().get();
}

struct task_struct* init_task() {
    static task_struct* init = [] {
        task_struct* t = make_process("init", nullptr, make_cred(0, true), true);
        // Replaces the number that new_task drew from the counter.
        t->pid = t->tgid = 1;
        return t;
    }();
    return init;
}

struct task_struct* idle_task() {
    static task_struct* idle = [] {
        task_struct* t = make_process("swapper/0", nullptr, init_task()->cred, false);
        t->flags |= PF_KTHREAD;
        t->pid = t->tgid = 0;
        return t;
    }();
    return idle;
}

struct task_struct* create_process(const char* comm, struct task_struct* parent, const struct cred* c) {
    if (!parent) parent = init_task();
    return make_process(comm, parent, c, true);
}

struct task_struct* create_kthread(const char* comm) {
    task_struct* t = make_process(comm, init_task(), init_task()->cred, false);
    t->flags |= PF_KTHREAD;
    return t;
}

// leader may be any thread of the process, since its group_leader is looked up. The new thread
// shares the process's tables and credential but has its own pid, name and signal masks: a leader
// with pid 105 gives a thread with tgid 105 and a new pid.
struct task_struct* create_thread(struct task_struct* leader, const char* comm) {
    task_struct* gl = leader->group_leader;
    task_struct* t = new_task(comm);
    process_model* p = gl->model->proc;
    p->threads.fetch_add(1);
    t->model->proc = p;
    t->tgid = gl->tgid;
    t->group_leader = gl;
    t->parent = gl->parent;
    t->flags = gl->flags;
    t->nice = gl->nice;
    t->policy = gl->policy;
    t->sighand = p->sighand;
    t->files = p->files;
    t->mm = p->mm;
    t->cred = gl->cred;
    return t;
}

// Binds only the calling host thread. Several may run as the same task, which is why a task keeps
// a list of sleepers.
void attach_current(struct task_struct* t) { kmodel_thread().task = t; }
void detach_current() { kmodel_thread().task = nullptr; }

void send_signal(struct task_struct* t, int sig) {
    // As the kernel delivers: a signal whose disposition is to ignore is dropped, one the task
    // blocks stays pending without waking it; SIGKILL and SIGSTOP can be neither (a table that
    // says "ignore" for them anyway, written behind sigaction's back, does make them ignored).
    if (sig >= 1 && sig <= KERNEL_NSIG) {
        unsigned long long bit = 1ULL << (sig - 1);
        if (t->sighand) {
            unsigned long flags;
            spin_lock_irqsave(&t->sighand->siglock, flags);
            bool ignored = t->sighand->action[sig - 1].handler == SIG_IGN;
            spin_unlock_irqrestore(&t->sighand->siglock, flags);
            if (ignored) return;
        }
        // Recorded before blocked is read, while sigprocmask stores blocked before it reads the
        // pending bits. Whichever way the two interleave, at least one side sees the other's
        // change, so an unblocked signal does not stay without its flag.
        t->model->sigmask.fetch_or(bit);
        if (t->model->blocked.load() & bit) return;
    }
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    std::lock_guard<std::mutex> g(t->model->mu);
    for (auto& e : t->model->sleepers) {
        // Uninterruptible sleepers are left alone. For the others woken stays untouched, so the
        // sleeping thread rechecks its conditions and reports a signal rather than a wake.
        if (!e.second) continue;
        std::lock_guard<std::mutex> sg(e.first->mu);
        e.first->cv.notify_all();
    }
}

// Null and init are ignored. Only the calling thread's binding is cleared, so no other host thread
// may still run as t or be registered on it, since the task is freed here. The credential is left
// alone because g_creds owns it.
void destroy_task(struct task_struct* t) {
    if (!t || t == init_task()) return;
    ThreadState& ts = kmodel_thread();
    if (ts.task == t) ts.task = nullptr;
    process_model* p = t->model->proc;
    // fetch_sub returns the count before the decrement, so 1 means this was the last thread, and
    // exactly one caller frees the shared tables.
    if (p->threads.fetch_sub(1) == 1) {
        if (p->files) kmodel_files_put(p->files);
        if (p->mm) kmodel_mm_put(p->mm);
        delete p->sighand;
        delete p;
    }
    delete t->model;
    delete t;
}

}  // namespace kmodel
