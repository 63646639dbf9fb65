#include "realservers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

QString RealServers::submissionHostFor(const QString &mechanism)
{
    if (mechanism == QLatin1String("CRAM-MD5"))
        return QStringLiteral("cram-md5.qor.test");
    if (mechanism == QLatin1String("PLAIN"))
        return QStringLiteral("plain.qor.test");
    if (mechanism == QLatin1String("LOGIN"))
        return QStringLiteral("login.qor.test");
    return QString();
}

RealServers::RealServers()
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    m_state = env.value(QStringLiteral("QOR_MAIL_STATE"));
    m_password = env.value(QStringLiteral("QOR_MAIL_PASSWORD"));
    m_dovecotConf = env.value(QStringLiteral("QOR_MAIL_DOVECOT_CONF"));
    m_postfixLog = env.value(QStringLiteral("QOR_MAIL_POSTFIX_LOG"));
    m_store = env.value(QStringLiteral("QOR_MAIL_STORE"));
    const QString caPath = env.value(QStringLiteral("QOR_MAIL_CA"));
    if (m_state.isEmpty() || m_password.isEmpty() || m_dovecotConf.isEmpty()
        || m_postfixLog.isEmpty() || m_store.isEmpty() || caPath.isEmpty()) {
        m_error = QStringLiteral("the real mail servers are not around this process: run it "
                                 "through scripts/mailservers run (ctest does)");
        return;
    }
    if (!QFileInfo(m_dovecotConf).isFile() || !QFileInfo(m_store).isDir()) {
        m_error = QStringLiteral("the mail servers' state folder %1 is incomplete").arg(m_state);
        return;
    }
    // The program trusts the test CA only through the system store that the namespace
    // replaces; nothing is added to this process's TLS configuration.
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(caPath);
    if (ca.isEmpty() || !QSslConfiguration::systemCaCertificates().contains(ca.first())) {
        m_error = QStringLiteral("the system CA store does not hold the test CA %1: is this "
                                 "process inside the mail servers' namespace?")
                      .arg(caPath);
    }
}

QString RealServers::redact(const QString &text) const
{
    QString out = text;
    if (!m_password.isEmpty())
        out.replace(m_password, QStringLiteral("<password>"));
    return out;
}

QByteArray RealServers::redact(const QByteArray &text) const
{
    QByteArray out = text;
    if (!m_password.isEmpty())
        out.replace(m_password.toUtf8(), QByteArrayLiteral("<password>"));
    return out;
}

QList<QByteArray> RealServers::storedMessages(const QString &address) const
{
    const int at = address.indexOf(QLatin1Char('@'));
    const QString user = address.left(at);
    const QString domain = address.mid(at + 1);
    const QDir maildir(m_store + QLatin1Char('/') + domain + QLatin1Char('/') + user
                       + QStringLiteral("/Maildir"));
    // Maildir file names begin with the delivery time, so name order is delivery order
    // within a second; the few messages a test delivers at once are told apart by content.
    QList<QPair<QString, QString>> files;
    for (const char *sub : {"new", "cur"}) {
        const QDir dir(maildir.filePath(QLatin1String(sub)));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
            files.append({name, dir.filePath(name)});
    }
    std::sort(files.begin(), files.end());
    QList<QByteArray> messages;
    for (const auto &file : files) {
        QFile f(file.second);
        if (f.open(QIODevice::ReadOnly))
            messages.append(f.readAll());
    }
    return messages;
}

QList<QByteArray> RealServers::waitForMessages(const QString &address, int count,
                                               int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QList<QByteArray> messages = storedMessages(address);
    while (messages.size() < count && !deadline.hasExpired()) {
        QThread::msleep(20);
        messages = storedMessages(address);
    }
    return messages;
}

bool RealServers::doveadm(const QStringList &arguments, const QByteArray &input, QByteArray *output,
                          QString *error) const
{
    QProcess process;
    process.start(QStringLiteral("doveadm"),
                  QStringList{QStringLiteral("-c"), m_dovecotConf} + arguments);
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("doveadm: ") + process.errorString();
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(1000);
        *error =
            QStringLiteral("doveadm %1: no answer in 30 s").arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("doveadm %1 failed (%2): %3")
                     .arg(arguments.join(QLatin1Char(' ')))
                     .arg(process.exitCode())
                     .arg(redact(QString::fromUtf8(process.readAllStandardError())));
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

bool RealServers::appendMessage(const QString &address, const QByteArray &message,
                                QString *error) const
{
    return doveadm({QStringLiteral("save"), QStringLiteral("-u"), address, QStringLiteral("-m"),
                    QStringLiteral("INBOX")},
                   message, nullptr, error);
}

QMap<int, QStringList> RealServers::flags(const QString &address, QString *error) const
{
    QByteArray output;
    QMap<int, QStringList> result;
    // -f tab: a heading line, then "<seq>\t<flags separated by blanks>" per message.
    if (!doveadm({QStringLiteral("-f"), QStringLiteral("tab"), QStringLiteral("fetch"),
                  QStringLiteral("-u"), address, QStringLiteral("seq flags"),
                  QStringLiteral("mailbox"), QStringLiteral("INBOX"), QStringLiteral("all")},
                 QByteArray(), &output, error)) {
        return result;
    }
    const QList<QByteArray> lines = output.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> columns = lines.at(i).split('\t');
        if (columns.size() != 2)
            continue;
        result.insert(columns.at(0).toInt(),
                      QString::fromUtf8(columns.at(1)).split(QLatin1Char(' '), Qt::SkipEmptyParts));
    }
    return result;
}

QByteArray RealServers::postfixLogLine(const QByteArray &part, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        QFile log(m_postfixLog);
        if (log.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : log.readAll().split('\n')) {
                if (line.contains(part))
                    return line;
            }
        }
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return QByteArray();
}

QByteArray RealServers::postfixSessionCounts(const QByteArray &lineInSession, int timeoutMs) const
{
    // "... postfix/submission/smtpd[1234]: ..." names the process, which serves one session
    // at a time; the first "disconnect from" of that process after the line ends the session.
    const int open = lineInSession.indexOf("/smtpd[");
    const int close = lineInSession.indexOf("]: ", open);
    if (open < 0 || close < 0)
        return QByteArray();
    const QByteArray process = lineInSession.mid(open, close + 3 - open) + "disconnect from ";
    QDeadlineTimer deadline(timeoutMs);
    do {
        QFile log(m_postfixLog);
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray text = log.readAll();
            const int start = text.indexOf(lineInSession);
            const int end = start < 0 ? -1 : text.indexOf(process, start);
            if (end >= 0) {
                const QByteArray line = text.mid(end, text.indexOf('\n', end) - end);
                // "disconnect from unknown[127.0.0.1] ehlo=2 ... commands=9"
                return line.mid(line.indexOf("] ", process.size()) + 2);
            }
        }
        QThread::msleep(20);
    } while (!deadline.hasExpired());
    return QByteArray();
}

QByteArray RealServers::dovecotLog() const
{
    QFile log(QFileInfo(m_dovecotConf).absolutePath() + QStringLiteral("/log/dovecot.log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}
