// Character device registration. Opens, closes and ioctls of the device's nodes from simulated
// processes reach the registered file operations, with the caller as `current`.
#pragma once
#include "platform/file.h"

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char* name, const struct file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char* name);
struct module {
    const char* name;
    // The model's bookkeeping, guarded by its module lock: references held (an open file or
    // block device whose operations name this module holds one), and whether removal has begun.
    long refcnt;
    int going;
};
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// A reference on the module whose code a file or device's operations are; false (no reference
// taken) once the module's removal has begun. A null module is the kernel's own: always true.
bool try_module_get(struct module* m);
void module_put(struct module* m);
long module_refcount(struct module* m);
