// The agent's system calls on the kernel model: each host thread that speaks for the agent runs
// as a task of its own in the simulated agent process, as the threads of a real agent would.
#include <fcntl.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agent/agent.h"
#include "agent/sys.h"
#include "include/qeldriver.h"
#include "platform/model.h"
#include "platform/platform.h"
#include "sim/files.h"
#include "sim/machine.h"
#include "sim/process.h"
#include "sim/syscalls.h"

namespace agent {
namespace {

// Where the kernel log stood when the calling thread issued its latest command: an error is
// explained by the first driver error line logged since then, not by an older one.
thread_local size_t t_log_mark = 0;
constexpr size_t kRingLines = 100000;  // the model's printk ring; a full ring drops its oldest lines

class SimSys final : public Sys {
public:
    explicit SimSys(sim::Process& p) : proc_(p) {}

    int open_control() override {
        return as_agent([&] { return sim::sys_open_dev(sim::NodeKind::Char, MKDEV(QEL_CTL_MAJOR, 0), O_RDWR); });
    }
    int open_snapshot(int id) override {
        return as_agent([&] {
            return sim::sys_open_dev(sim::NodeKind::Block, MKDEV(QEL_CLONE_MAJOR, id), O_RDWR | O_DIRECT);
        });
    }
    int close(int fd) override { return as_agent([&] { return sim::sys_close(fd); }); }
    long ioctl(int fd, unsigned int cmd, void* arg) override {
        return as_agent([&] { return sim::sys_ioctl(fd, cmd, (unsigned long)arg); });
    }
    ssize_t pread(int fd, void* buf, size_t len, uint64_t off) override {
        return as_agent([&] { return sim::sys_pread(fd, buf, len, (loff_t)off); });
    }
    ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t off) override {
        return as_agent([&] { return sim::sys_pwrite(fd, buf, len, (loff_t)off); });
    }
    void* map(size_t bytes) override { return proc_.map(bytes); }
    void unmap(void* addr, size_t) override { proc_.unmap(addr); }
    uint64_t user_address(const void* p) override { return sim::user_address(p); }
    BackingFile open_backing(const std::string& path) override {
        std::shared_ptr<sim::FileControl> control;
        BackingFile bf;
        bf.fd = sim::open_host_file(path, O_RDWR | O_CREAT | O_TRUNC, {}, &control);
        if (control) bf.bytes_written = [control] { return control->bytes_written.load(); };
        return bf;
    }
    std::function<void()> run(std::function<void()> fn, const char* name) override {
        auto th = std::make_shared<sim::Thread>(proc_.run(std::move(fn), name));
        return [th] {
            if (th->joinable()) th->join();
        };
    }
    // The model's own functions stand where a real kernel's symbol table would answer.
    uint64_t kernel_symbol(const std::string& name) override {
        if (name == "blk_mq_submit_bio") return (uint64_t)(uintptr_t)&blk_mq_submit_bio;
        if (name == "__get_task_ioprio") return (uint64_t)(uintptr_t)&__get_task_ioprio;
        return 0;
    }
    void mark_log() override { t_log_mark = kmodel::log_lines().size(); }
    std::string driver_error_since_mark() override {
        auto lines = kmodel::log_lines();
        size_t from = t_log_mark;
        if (from > lines.size() || lines.size() >= kRingLines) {
            // The ring has turned over since the mark: the newest error line is the best guess.
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (it->text.rfind("qel: ERROR: ", 0) == 0) return it->text.substr(12);
            return {};
        }
        for (size_t i = from; i < lines.size(); i++)
            if (lines[i].text.rfind("qel: ERROR: ", 0) == 0) return lines[i].text.substr(12);
        return {};
    }

private:
    // The task of the calling host thread in the agent's process (the first one is the
    // process's own task).
    struct task_struct* task_for_this_thread() {
        std::lock_guard<std::mutex> g(mu_);
        auto id = std::this_thread::get_id();
        auto it = tasks_.find(id);
        if (it != tasks_.end()) return it->second;
        struct task_struct* t = tasks_.empty() ? proc_.task() : proc_.thread(proc_.comm());
        tasks_[id] = t;
        return t;
    }
    template <class F>
    auto as_agent(F&& fn) -> decltype(fn()) {
        sim::TaskScope scope(task_for_this_thread());
        return fn();
    }

    sim::Process& proc_;
    std::mutex mu_;
    std::unordered_map<std::thread::id, struct task_struct*> tasks_;
};

}  // namespace

std::unique_ptr<Sys> make_sim_sys(sim::Process& proc) { return std::make_unique<SimSys>(proc); }

// Here rather than in agent.cpp, so the agent builds without the model for a real kernel.
Agent::Agent(sim::Process& proc) : sys_(make_sim_sys(proc)) {}

}  // namespace agent
