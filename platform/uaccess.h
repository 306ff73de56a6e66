// User memory. Every copy checks the whole range against the calling process's mapped regions;
// a bad address is a failed copy (the bytes not copied are returned), never a host fault.
#pragma once
#include "platform/types.h"

// Both return the number of bytes NOT copied (0 = success). They may sleep.
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
bool access_ok(const void __user* addr, unsigned long n);
