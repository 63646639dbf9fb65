#include "trace.h"

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// A reader that went away must not kill the hub: writes then fail with EPIPE, which we ignore.
const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
#endif

} // namespace

void trace(const char *handler)
{
    QByteArray line = QByteArrayLiteral("DBG: func: self.");
    line += handler;
    line += '\n';
#ifdef Q_OS_UNIX
    // One unbuffered write(2): nothing is held back, and a closed descriptor only returns an error.
    (void)sigpipeIgnored;
    ssize_t written;
    do {
        written = ::write(STDOUT_FILENO, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
#else
    if (std::FILE *out = stdout) {
        std::fwrite(line.constData(), 1, size_t(line.size()), out);
        std::fflush(out);
        std::clearerr(out);
    }
#endif
}
