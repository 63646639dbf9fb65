#include "testca.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList keyArguments(TestCa::Key key)
{
    switch (key) {
    case TestCa::Key::Rsa1024:
        return {QStringLiteral("-newkey"), QStringLiteral("rsa:1024")};
    case TestCa::Key::Rsa2048:
        return {QStringLiteral("-newkey"), QStringLiteral("rsa:2048")};
    case TestCa::Key::EcP256:
        break;
    }
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1")};
}

} // namespace

TestCa::TestCa(const QString &serverName)
{
    Options options;
    options.commonName = serverName;
    options.altNames =
        QStringList{QStringLiteral("DNS:") + serverName, QStringLiteral("IP:127.0.0.1")};
    make(options);
}

TestCa::TestCa(const Options &options)
{
    make(options);
}

void TestCa::make(const Options &options)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot make a temporary directory: ") + m_dir.errorString();
        return;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        m_error =
            QStringLiteral("the openssl command is not installed (scripts/setup installs it)");
        return;
    }
    QFile ext(m_dir.filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write ") + ext.fileName();
        return;
    }
    ext.write("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    if (!options.altNames.isEmpty())
        ext.write("subjectAltName=" + options.altNames.join(QLatin1Char(',')).toUtf8() + '\n');
    ext.close();

    const bool made =
        run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
            + keyArguments(options.caKey)
            + QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                          QStringLiteral("ca.key"), QStringLiteral("-out"),
                          QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                          QStringLiteral("-subj"), QStringLiteral("/CN=QOR HQ Test CA"),
                          QStringLiteral("-addext"),
                          QStringLiteral("basicConstraints=critical,CA:TRUE"),
                          QStringLiteral("-addext"),
                          QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")})
        && run(QStringList{QStringLiteral("req"), QStringLiteral("-new")}
               + keyArguments(options.serverKey)
               + QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                             QStringLiteral("server.key"), QStringLiteral("-out"),
                             QStringLiteral("server.csr"), QStringLiteral("-subj"),
                             options.commonName.isEmpty()
                                 ? QStringLiteral("/O=QOR HQ Test")
                                 : QStringLiteral("/CN=") + options.commonName})
        && run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                QLatin1Char('-') + options.digest, QStringLiteral("-extfile"),
                QStringLiteral("server.ext"), QStringLiteral("-out"),
                QStringLiteral("server.pem")});
    if (!made)
        return;

    const QSsl::KeyAlgorithm algorithm = options.serverKey == Key::EcP256 ? QSsl::Ec : QSsl::Rsa;
    m_caCert = QSslCertificate(readFile(caCertificatePath()), QSsl::Pem);
    m_serverCert = QSslCertificate(readFile(serverCertificatePath()), QSsl::Pem);
    m_serverKey = QSslKey(readFile(serverKeyPath()), algorithm, QSsl::Pem);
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

void setUpClientCa(std::unique_ptr<TestCa> &ca)
{
    ca = std::make_unique<TestCa>();
    QVERIFY2(ca->isValid(), qPrintable(ca->error()));
    ca->installForClients();
}
