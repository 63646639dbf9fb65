// The certificate checks: which subject alternative names allow a host, on their own and in a
// real handshake, and how a certificate too weak for the TLS layer is named in the error.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include "mail/core/certificatecheck.h"
#include "mail/core/linetransport.h"
#include "mail/core/mailerror.h"
#include "scriptedserver.h"
#include "testca.h"

namespace {

// Puts the default TLS configuration of the process back as it was when the scope ends.
class DefaultConfigurationGuard
{
public:
    ~DefaultConfigurationGuard() { QSslConfiguration::setDefaultConfiguration(m_saved); }

private:
    QSslConfiguration m_saved = QSslConfiguration::defaultConfiguration();
};

// openssl s_server at security level 0, for certificates that the scripted server cannot
// present: its OpenSSL, at the system's level like the client's, refuses to load a weak key
// or a SHA-1 signature. The level is lowered for that child process only. One connection.
class LegacyTlsServer
{
public:
    /// withChain: the server sends the CA's certificate after its own.
    explicit LegacyTlsServer(const TestCa &ca, bool withChain = false)
    {
        QFile conf(m_dir.filePath(QStringLiteral("seclevel0.cnf")));
        if (!m_dir.isValid() || !conf.open(QIODevice::WriteOnly)) {
            m_error = QStringLiteral("cannot write the openssl configuration");
            return;
        }
        conf.write("openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                   "system_default = level0\n[level0]\nCipherString = DEFAULT:@SECLEVEL=0\n");
        conf.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("OPENSSL_CONF"), conf.fileName());
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments{
            QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
            QStringLiteral("-naccept"), QStringLiteral("1"),       QStringLiteral("-cert"),
            ca.serverCertificatePath(), QStringLiteral("-key"),    ca.serverKeyPath()};
        if (withChain)
            arguments << QStringLiteral("-cert_chain") << ca.caCertificatePath();
        m_process.start(QStringLiteral("openssl"), arguments);
        const QRegularExpression accept(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
        QByteArray output;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            output += m_process.readAll();
            const QRegularExpressionMatch match = accept.match(QString::fromLatin1(output));
            if (match.hasMatch()) {
                m_port = static_cast<quint16>(match.captured(1).toUInt());
                return;
            }
        }
        m_error = QStringLiteral("openssl s_server did not start: ") + m_process.errorString()
                  + QLatin1Char(' ') + QString::fromLocal8Bit(output + m_process.readAll());
    }

    ~LegacyTlsServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    quint16 port() const { return m_port; }
    const QString &error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_error;
};

TestCa::Options certificateFor(const QString &commonName, const QStringList &altNames)
{
    TestCa::Options options;
    options.commonName = commonName;
    options.altNames = altNames;
    return options;
}

} // namespace

class tst_CertificateCheck : public QObject
{
    Q_OBJECT

private slots:
    void altNamesMatchHost_data()
    {
        QTest::addColumn<QStringList>("altNames");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("matches");
        const QString mail = QStringLiteral("mail.example.org");
        const QString ip = QStringLiteral("192.0.2.7");
        auto names = [](const char *list) { return QString::fromLatin1(list).split(','); };
        QTest::newRow("dns name") << names("DNS:mail.example.org") << mail << true;
        QTest::newRow("dns name in other case")
            << names("DNS:Mail.Example.ORG") << QStringLiteral("mail.EXAMPLE.org") << true;
        QTest::newRow("second of two dns names")
            << names("DNS:www.example.org,DNS:mail.example.org") << mail << true;
        QTest::newRow("another dns name (the common name matches)")
            << names("DNS:other.example.org") << mail << false;
        QTest::newRow("wildcard for one label") << names("DNS:*.example.org") << mail << true;
        QTest::newRow("wildcard for two labels")
            << names("DNS:*.example.org") << QStringLiteral("a.mail.example.org") << false;
        QTest::newRow("wildcard for no label")
            << names("DNS:*.example.org") << QStringLiteral("example.org") << false;
        QTest::newRow("wildcard over a top-level domain")
            << names("DNS:*.org") << QStringLiteral("example.org") << false;
        QTest::newRow("wildcard alone") << names("DNS:*") << QStringLiteral("localhost") << false;
        QTest::newRow("partial wildcard") << names("DNS:m*.example.org") << mail << false;
        QTest::newRow("wildcard not first") << names("DNS:mail.*.org") << mail << false;
        QTest::newRow("two wildcards")
            << names("DNS:*.*.example.org") << QStringLiteral("a.b.example.org") << false;
        QTest::newRow("international host, A-label name")
            << names("DNS:xn--bcher-kva.example") << QStringLiteral("b\u00fccher.example") << true;
        QTest::newRow("international host, wildcard")
            << names("DNS:*.xn--bcher-kva.example") << QStringLiteral("www.b\u00fccher.example")
            << true;
        QTest::newRow("address, same ip name") << names("IP:192.0.2.7") << ip << true;
        QTest::newRow("address, second of dns and ip names")
            << names("DNS:mail.example.org,IP:192.0.2.7") << ip << true;
        QTest::newRow("address, another ip name") << names("IP:192.0.2.8") << ip << false;
        QTest::newRow("address, only a dns name that spells it")
            << names("DNS:192.0.2.7") << ip << false;
        QTest::newRow("address, wildcard dns name") << names("DNS:*.0.2.7") << ip << false;
        QTest::newRow("address, ipv4-mapped ip name")
            << names("IP:::ffff:192.0.2.7") << ip << false;
        QTest::newRow("ipv6 address, other spelling")
            << names("IP:2001:db8::1") << QStringLiteral("2001:0db8:0:0:0:0:0:1") << true;
        QTest::newRow("dns host, only ip names") << names("IP:192.0.2.7") << mail << false;
        QTest::newRow("no alternative names: left to the common name")
            << QStringList() << mail << true;
        QTest::newRow("only an email name: left to the common name")
            << names("email:postmaster@example.org") << mail << true;
    }

    void altNamesMatchHost()
    {
        QFETCH(QStringList, altNames);
        QFETCH(QString, host);
        QFETCH(bool, matches);
        // The common name is always the host: it must never be what decides.
        const TestCa ca(certificateFor(host, altNames));
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        QCOMPARE(qor::altNamesMatchHost(ca.serverCertificate(), host), matches);
    }

    // What the error says the certificate is for: its DNS and IP names, in no set order, at
    // most three of them and each shortened.
    void hostMismatchText_data()
    {
        QTest::addColumn<QStringList>("altNames");
        QTest::addColumn<QStringList>("names"); // what may show
        QTest::addColumn<int>("shown");
        const QString long70 = QString(66, QLatin1Char('a')) + QStringLiteral(".org");
        QTest::newRow("dns and ip names, email left out")
            << QStringList{"DNS:mail.example.org", "email:postmaster@example.org", "IP:192.0.2.7"}
            << QStringList{"mail.example.org", "192.0.2.7"} << 2;
        QTest::newRow("four names: three shown, then an ellipsis")
            << QStringList{"DNS:a.example", "DNS:b.example", "IP:192.0.2.1", "IP:192.0.2.2"}
            << QStringList{"a.example", "b.example", "192.0.2.1", "192.0.2.2"} << 3;
        QTest::newRow("a name of 70 characters, shortened to 64")
            << QStringList{"DNS:" + long70}
            << QStringList{long70.left(64) + QStringLiteral("\u2026")} << 1;
    }

    void hostMismatchText()
    {
        QFETCH(QStringList, altNames);
        QFETCH(QStringList, names);
        QFETCH(int, shown);
        const TestCa ca(certificateFor(QStringLiteral("mail.example.org"), altNames));
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        const QString text = qor::hostMismatchText(ca.serverCertificate());
        const QString start =
            QStringLiteral("the host name does not match the server's certificate, which is for ");
        QVERIFY2(text.startsWith(start), qPrintable(text));
        QStringList listed = text.mid(start.size()).split(QStringLiteral(", "));
        if (names.size() > shown)
            QCOMPARE(listed.takeLast(), QStringLiteral("\u2026"));
        QCOMPARE(listed.size(), shown);
        for (const QString &name : qAsConst(listed))
            QVERIFY2(names.contains(name), qPrintable(text));
        QCOMPARE(QSet<QString>(listed.cbegin(), listed.cend()).size(), shown);
    }

    void hostCheckedAgainstAltNames_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("commonName");
        QTest::addColumn<QStringList>("altNames");
        QTest::addColumn<bool>("accepted");
        const QString localhost = QStringLiteral("localhost");
        const QString loopback = QStringLiteral("127.0.0.1");
        auto names = [](const char *list) { return QString::fromLatin1(list).split(','); };
        QTest::newRow("common name is the host, alternative name another")
            << localhost << localhost << names("DNS:other.example") << false;
        QTest::newRow("alternative name is the host")
            << localhost << localhost << names("DNS:localhost") << true;
        QTest::newRow("alternative name is the host, in capitals")
            << localhost << QStringLiteral("other.example") << names("DNS:LOCALHOST") << true;
        QTest::newRow("wildcard alternative name does not cover its own domain")
            << localhost << localhost << names("DNS:*.localhost") << false;
        QTest::newRow("no alternative names, common name is the host")
            << localhost << localhost << QStringList() << true;
        QTest::newRow("address, ip alternative name")
            << loopback << localhost << names("DNS:localhost,IP:127.0.0.1") << true;
        QTest::newRow("address as common name, only a dns alternative name")
            << loopback << loopback << names("DNS:localhost") << false;
        QTest::newRow("address as common name, another ip alternative name")
            << loopback << loopback << names("IP:127.0.0.2") << false;
    }

    void hostCheckedAgainstAltNames()
    {
        QFETCH(QString, host);
        QFETCH(QString, commonName);
        QFETCH(QStringList, altNames);
        QFETCH(bool, accepted);
        const TestCa ca(certificateFor(commonName, altNames));
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        const DefaultConfigurationGuard guard;
        ca.installForClients();
        ScriptedServer server({"S: * OK hello", "CLOSE"}, ScriptedServer::Mode::ImplicitTls, ca);
        server.setStepTimeout(3000);
        qor::LineTransport t;
        QString error;
        try {
            t.connectTls(host, server.port());
            QCOMPARE(t.readLine(), QByteArray("* OK hello"));
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        if (accepted) {
            QVERIFY2(error.isEmpty(), qPrintable(error));
        } else {
            QVERIFY2(error.contains(QLatin1String("host name"), Qt::CaseInsensitive),
                     qPrintable(error));
            // What the certificate names is shown, so the user sees the mismatch.
            const QString first = altNames.value(0).section(QLatin1Char(':'), 1);
            QVERIFY2(error.contains(first, Qt::CaseInsensitive), qPrintable(error));
        }
        t.close();
        QVERIFY(server.waitForDone(10000));
        QCOMPARE(server.clientBytes(), QByteArray());
    }

    void weakCertificateNamed_data()
    {
        QTest::addColumn<int>("serverKey");
        QTest::addColumn<int>("caKey");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<bool>("withChain");
        QTest::addColumn<QString>("expected"); // empty: the handshake succeeds
        const int ec = static_cast<int>(TestCa::Key::EcP256);
        const int rsa1024 = static_cast<int>(TestCa::Key::Rsa1024);
        const int rsa2048 = static_cast<int>(TestCa::Key::Rsa2048);
        const QString sha256 = QStringLiteral("sha256");
        QTest::newRow("1024-bit RSA key")
            << rsa1024 << ec << sha256 << false
            << QStringLiteral("the server's certificate uses a 1024-bit RSA key, too weak");
        QTest::newRow("SHA-1 signature, ECDSA")
            << ec << ec << QStringLiteral("sha1") << false
            << QStringLiteral("the server's certificate is signed with SHA-1, too weak");
        QTest::newRow("SHA-1 signature, RSA")
            << ec << rsa2048 << QStringLiteral("sha1") << false
            << QStringLiteral("the server's certificate is signed with SHA-1, too weak");
        QTest::newRow("MD5 signature, RSA")
            << ec << rsa2048 << QStringLiteral("md5") << false
            << QStringLiteral("the server's certificate is signed with MD5, too weak");
        QTest::newRow("1024-bit RSA key and SHA-1 signature")
            << rsa1024 << rsa2048 << QStringLiteral("sha1") << false
            << QStringLiteral("the server's certificate uses a 1024-bit RSA key and is signed "
                              "with SHA-1, too weak");
        QTest::newRow("1024-bit RSA key of the CA, sent in the chain")
            << ec << rsa1024 << sha256 << true
            << QStringLiteral("the certificate of its issuer \"QOR HQ Test CA\" uses a 1024-bit "
                              "RSA key, too weak");
        // Only the trust store holds the weak certificate, and Qt does not show it.
        QTest::newRow("1024-bit RSA key of the CA, not sent")
            << ec << rsa1024 << sha256 << false
            << QStringLiteral("the TLS layer refused the server's certificate without naming "
                              "the reason");
        // The same server with a sound certificate: the refusals above are the certificates'.
        QTest::newRow("control: P-256 key, SHA-256 signature")
            << ec << ec << sha256 << false << QString();
        QTest::newRow("control: 2048-bit RSA key, SHA-256 signature, chain sent")
            << rsa2048 << rsa2048 << sha256 << true << QString();
    }

    void weakCertificateNamed()
    {
        QFETCH(int, serverKey);
        QFETCH(int, caKey);
        QFETCH(QString, digest);
        QFETCH(bool, withChain);
        QFETCH(QString, expected);
        TestCa::Options options =
            certificateFor(QStringLiteral("localhost"), {QStringLiteral("DNS:localhost")});
        options.serverKey = static_cast<TestCa::Key>(serverKey);
        options.caKey = static_cast<TestCa::Key>(caKey);
        options.digest = digest;
        const TestCa ca(options);
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        const DefaultConfigurationGuard guard;
        ca.installForClients();
        const LegacyTlsServer server(ca, withChain);
        QVERIFY2(server.error().isEmpty(), qPrintable(server.error()));
        qor::LineTransport t;
        QString error;
        try {
            t.connectTls(QStringLiteral("localhost"), server.port());
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        if (expected.isEmpty()) {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY(t.isEncrypted());
        } else {
            QCOMPARE(error,
                     QStringLiteral("The secure connection to localhost failed: ") + expected);
        }
    }
};

QTEST_GUILESS_MAIN(tst_CertificateCheck)
#include "tst_certificatecheck.moc"
