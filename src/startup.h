#pragma once
// The startup check: creates the data directory, loads or safely creates the vault key, opens the
// host store, and on success registers AppState once. On failure it records a recovery reason that
// the interface reads with get_startup_status and may retry with retry_startup.
#include "app_state.h"

// Runs from the setup hook when the main loop starts. Never throws.
void run_startup_check(ManagedState& managed);
