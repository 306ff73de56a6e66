// printk into the model's log ring, and the kernel's formatter with "%ps".
#pragma once
#include <cstdarg>
#include "platform/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

// Kernel printf: the usual conversions plus %ps (symbol name of a code address, or the address
// as a number when it is no symbol) and %p. A leading KERN_* marks the level (default 4).
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list args);
// The kernel's snprintf/vsnprintf with the same conversions (named k* to stay clear of libc).
int ksnprintf(char* buf, size_t size, const char* fmt, ...);
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list args);
// printf-checking is off for ksnprintf because %ps is not a libc conversion.
