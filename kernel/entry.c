// SPDX-License-Identifier: GPL-2.0
// The module's C entry: load and unload call the driver's own init and exit.
#include <linux/module.h>
#include <linux/init.h>

int qel_module_init(void);
void qel_module_exit(void);

static int __init qeldriver_load(void)
{
	// The driver answers -1 for any failure; the loader wants an errno.
	return qel_module_init() ? -EINVAL : 0;
}

static void __exit qeldriver_unload(void)
{
	qel_module_exit();
}

module_init(qeldriver_load);
module_exit(qeldriver_unload);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("qeldriver: block device snapshots and change tracking");
