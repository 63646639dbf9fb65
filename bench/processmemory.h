#pragma once

// The benchmarks' memory figures: this process's resident size from /proc (Linux; -1 elsewhere).

#include <QByteArray>
#include <QFile>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bench {

/// A field of /proc/self/status such as "VmRSS:" or "VmHWM:" (the peak), in KiB; -1 if absent.
inline long statusKiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(key))
            return line.mid(static_cast<int>(qstrlen(key))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

/// Restarts the peak (VmHWM) at the current resident size; Linux 4.0 and later. Heap freed by
/// earlier runs goes back to the system first, so that the size measured from is what is held.
inline bool resetPeak()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace bench
