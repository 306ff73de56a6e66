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
};
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
