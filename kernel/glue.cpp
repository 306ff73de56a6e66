// The driver's init and exit under C names, for the module's C entry (entry.c).
#include "driver/cow.h"

extern "C" int qel_module_init(void) { return qel_init(); }
extern "C" void qel_module_exit(void) { qel_exit(); }
