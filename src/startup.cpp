#include "startup.h"

// Filled in with the host store and vault; until then the application state stays unregistered.
void run_startup_check(ManagedState&) {}
