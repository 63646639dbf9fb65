#pragma once

#include <QByteArray>
#include <QTemporaryFile>
#include <QtGlobal>

/// Points the process's real standard output (descriptor 1) at a temporary file while it lives,
/// so that a test sees exactly the bytes the program wrote there; restores it when destroyed.
/// Meanwhile Qt's messages, which QtTest would print to standard output, go to standard error.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    /// Whether descriptor 1 was redirected.
    bool isActive() const { return savedFd >= 0; }
    /// Everything written to standard output since the capture began.
    QByteArray captured() const;

private:
    QTemporaryFile file;
    int savedFd = -1;
    QtMessageHandler savedHandler = nullptr;
};
