#include "stdoutcapture.h"

#include <QFile>

#include <cstdio>
#include <unistd.h>

namespace {

void toStandardError(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

StdoutCapture::StdoutCapture()
{
    if (!file.open())
        return;
    std::fflush(stdout);
    savedFd = ::dup(STDOUT_FILENO);
    if (savedFd >= 0 && ::dup2(file.handle(), STDOUT_FILENO) < 0) {
        ::close(savedFd);
        savedFd = -1;
    }
    if (savedFd >= 0)
        savedHandler = qInstallMessageHandler(toStandardError);
}

StdoutCapture::~StdoutCapture()
{
    if (savedFd < 0)
        return;
    qInstallMessageHandler(savedHandler);
    std::fflush(stdout);
    ::dup2(savedFd, STDOUT_FILENO);
    ::close(savedFd);
}

QByteArray StdoutCapture::captured() const
{
    // Read through a descriptor of its own: the shared offset of descriptor 1 must not move.
    QFile reader(file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<capture file unreadable>");
    return reader.readAll();
}
