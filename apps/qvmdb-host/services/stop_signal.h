// SIGINT and SIGTERM ask the host to stop: the handler only records the
// signal and wakes whoever waits on the descriptor, so that the stop event,
// the plug-in's release and the exit all run on the main thread. A console
// on a terminal takes SIGINT for itself instead.
#ifndef QVMDB_APPS_QVMDB_HOST_STOP_SIGNAL_H_
#define QVMDB_APPS_QVMDB_HOST_STOP_SIGNAL_H_

namespace stop_signal {

// Installs the handlers (and ignores SIGPIPE). Call once, early.
bool install();
// Readable once a stop was asked for; never drained.
int wakeDescriptor();
// The signal that asked, or 0.
int received();
// Asks for a stop from inside the host (the console's "quit").
void request();
// Waits until a stop is asked for, or `timeoutMs` (-1: no limit) passes.
void wait(int timeoutMs);

// While on, SIGINT no longer asks for a stop: it is counted for the console,
// where Ctrl-C clears the line being typed (SIGTERM still stops the node).
void interruptsToConsole(bool on);
// Readable while an interrupt waits to be taken.
int interruptDescriptor();
// True, once per interrupt burst, when SIGINT came since the last call.
bool takeInterrupt();

}  // namespace stop_signal

#endif  // QVMDB_APPS_QVMDB_HOST_STOP_SIGNAL_H_
