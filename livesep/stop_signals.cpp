// The stop signals' flag and handler.
#include "stop_signals.h"

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int) { g_stop_signal = 1; }
