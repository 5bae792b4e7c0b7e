#pragma once
// How the program hears that it should end, and that a peer went away while
// it wrote: on POSIX signals, on Windows later the console's control events.
#include <vector>

namespace tarnello::sys {

// A write to a pipe or socket whose reader left gives an error instead of
// ending the program (POSIX: SIGPIPE ignored; Windows has no such signal).
// Before any thread starts.
void ignoriere_sigpipe();

// SIGPIPE blocked in the calling thread only, for a thread whose library
// writes to a socket without MSG_NOSIGNAL (OpenSSL): the write fails with
// EPIPE there, even in a program that never called ignoriere_sigpipe.
// Nothing to do on Windows.
void sperre_sigpipe_im_faden();

// Ctrl+C and the system's request to end (SIGINT, SIGTERM) become a request
// that the program waits for with warte_auf_ende, instead of ending it at
// once or running a handler on some thread. Before any thread starts, so
// that every later thread leaves them to the waiter.
void fange_ende_ab();
// Waits up to `sekunden` for such a request; true when one came. Only after
// fange_ende_ab.
bool warte_auf_ende(double sekunden);

// The signal numbers that ask the program to end, for a main loop that
// watches them itself (GLib's g_unix_signal_add); empty where there are
// none (Windows).
std::vector<int> endesignale();

}  // namespace tarnello::sys
