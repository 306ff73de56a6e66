// Processes and threads of the simulated machine. A Process is a group leader task with its own
// address space, descriptor table and signal table; its threads are host threads bound to tasks
// of the process, so `current` inside them is the thread's task.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/model.h"
#include "platform/platform.h"

namespace sim {

struct ProcessOptions {
    bool privileged = true;     // CAP_SYS_ADMIN in the credential
    u32 uid = 0;                // 0 unless unprivileged (then 1000 by default)
    struct task_struct* parent = nullptr;  // null: init
};

// Binds the calling host thread to t for the scope's lifetime and restores the previous binding
// (nesting is allowed: a Process::call inside another one).
class TaskScope {
public:
    explicit TaskScope(struct task_struct* t);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
private:
    struct task_struct* prev_;
};

// A host thread running as a task of a process. join() waits for it and frees its task; the
// destructor joins when the caller did not.
class Thread {
public:
    Thread() = default;
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();
    void join();
    bool joinable() const { return th_.joinable(); }
    struct task_struct* task() const { return task_; }
    // Marks a signal pending on the thread's task (wakes an interruptible sleep).
    void signal(int sig);
private:
    friend class Process;
    std::thread th_;
    struct task_struct* task_ = nullptr;
};

class Process {
public:
    Process(const std::string& comm, const ProcessOptions& opts);
    // The boot process wraps the model's init task (never destroyed here).
    struct AdoptInit {};
    explicit Process(AdoptInit);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    struct task_struct* task() const { return leader_; }
    pid_t pid() const { return leader_->tgid; }
    const char* comm() const { return leader_->comm; }

    // A new task of this process for a host thread the caller starts itself (bind with TaskScope).
    // Freed with the process.
    struct task_struct* thread(const std::string& name);
    // Runs fn on a new host thread bound to a new task of this process.
    Thread run(std::function<void()> fn, const std::string& name = "");
    // Runs fn on the calling host thread bound to the process's main task.
    template <class F>
    auto call(F&& fn) -> decltype(fn()) {
        TaskScope scope(leader_);
        return fn();
    }

    // User memory mapped into the process's address space, zeroed. The pointer returned is the
    // process's own view, for user-mode code to read and write; the kernel sees the memory only
    // at its user address (user_address() below), which faults if dereferenced. The system calls
    // take their pointer arguments in either form; an address stored in a record for the kernel
    // must be converted. writable = false maps it read-only for the kernel's copies.
    void* map(size_t size, bool writable = true);
    void unmap(void* addr);
    // Bytes of user memory mapped now.
    size_t mapped_bytes() const;

    // Descriptors opened through the system calls of this process (closed at destruction).
    void note_fd(int fd);
    void forget_fd(int fd);
    // Closes every descriptor still open (as this process).
    void close_all();

private:
    struct task_struct* leader_ = nullptr;
    struct cred* cred_ = nullptr;
    bool adopted_ = false;
    mutable std::mutex mu_;
    std::vector<struct task_struct*> extra_tasks_;
    std::map<void*, size_t> regions_;
    std::vector<int> fds_;
};

// The Process a task belongs to, when it was made by sim (null otherwise).
Process* process_of(struct task_struct* t);

// The user address of p (a process's view of its mapped memory, from Process::map), as the kernel
// must be given it in a record; any other value is returned unchanged.
inline uint64_t user_address(const void* p) { return (uint64_t)kmodel::user_address(p); }

}  // namespace sim
