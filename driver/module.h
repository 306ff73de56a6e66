// Names that belong to the module as a whole: its name and its log lines. A leaf every unit may
// include (it includes only the platform), so the maps, the hook registry and the file access
// need nothing of the control unit that stands above them.
#pragma once
#include "platform/platform.h"

#define QEL_NAME "qel"
#define QEL_ERR(fmt, ...) printk(KERN_ERR "%s: ERROR: " fmt "\n", QEL_NAME, ##__VA_ARGS__)
#define QEL_INFO(fmt, ...) printk(KERN_INFO "%s: INFO: " fmt "\n", QEL_NAME, ##__VA_ARGS__)
#define QEL_WARN(fmt, ...) printk(KERN_WARNING "%s: INFO: " fmt "\n", QEL_NAME, ##__VA_ARGS__)
