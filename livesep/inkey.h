// Single keystrokes from the terminal on standard input, for the operator of the streaming loop.
#pragma once

// Saves the settings of standard input and switches it to raw input: no line buffering, no echo,
// and Ctrl-C / Ctrl-\ arrive as ordinary bytes instead of signals. Failures (standard input is not
// a terminal) are ignored: bytes are then still read as keys.
void init_keyboard();
// Puts back the settings saved by init_keyboard at once; the result of tcsetattr.
int close_keyboard();
// The same, but only while init_keyboard's settings are in force, and without a result: for a
// program that must end at once (a failed allocation). Safe in a signal handler.
void restore_keyboard_now();
// 1 when standard input has a byte ready (or is at its end), else 0; never waits.
int kbhit();
// One byte of standard input, 0 ... 255; 0 when nothing could be read.
int inkey();
// 1 once inkey has met the end of standard input (or an error other than an interruption): a
// pipe whose writer has gone, /dev/null, a closed terminal. It stays ended; select keeps
// reporting such an input as ready, so the caller stops polling it.
int input_ended();
