// The kernel boundary: the one header the driver includes. Every service has the kernel's name and
// calling shape; replacing this directory is the only step between this build and a kernel build.
#pragma once
#include "platform/types.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/task.h"
#include "platform/uaccess.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/symbols.h"
#include "platform/chrdev.h"
#include "platform/rbtree.h"
#include "platform/xarray.h"
#include "platform/block.h"
#include "platform/workqueue.h"
#include "platform/syncpoint.h"

#define MODULE_VERSION(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_LICENSE(x)
#define EXPORT_SYMBOL(x)
