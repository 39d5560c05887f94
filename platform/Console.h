#pragma once
// The process's console: Ctrl+C, the signals that end a batch job, and the
// terminal.

// From now on Ctrl+C (SIGINT), SIGTERM and SIGHUP (how batch systems,
// container platforms and a closed terminal stop a program) no longer end
// the process; they only raise the flag that InterruptRequested reads, so a
// batch can stop in order. SIGPIPE is ignored: a closed standard output
// makes writes fail instead of killing the process.
void CatchInterrupt();
bool InterruptRequested();
// The first of those signals that came, 0 before any.
int InterruptSignal();

// Whether standard error goes to a terminal (rather than a file or a pipe).
bool StandardErrorIsTerminal();
