// SPDX-License-Identifier: GPL-2.0
// What the driver's C++ reaches that the kernel has only as an inline function or a macro: one
// out-of-line C function each, compiled by kbuild with the kernel's own headers and flags.
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>
#include <linux/rwsem.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/uaccess.h>
#include <linux/uio.h>
#include <linux/fs.h>
#include <linux/file.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/blk-cgroup.h>
#include <linux/string.h>
#include <linux/rcupdate.h>
#include <linux/srcu.h>
#ifdef CONFIG_X86_KERNEL_IBT
#include <asm/ibt.h>
#include <asm/cpufeature.h>
#endif
#include <linux/percpu.h>
#include <linux/cpumask.h>
#include <linux/version.h>

// ---- lock classes ----
// The kernel gives each init call site its own static class key; the driver's locks are
// initialised through one function here, so the key is chosen by the class name the driver
// passes (the text of its init expression), which keeps one class per call site as before.
#define QEL_LOCK_CLASSES 96
static struct lock_class_key qel_keys[QEL_LOCK_CLASSES];
static const char *qel_key_names[QEL_LOCK_CLASSES];
static DEFINE_SPINLOCK(qel_keys_lock);

static struct lock_class_key *qel_key(const char *name)
{
	unsigned long flags;
	int i;

	spin_lock_irqsave(&qel_keys_lock, flags);
	for (i = 0; i < QEL_LOCK_CLASSES && qel_key_names[i]; i++)
		if (!strcmp(qel_key_names[i], name))
			break;
	if (i == QEL_LOCK_CLASSES) {
		spin_unlock_irqrestore(&qel_keys_lock, flags);
		WARN(1, "qeldriver: more than %d lock classes", QEL_LOCK_CLASSES);
		return &qel_keys[0];
	}
	qel_key_names[i] = name;
	spin_unlock_irqrestore(&qel_keys_lock, flags);
	return &qel_keys[i];
}

// ---- memory ----
void *qel_kmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }
void *qel_kcalloc(size_t n, size_t size, gfp_t flags) { return kcalloc(n, size, flags); }
void *qel_kvmalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags); }
struct kmem_cache *qel_kmem_cache_create(const char *name, unsigned int size, unsigned int align,
					 unsigned int flags, void (*ctor)(void *))
{
	return kmem_cache_create(name, size, align, (slab_flags_t)flags, ctor);
}
void *qel_kmem_cache_alloc(struct kmem_cache *c, gfp_t flags) { return kmem_cache_alloc(c, flags); }
struct page *qel_alloc_pages(gfp_t flags, unsigned int order) { return alloc_pages(flags, order); }
void *qel_page_address(const struct page *p) { return page_address(p); }

// ---- context and locks ----
void qel_might_sleep(const char *what) { __might_sleep(what, 0); might_resched(); }
bool qel_in_interrupt(void) { return in_interrupt(); }
bool qel_in_atomic(void) { return in_atomic() || irqs_disabled(); }
void qel_preempt_disable(void) { preempt_disable(); }
void qel_preempt_enable(void) { preempt_enable(); }
void qel_local_irq_save(unsigned long *flags) { local_irq_save(*flags); }
void qel_local_irq_restore(unsigned long flags) { local_irq_restore(flags); }

void qel_spin_lock_init(spinlock_t *l, const char *name)
{
#ifdef CONFIG_DEBUG_SPINLOCK
	__raw_spin_lock_init(spinlock_check(l), name, qel_key(name), LD_WAIT_CONFIG);
#else
	(void)name;
	spin_lock_init(l);
#endif
}
void qel_spin_lock(spinlock_t *l) { spin_lock(l); }
void qel_spin_unlock(spinlock_t *l) { spin_unlock(l); }
void qel_spin_lock_irq(spinlock_t *l) { spin_lock_irq(l); }
void qel_spin_unlock_irq(spinlock_t *l) { spin_unlock_irq(l); }
void qel_spin_lock_irqsave(spinlock_t *l, unsigned long *flags) { spin_lock_irqsave(l, *flags); }
void qel_spin_unlock_irqrestore(spinlock_t *l, unsigned long flags) { spin_unlock_irqrestore(l, flags); }
bool qel_spin_is_locked(spinlock_t *l) { return spin_is_locked(l); }

void qel_sema_init(struct semaphore *s, int count, const char *name)
{
	*s = (struct semaphore)__SEMAPHORE_INITIALIZER(*s, count);
	lockdep_init_map(&s->lock.dep_map, name, qel_key(name), 0);
}
void qel_mutex_init(struct mutex *m, const char *name) { __mutex_init(m, name, qel_key(name)); }
void qel_mutex_lock(struct mutex *m) { mutex_lock(m); }
int qel_mutex_lock_interruptible(struct mutex *m) { return mutex_lock_interruptible(m); }
void qel_mutex_destroy(struct mutex *m) { mutex_destroy(m); }
void qel_init_rwsem(struct rw_semaphore *s, const char *name) { __init_rwsem(s, name, qel_key(name)); }
void qel_init_waitqueue_head(struct wait_queue_head *wq, const char *name)
{
	__init_waitqueue_head(wq, name, qel_key(name));
}
bool qel_waitqueue_active(struct wait_queue_head *wq) { return waitqueue_active(wq); }
bool qel_wq_has_sleeper(struct wait_queue_head *wq) { return wq_has_sleeper(wq); }
void qel_rcu_read_lock(void) { rcu_read_lock(); }
void qel_smp_mb(void) { smp_mb(); }
struct folio *qel_page_folio(struct page *p) { return page_folio(p); }
bool qel_folio_test_anon(const struct folio *f) { return folio_test_anon(f); }
bool ibt_call_target_ok(const void *fn)
{
#ifdef CONFIG_X86_KERNEL_IBT
	u32 insn;

	if (!cpu_feature_enabled(X86_FEATURE_IBT))
		return true;
	if (copy_from_kernel_nofault(&insn, fn, sizeof(insn)))
		return false;
	return insn == gen_endbr();
#else
	return fn != NULL;
#endif
}
void qel_percpu_ref_get(struct percpu_ref *r) { percpu_ref_get(r); }
void qel_percpu_ref_put(struct percpu_ref *r) { percpu_ref_put(r); }
void qel_sigfillset(sigset_t *s) { sigfillset(s); }
int qel_sigprocmask(int how, sigset_t *set, sigset_t *old) { return sigprocmask(how, set, old); }
bool qel_fatal_signal_pending(struct task_struct *t) { return fatal_signal_pending(t); }
void qel_smp_mb__after_atomic(void) { smp_mb__after_atomic(); }
void qel_init_work(struct work_struct *w, work_func_t fn) { INIT_WORK(w, fn); }
bool qel_queue_work(struct workqueue_struct *wq, struct work_struct *w) { return queue_work(wq, w); }
void qel_rcu_read_unlock(void) { rcu_read_unlock(); }
bool qel_rcu_read_lock_held(void) { return rcu_read_lock_held(); }
int qel_init_srcu_struct(struct srcu_struct *ssp, const char *name)
{
#ifdef CONFIG_DEBUG_LOCK_ALLOC
	return __init_srcu_struct(ssp, name, qel_key(name));
#else
	(void)name;
	return init_srcu_struct(ssp);
#endif
}
int qel_srcu_read_lock(struct srcu_struct *ssp) { return srcu_read_lock(ssp); }
void qel_srcu_read_unlock(struct srcu_struct *ssp, int idx) { srcu_read_unlock(ssp, idx); }
bool qel_srcu_read_lock_held(const struct srcu_struct *ssp) { return srcu_read_lock_held(ssp); }
// A kernel without preemption has no RCU-tasks of its own: there the name stands for
// synchronize_rcu, which a task that cannot be preempted between two points also ends.
void qel_synchronize_rcu_tasks(void) { synchronize_rcu_tasks(); }

// ---- barriers and per-CPU data ----
void qel_smp_rmb(void) { smp_rmb(); }
void qel_smp_wmb(void) { smp_wmb(); }
void qel_smp_mb__before_atomic(void) { smp_mb__before_atomic(); }
void *qel_alloc_percpu(size_t size, size_t align) { return (void __force *)__alloc_percpu(size, align); }
void *qel_per_cpu_ptr(void *p, int cpu) { return per_cpu_ptr((void __percpu *)p, cpu); }
void *qel_this_cpu_ptr(void *p) { return raw_cpu_ptr((void __percpu *)p); }
int qel_next_possible_cpu(int cpu) { return cpumask_next(cpu, cpu_possible_mask); }
unsigned int qel_nr_cpu_ids(void) { return nr_cpu_ids; }
void qel_this_cpu_add_4(void *p, int v) { this_cpu_add(*(int __percpu *)p, v); }
void qel_this_cpu_add_8(void *p, long v) { this_cpu_add(*(long __percpu *)p, v); }
int qel_this_cpu_add_return_4(void *p, int v) { return this_cpu_add_return(*(int __percpu *)p, v); }
long qel_this_cpu_add_return_8(void *p, long v) { return this_cpu_add_return(*(long __percpu *)p, v); }
int qel_this_cpu_read_4(void *p) { return this_cpu_read(*(int __percpu *)p); }
long qel_this_cpu_read_8(void *p) { return this_cpu_read(*(long __percpu *)p); }
void qel_this_cpu_write_4(void *p, int v) { this_cpu_write(*(int __percpu *)p, v); }
void qel_this_cpu_write_8(void *p, long v) { this_cpu_write(*(long __percpu *)p, v); }
void qel_init_completion(struct completion *c, const char *name)
{
	c->done = 0;
	__init_swait_queue_head(&c->wait, name, qel_key(name));
}
void qel_reinit_completion(struct completion *c) { reinit_completion(c); }
void qel_set_current_state(int state) { set_current_state(state); }
void qel_cond_resched(void) { cond_resched(); }
unsigned long qel_jiffies(void) { return jiffies; }
unsigned long qel_msecs_to_jiffies(unsigned int ms) { return msecs_to_jiffies(ms); }
unsigned int qel_jiffies_to_msecs(unsigned long j) { return jiffies_to_msecs(j); }

// ---- tasks ----
struct task_struct *qel_get_current(void) { return current; }
int qel_raw_smp_processor_id(void) { return raw_smp_processor_id(); }
void qel_task_lock(struct task_struct *t) { task_lock(t); }
void qel_task_unlock(struct task_struct *t) { task_unlock(t); }
int qel_task_nice(const struct task_struct *t) { return task_nice(t); }
void qel_set_task_comm_locked(struct task_struct *t, const char *src, size_t len)
{
	lockdep_assert_held(&t->alloc_lock);
	strscpy_pad(t->comm, src, min(len, sizeof(t->comm)));
}
bool qel_signal_pending(struct task_struct *t) { return signal_pending(t); }
void qel_clear_tsk_thread_flag(struct task_struct *t, int flag) { clear_tsk_thread_flag(t, flag); }
void qel_set_tsk_thread_flag(struct task_struct *t, int flag) { set_tsk_thread_flag(t, flag); }
bool qel_test_tsk_thread_flag(struct task_struct *t, int flag) { return test_tsk_thread_flag(t, flag); }

// ---- user memory and iterators ----
unsigned long qel_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_from_user(to, from, n);
}
unsigned long qel_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n);
}
bool qel_access_ok(const void __user *addr, unsigned long n) { return access_ok(addr, n); }
struct file *qel_get_file(struct file *f) { return get_file(f); }
size_t qel_iov_iter_count(const struct iov_iter *i) { return iov_iter_count(i); }
size_t qel_copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) { return copy_to_iter(addr, bytes, i); }
size_t qel_copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) { return copy_from_iter(addr, bytes, i); }

// ---- block layer ----
// Whether a block device's holder is a mounted filesystem's super_block (the driver reads the
// filesystem's block size from it). 6.12 names it by the holder operations every filesystem
// passes; older kernels keep the mounted filesystem in bd_super, which the driver reads as its
// holder there (layout.def), so whatever it reads is a super_block or nothing.
bool qel_bdev_holder_is_fs(struct block_device *bdev)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
	return bdev->bd_holder && bdev->bd_holder_ops == &fs_holder_ops;
#else
	return bdev->bd_super != NULL;
#endif
}

void qel_bio_iter_iovec(const struct bio *bio, const struct bvec_iter *iter, struct bio_vec *out)
{
	*out = bio_iter_iovec(bio, *iter);
}
void qel_bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	bio_advance_iter(bio, iter, bytes);
}
void qel_bio_inc_remaining(struct bio *bio) { bio_inc_remaining(bio); }
void qel_bio_io_error(struct bio *bio) { bio_io_error(bio); }
void qel_bio_set_dev(struct bio *bio, struct block_device *bdev) { bio_set_dev(bio, bdev); }
void qel_bio_associate_blkg_from_css_root(struct bio *bio, struct block_device *bdev)
{
#ifdef CONFIG_BLK_CGROUP
	(void)bdev;
	bio_associate_blkg_from_css(bio, blkcg_root_css);
#endif
}
void qel_bio_list_add(struct bio_list *bl, struct bio *bio) { bio_list_add(bl, bio); }
struct bio *qel_bio_list_pop(struct bio_list *bl) { return bio_list_pop(bl); }
void qel_bio_list_merge(struct bio_list *bl, struct bio_list *bl2) { bio_list_merge(bl, bl2); }
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
struct gendisk *qel_blk_alloc_disk(struct queue_limits *lim, int node) { return blk_alloc_disk(lim, node); }
#endif
