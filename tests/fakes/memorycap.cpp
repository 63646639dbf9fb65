#include "memorycap.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <cerrno>
#include <cstring>

namespace {

const char ChildVariable[] = "QOR_CAPPED_CHILD";

// Virtual memory of this process in bytes, from /proc; -1 when it cannot be read.
qint64 virtualMemory()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(0).toLongLong() * 4096;
}

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool inCappedChild()
{
    return !qEnvironmentVariableIsEmpty(ChildVariable);
}

void runCappedChild(const char *testClass)
{
    const QByteArray row = QByteArray(QTest::currentTestFunction()) + ':' + QTest::currentDataTag();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(ChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromUtf8(row)});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    if (!child.waitForFinished(150000)) {
        child.kill();
        child.waitForFinished(5000);
        QFAIL("the child did not finish");
    }
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             output.constData());
    const QByteArray passed = "PASS   : " + QByteArray(testClass) + "::"
                              + QTest::currentTestFunction() + '(' + QTest::currentDataTag() + ')';
    QVERIFY2(output.contains(passed), output.constData());
}

AddressSpaceCap::AddressSpaceCap(qint64 headroom)
{
    const qint64 used = virtualMemory();
    if (used <= 0) {
        m_error = QStringLiteral("cannot read /proc/self/statm");
        return;
    }
    if (getrlimit(RLIMIT_AS, &m_old) != 0) {
        m_error = QStringLiteral("getrlimit(RLIMIT_AS) failed: ") + lastError();
        return;
    }
    rlimit capped = m_old;
    capped.rlim_cur = static_cast<rlim_t>(used + headroom);
    if (setrlimit(RLIMIT_AS, &capped) != 0) {
        m_error = QStringLiteral("setrlimit(RLIMIT_AS) failed: ") + lastError();
        return;
    }
    m_active = true;
}

void AddressSpaceCap::lift()
{
    if (!m_active)
        return;
    setrlimit(RLIMIT_AS, &m_old);
    m_active = false;
}
