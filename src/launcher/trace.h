#pragma once

#include <QByteArray>

/// Writes "DBG: func: self.<handler>" and a line end to standard output at once. A closed or
/// broken standard output is ignored: the line is dropped and the program goes on.
void trace(const char *handler);
