#pragma once
// The process's console: Ctrl+C and the terminal.

// From now on Ctrl+C (SIGINT) no longer ends the process; it only raises the
// flag that InterruptRequested reads, so a batch can stop in order.
void CatchInterrupt();
bool InterruptRequested();

// Whether standard error goes to a terminal (rather than a file or a pipe).
bool StandardErrorIsTerminal();
