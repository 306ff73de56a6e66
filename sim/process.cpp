// Processes, threads and user memory of the simulated machine.
#include "sim/process.h"
#include <cstdlib>
#include <cstring>
#include "platform/model.h"

namespace sim {

namespace {
// Ties host threads to model tasks and keeps what each simulated process owns: its tasks, memory
// regions and descriptors. A TaskScope makes a task current on the calling host thread; run starts
// a host thread that works inside such a scope, and the Thread it returns destroys the task after
// joining. A global map leads from a task back to its Process, and an entry is erased before its
// task is destroyed. The process's own mutex guards its lists of regions, descriptors and extra
// tasks.
thread_local struct task_struct* tl_bound = nullptr;

std::mutex g_owner_mu;
std::map<struct task_struct*, Process*> g_owner;  // task -> process that made it

// A null process removes the entry, so a later task at the same address is not taken for this one.
void set_owner(struct task_struct* t, Process* p) {
    std::lock_guard<std::mutex> g(g_owner_mu);
    if (p)
        g_owner[t] = p;
    else
        g_owner.erase(t);
}
}  // namespace

Process* process_of(struct task_struct* t) {
    std::lock_guard<std::mutex> g(g_owner_mu);
    auto it = g_owner.find(t);
    return it == g_owner.end() ? nullptr : it->second;
}

// ---- TaskScope ----
TaskScope::TaskScope(struct task_struct* t) : prev_(tl_bound) {
    kmodel::attach_current(t);
    tl_bound = t;
}
TaskScope::~TaskScope() {
    // Scopes nest: the inner one rebinds the task of the scope around it, and the outermost leaves
    // the thread with no task.
    if (prev_)
        kmodel::attach_current(prev_);
    else
        kmodel::detach_current();
    tl_bound = prev_;
}

// ---- Thread ----
Thread::Thread(Thread&& o) noexcept : th_(std::move(o.th_)), task_(o.task_) { o.task_ = nullptr; }
Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // Assigning over a joinable std::thread terminates the program, and the old task would
        // never be destroyed.
        join();
        th_ = std::move(o.th_);
        task_ = o.task_;
        o.task_ = nullptr;
    }
    return *this;
}
Thread::~Thread() { join(); }
void Thread::join() {
    if (th_.joinable())
        th_.join();
    // The host thread has left its TaskScope by now, so nothing runs as this task. Clearing the
    // pointer makes a second join, such as the destructor's, do nothing.
    if (task_) {
        set_owner(task_, nullptr);
        kmodel::destroy_task(task_);
        task_ = nullptr;
    }
}
void Thread::signal(int sig) {
    if (task_)
        kmodel::send_signal(task_, sig);
}

// ---- Process ----
Process::Process(const std::string& comm, const ProcessOptions& opts) {
    // An unprivileged process never gets uid 0: a request for 0 becomes 1000, while 500 stays 500.
    // A privileged one keeps 0.
    u32 uid = opts.privileged ? opts.uid : (opts.uid ? opts.uid : 1000);
    cred_ = kmodel::make_cred(uid, opts.privileged);
    struct task_struct* parent = opts.parent ? opts.parent : kmodel::init_task();
    leader_ = kmodel::create_process(comm.c_str(), parent, cred_);
    set_owner(leader_, this);
}

Process::Process(AdoptInit) : leader_(kmodel::init_task()), adopted_(true) { set_owner(leader_, this); }

Process::~Process() {
    // Must come first: closing runs as the leader task, which is destroyed below.
    close_all();
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [addr, len] : regions_) {
            if (leader_->mm)
                kmodel::unmap_user_region(leader_->mm, (void*)kmodel::user_address(addr));
            kmodel::user_memory_free(addr, len);
        }
        regions_.clear();
    }
    // Tasks made by run are not in this list; their Thread destroys them.
    for (struct task_struct* t : extra_tasks_) {
        set_owner(t, nullptr);
        kmodel::destroy_task(t);
    }
    set_owner(leader_, nullptr);
    if (!adopted_)
        kmodel::destroy_task(leader_);
}

struct task_struct* Process::thread(const std::string& name) {
    struct task_struct* t = kmodel::create_thread(leader_, name.empty() ? leader_->comm : name.c_str());
    set_owner(t, this);
    std::lock_guard<std::mutex> g(mu_);
    extra_tasks_.push_back(t);
    return t;
}

Thread Process::run(std::function<void()> fn, const std::string& name) {
    Thread th;
    th.task_ = kmodel::create_thread(leader_, name.empty() ? leader_->comm : name.c_str());
    set_owner(th.task_, this);
    // The thread captures the task pointer by value, since the Thread object may be moved while it
    // runs.
    struct task_struct* t = th.task_;
    th.th_ = std::thread([t, fn = std::move(fn)] {
        TaskScope scope(t);
        fn();
    });
    return th;
}

void* Process::map(size_t size, bool writable) {
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A size of 0 still gets
    // one page.
    size_t len = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    if (!len)
        len = PAGE_SIZE;
    void* p = kmodel::user_memory_alloc(len);
    if (!p)
        return nullptr;
    kmodel::map_user_region(leader_->mm, (void*)kmodel::user_address(p), len, writable);
    std::lock_guard<std::mutex> g(mu_);
    regions_[p] = len;
    return p;
}

void Process::unmap(void* addr) {
    size_t len;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = regions_.find(addr);
        // Only a pointer returned by map is a key here; an address inside a region is ignored.
        if (it == regions_.end())
            return;
        len = it->second;
        // Erasing under the lock lets just one of two racing callers go on to free the region.
        regions_.erase(it);
    }
    // Waits for direct I/O still pinning the memory (without the process's lock, so its other
    // threads go on mapping and unmapping meanwhile), then frees it.
    kmodel::unmap_user_region(leader_->mm, (void*)kmodel::user_address(addr));
    kmodel::user_memory_free(addr, len);
}

size_t Process::mapped_bytes() const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (auto& r : regions_) n += r.second;
    return n;
}

void Process::note_fd(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    fds_.push_back(fd);
}
void Process::forget_fd(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < fds_.size(); i++)
        if (fds_[i] == fd) {
            fds_.erase(fds_.begin() + (long)i);
            break;
        }
}

void Process::close_all() {
    std::vector<int> fds;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Taking the whole list lets the closing run without the lock, and a repeated call finds
        // nothing left.
        fds.swap(fds_);
    }
    if (fds.empty())
        return;
    TaskScope scope(leader_);
    for (int fd : fds) {
        struct file* f = kmodel::fd_lookup(leader_->files, fd);
        (void)f;
        kmodel::fd_close(leader_->files, fd);
    }
}

}  // namespace sim
