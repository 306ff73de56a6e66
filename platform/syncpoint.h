// Named points in the driver's race windows. A test hangs a callback on a point to force one
// interleaving (kmodel::on_sync_point); the model's preemption storm may yield there. Release
// builds (NDEBUG) compile every point out, as a production kernel build does.
#pragma once

#ifdef NDEBUG
#define DEBUG_SYNC_POINT(name) \
    do {                       \
    } while (0)
#else
void debug_sync_point(const char* name);
#define DEBUG_SYNC_POINT(name) debug_sync_point(name)
#endif
