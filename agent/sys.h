// The system calls the agent makes. One agent drives both the kernel model (SimSys: the
// simulated process's system calls) and a real kernel (LinuxSys: open/ioctl/pread/pwrite on the
// /dev nodes of the control and snapshot devices, addresses from /proc/kallsyms).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {
class Process;
}

namespace agent {

// A file the agent opened for the driver's I/O thread.
struct BackingFile {
    int fd = -1;                                // < 0: -errno of the open
    std::function<long long()> bytes_written;  // bytes written to it so far
};

class Sys {
public:
    virtual ~Sys() = default;
    virtual int open_control() = 0;                // the control device, char 120:0, read-write
    virtual int open_snapshot(int id) = 0;         // the snapshot device qel<id>, block 121:id, direct
    virtual int close(int fd) = 0;
    virtual long ioctl(int fd, unsigned int cmd, void* arg) = 0;
    virtual ssize_t pread(int fd, void* buf, size_t len, uint64_t offset) = 0;
    virtual ssize_t pwrite(int fd, const void* buf, size_t len, uint64_t offset) = 0;
    // Memory of the agent's process (zeroed, page aligned) for records and buffers.
    virtual void* map(size_t bytes) = 0;
    virtual void unmap(void* addr, size_t bytes) = 0;
    // The address of mapped memory as the kernel must be given it inside a record (the model
    // keeps user memory out of the kernel's reach at another address; a real process's own).
    virtual uint64_t user_address(const void* p) = 0;
    // Created (truncated) for reading and writing by the thread that calls it.
    virtual BackingFile open_backing(const std::string& path) = 0;
    // Runs fn on a new thread of the agent's process; the result joins it.
    virtual std::function<void()> run(std::function<void()> fn, const char* name) = 0;
    // The address of a kernel function, 0 when the kernel does not name it.
    virtual uint64_t kernel_symbol(const std::string& name) = 0;
    // The driver's first error line logged by the kernel since the calling thread's mark.
    virtual void mark_log() = 0;
    virtual std::string driver_error_since_mark() = 0;
};

// The model's process (its comm must begin with "vmo").
std::unique_ptr<Sys> make_sim_sys(sim::Process& proc);
// The running kernel; the calling process should be named vmo... (see set_agent_name).
std::unique_ptr<Sys> make_linux_sys();
// Names the calling process (its comm) as the driver expects of its agent; false on failure.
bool set_agent_name(const char* comm);
// Parses one line of /proc/kallsyms: the address when it names `name` as a text symbol.
bool kallsyms_line_address(const std::string& line, const std::string& name, uint64_t* addr);

}  // namespace agent
