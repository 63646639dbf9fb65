#include "testca.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

TestCa::TestCa(const QString &serverName)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot make a temporary directory: ") + m_dir.errorString();
        return;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        m_error = QStringLiteral(
            "the openssl command is not installed (scripts/setup installs it)");
        return;
    }
    QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write ") + ext.fileName();
        return;
    }
    ext.write("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=DNS:" + serverName.toUtf8() + ",IP:127.0.0.1\n");
    ext.close();

    const QString ec = QStringLiteral("ec");
    const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
    const bool made
        = run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), ec,
               QStringLiteral("-pkeyopt"), curve, QStringLiteral("-nodes"),
               QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
               QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
               QStringLiteral("-subj"), QStringLiteral("/CN=QOR HQ Test CA"),
               QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
               QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), ec,
                QStringLiteral("-pkeyopt"), curve, QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                QStringLiteral("server.csr"), QStringLiteral("-subj"),
                QStringLiteral("/CN=") + serverName})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-extfile"), QStringLiteral("server.ext"), QStringLiteral("-out"),
                QStringLiteral("server.pem")});
    if (!made)
        return;

    m_caCert = QSslCertificate(readFile(caCertificatePath()), QSsl::Pem);
    m_serverCert = QSslCertificate(readFile(serverCertificatePath()), QSsl::Pem);
    m_serverKey = QSslKey(readFile(serverKeyPath()), QSsl::Ec, QSsl::Pem);
    if (m_caCert.isNull() || m_serverCert.isNull() || m_serverKey.isNull())
        m_error = QStringLiteral("openssl wrote certificates or a key that Qt cannot read");
}

bool TestCa::run(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.first(), openssl.errorString(),
                           QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

QString TestCa::caCertificatePath() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

QString TestCa::serverCertificatePath() const
{
    return m_dir.filePath(QStringLiteral("server.pem"));
}

QString TestCa::serverKeyPath() const
{
    return m_dir.filePath(QStringLiteral("server.key"));
}

void TestCa::installForClients() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Adding to the list switches off the on-demand loading of the system's roots, so they
    // are put in explicitly to keep trusting them as well.
    QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
    cas += config.caCertificates();
    cas += m_caCert;
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}
