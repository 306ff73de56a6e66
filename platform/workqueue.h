// Work items: a function run later in a kernel thread's task context, queued from any context
// (interrupts included). The model runs one worker thread, "kworker/u:0", for the system queue,
// so work items run one at a time in the order queued, may sleep and submit bios, and hold no
// lock of the queuer.
#pragma once
#include "platform/types.h"

struct work_struct;
typedef void (*work_func_t)(struct work_struct* work);

// Fields are the model's; the driver only initialises and queues.
struct work_struct {
    unsigned long data;  // model: bit 0 pending (queued, not yet started)
    struct work_struct* m_next;
    work_func_t func;
};

struct workqueue_struct;
extern struct workqueue_struct* system_wq;

void __init_work(struct work_struct* work, work_func_t func);
#define INIT_WORK(w, f) __init_work((w), (f))
// Queues work unless it is pending already (then false). Any context.
bool queue_work(struct workqueue_struct* wq, struct work_struct* work);
static inline bool schedule_work(struct work_struct* work) { return queue_work(system_wq, work); }
// Waits until work is neither pending nor running; true when it had to wait. May sleep.
bool flush_work(struct work_struct* work);
// Takes work off the queue if pending, then waits for a run in progress; true when it was
// pending. May sleep.
bool cancel_work_sync(struct work_struct* work);
