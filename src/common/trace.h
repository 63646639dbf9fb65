#pragma once

/// Makes standard output safe for trace(): a reader that goes away no longer ends the process,
/// and a closed standard output stays closed to every file opened later. Call once, first thing
/// in main().
void prepareStandardOutput();

/// Writes "DBG: func: self.<handler>" and a line end to standard output at once. A closed or
/// broken standard output is ignored: the line is dropped and the program goes on.
void trace(const char *handler);
