#pragma once

// What the real-server benchmarks share: printing a line at once, the median of a row, and
// the number of measured runs from the command line.

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

/// Prints the line and flushes, so that figures show while a long run goes on.
inline void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

/// The median of the values; 0 for none.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// The N of "--runs N" among the arguments (at least 1), else the fallback.
inline int runsArgument(const QStringList &args, int fallback)
{
    const int at = args.indexOf(QStringLiteral("--runs"));
    if (at > 0 && at + 1 < args.size())
        return std::max(1, args.at(at + 1).toInt());
    return fallback;
}

} // namespace bench
