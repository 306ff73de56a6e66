// The system work queue: one worker host thread bound to a kernel-thread task, started on first
// use and stopped with the program. A work item that is still pending or running when the module
// is removed would run module code that is gone: kmodel::workqueue_idle() tells the machine.
#include "platform/workqueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/internal.h"
#include "platform/model.h"
#include "platform/sync.h"

namespace {

// One mutex, mu_, guards the queue, running_, stop_ and bit 0 of each item's data, so an item
// moves from pending to running in one step that no caller can see halfway.
class Worker {
public:
    // Stopping drains first: run() leaves its loop only once the queue is empty, so items queued
    // before the stop still run before the join returns.
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    bool queue(struct work_struct* w)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (w->data & 1)
            return false;
        w->data |= 1;
        queue_.push_back(w);
        // The thread starts with mu_ held, so it cannot look at the queue until this call releases
        // the lock.
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        cv_.notify_all();
        return true;
    }

    bool flush(struct work_struct* w, bool cancel)
    {
        std::unique_lock<std::mutex> g(mu_);
        bool was = (w->data & 1) != 0;
        if (cancel && was) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (*it == w) {
                    queue_.erase(it);
                    break;
                }
            }
            // Only the queued run is cancelled. If w is running and was queued again meanwhile,
            // the second entry goes, the loop below waits out the current run, and the result is
            // true.
            w->data &= ~1ul;
        }
        bool waited = false;
        // Must not be reached from w's own function: running_ stays w until that function returns.
        while ((w->data & 1) || running_ == w) {
            waited = true;
            done_.wait(g);
        }
        return cancel ? was : waited;
    }

    bool idle()
    {
        std::lock_guard<std::mutex> g(mu_);
        return queue_.empty() && running_ == nullptr;
    }

private:
    void run()
    {
        static struct task_struct* task = kmodel::create_kthread("kworker/u:0");
        kmodel::attach_current(task);
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                break;
            struct work_struct* w = queue_.front();
            queue_.pop_front();
            // Cleared before the call, so an item may queue itself again from its own function;
            // cleared afterwards, that request would be refused and lost.
            w->data &= ~1ul;
            running_ = w;
            g.unlock();
            // Called without mu_, since the function may sleep or queue work. Afterwards w is
            // never dereferenced, so the function may free its own item.
            w->func(w);
            kmodel_plug_left_started("a work item");
            g.lock();
            running_ = nullptr;
            done_.notify_all();
        }
        kmodel::detach_current();
    }

    std::mutex mu_;
    std::condition_variable cv_, done_;
    std::deque<struct work_struct*> queue_;
    struct work_struct* running_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

Worker& worker()
{
    static Worker w;
    return w;
}

}  // namespace

struct workqueue_struct {
    int unused;
};
static struct workqueue_struct system_wq_model;
struct workqueue_struct* system_wq = &system_wq_model;

// Not for an item still queued: zeroing data drops the pending bit, and the same item could then
// enter the queue twice.
void __init_work(struct work_struct* work, work_func_t func)
{
    work->data = 0;
    work->m_next = nullptr;
    work->func = func;
}

bool queue_work(struct workqueue_struct*, struct work_struct* work)
{
    if (!work->func) {
        kmodel::report_violation("work-uninitialised", "queue_work of a work item never initialised");
        return false;
    }
    kmodel_storm_point();
    return worker().queue(work);
}

bool flush_work(struct work_struct* work)
{
    might_sleep();
    return worker().flush(work, false);
}

bool cancel_work_sync(struct work_struct* work)
{
    might_sleep();
    return worker().flush(work, true);
}

namespace kmodel {
// A snapshot: work queued just after the check is not seen.
bool workqueue_idle() { return worker().idle(); }
}  // namespace kmodel
