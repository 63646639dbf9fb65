#include "trace.h"

#include <QByteArray>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

void prepareStandardOutput()
{
#ifdef Q_OS_UNIX
    // A reader that went away must not kill the hub: writes then fail with EPIPE, which trace()
    // ignores. A closed standard output must stay closed to everyone else: the next file opened
    // (the display connection, say) would otherwise become descriptor 1 and receive our lines.
    std::signal(SIGPIPE, SIG_IGN);
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0 && devnull != STDOUT_FILENO) {
            ::dup2(devnull, STDOUT_FILENO);
            ::close(devnull);
        }
    }
#else
    // Windows has no SIGPIPE (a write to a pipe whose reader is gone only fails), and Qt opens
    // its files and windows as handles, not as C descriptors that could take number 1's place.
#endif
}

void trace(const char *handler)
{
    QByteArray line = QByteArrayLiteral("DBG: func: self.");
    line += handler;
    line += '\n';
#ifdef Q_OS_UNIX
    // One unbuffered write(2): nothing is held back, and a closed descriptor only returns an error.
    ssize_t written;
    do {
        written = ::write(STDOUT_FILENO, line.constData(), static_cast<size_t>(line.size()));
    } while (written < 0 && errno == EINTR);
#else
    // Windows: a windowed program started from Explorer has no standard output, and then the
    // write only fails; redirected to a file or pipe, it is in text mode, so the line ends in
    // CR LF there.
    if (std::FILE *out = stdout) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
        std::fflush(out);
        std::clearerr(out);
    }
#endif
}
