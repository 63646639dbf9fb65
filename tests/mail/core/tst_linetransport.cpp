// The blocking line transport against the scripted server: line splitting, exact reads,
// implicit TLS, STARTTLS and certificate checks.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include "mail/core/linetransport.h"
#include "mail/core/mailerror.h"
#include "scriptedserver.h"
#include "testca.h"

#include <memory>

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
        QStringList arguments{QStringLiteral("s_server"), QStringLiteral("-accept"),
                              QStringLiteral("127.0.0.1:0"), QStringLiteral("-naccept"),
                              QStringLiteral("1"), QStringLiteral("-cert"),
                              ca.serverCertificatePath(), QStringLiteral("-key"),
                              ca.serverKeyPath()};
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

// The bound the SMTP client reads its replies with.
constexpr qsizetype Bound = 64 * 1024;

} // namespace

class tst_LineTransport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpClientCa(m_ca); }

    void linesAndWrites()
    {
        ScriptedServer server({"S-RAW: one\\r\\ntw", "S-RAW: o\\nthree\\r\\n", "C: ping",
                               "S: four"});
        qor::LineTransport t;
        t.connectPlain(QStringLiteral("127.0.0.1"), server.port());
        QCOMPARE(t.readLine(), QByteArray("one"));
        QCOMPARE(t.readLine(), QByteArray("two")); // a lone LF ends a line as well
        QCOMPARE(t.readLine(), QByteArray("three"));
        t.writeLine("ping");
        QCOMPARE(t.readLine(), QByteArray("four"));
        QVERIFY(!t.isEncrypted());
        t.close();
        QVERIFY2(server.ranToEndWith("ping\r\n", 5000), qPrintable(server.failure()));
    }

    // readLine's bound holds for a line however it arrives: whole in one read, in pieces, or
    // behind shorter lines already buffered. The server's bytes go in one write each.
    void lineBound_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QList<QByteArray>>("lines"); // what readLine(Bound) returns, in order
        QTest::addColumn<bool>("tooLong");            // and then a line over the bound

        const QByteArray full(Bound, 'x');
        const QByteArray over(Bound + 1, 'y');
        auto raw = [](const QByteArray &bytes) {
            QString step = QStringLiteral("S-RAW: ") + QString::fromLatin1(bytes);
            return step.replace(QLatin1String("\r"), QLatin1String("\\r"))
                .replace(QLatin1String("\n"), QLatin1String("\\n"));
        };
        QTest::newRow("line of the bound, CR LF") << QStringList{raw(full + "\r\n")}
                                                  << QList<QByteArray>{full} << false;
        QTest::newRow("line of the bound, lone LF") << QStringList{raw(full + "\n")}
                                                    << QList<QByteArray>{full} << false;
        QTest::newRow("one byte over the bound, whole")
            << QStringList{raw(over + "\r\n"), "CLOSE"} << QList<QByteArray>{} << true;
        QTest::newRow("66000 bytes, whole")
            << QStringList{raw(QByteArray(66000, 'z') + "\r\n"), "CLOSE"} << QList<QByteArray>{}
            << true;
        QTest::newRow("over the bound behind short lines in the same write")
            << QStringList{raw("one\r\ntwo\n" + over + "\r\nthree\r\n"), "CLOSE"}
            << QList<QByteArray>{"one", "two"} << true;
        QTest::newRow("over the bound, no line end yet")
            << QStringList{raw(over + "y"), "CLOSE"} << QList<QByteArray>{} << true;
    }

    void lineBound()
    {
        QFETCH(QStringList, script);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(bool, tooLong);
        ScriptedServer server(script);
        qor::LineTransport t;
        t.connectPlain(QStringLiteral("127.0.0.1"), server.port());
        QList<QByteArray> read;
        QString error;
        try {
            for (int i = 0; i < lines.size() + (tooLong ? 1 : 0); ++i)
                read << t.readLine(Bound);
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QCOMPARE(read.size(), lines.size());
        QVERIFY(read == lines); // too long to print on a mismatch
        if (tooLong)
            QCOMPARE(error, QStringLiteral("127.0.0.1 sent a line longer than 65536 bytes."));
        else
            QVERIFY2(error.isEmpty(), qPrintable(error));
        t.close();
        QVERIFY(server.waitForDone(5000));
    }

    void readExactlyStopsAtWhatArrives()
    {
        ScriptedServer server({"S-RAW: abcdef", "CLOSE"});
        qor::LineTransport t;
        t.connectPlain(QStringLiteral("127.0.0.1"), server.port());
        QCOMPARE(t.readExactly(2), QByteArray("ab"));
        // An announced size of 2^40 bytes must only cost the four that really come.
        QVERIFY_EXCEPTION_THROWN(t.readExactly(static_cast<qint64>(1) << 40), qor::MailError);
        QVERIFY2(server.ranToEnd(5000), qPrintable(server.failure()));
    }

    void closedBeforeLineEnd()
    {
        ScriptedServer server({"S-RAW: half a line", "CLOSE"});
        qor::LineTransport t;
        t.connectPlain(QStringLiteral("127.0.0.1"), server.port());
        try {
            t.readLine();
            QFAIL("readLine returned on a connection that ended mid-line");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(QLatin1String("127.0.0.1")),
                     qPrintable(e.description()));
        }
    }

    void connectionRefused()
    {
        quint16 port = 0;
        {
            ScriptedServer server({"CLOSE"});
            port = server.port();
            qor::LineTransport t;
            t.connectPlain(QStringLiteral("127.0.0.1"), port);
            QVERIFY(server.waitForDone(5000));
        }
        qor::LineTransport t;
        try {
            t.connectPlain(QStringLiteral("127.0.0.1"), port);
            QFAIL("connected to a closed port");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(QLatin1String("refused"), Qt::CaseInsensitive),
                     qPrintable(e.description()));
        }
    }

    void implicitTls_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("dns name") << QStringLiteral("localhost");
        QTest::newRow("ip address") << QStringLiteral("127.0.0.1");
    }

    void implicitTls()
    {
        QFETCH(QString, host);
        ScriptedServer server({"S: * OK hello", "C: a1 LOGOUT"}, ScriptedServer::Mode::ImplicitTls,
                              *m_ca);
        qor::LineTransport t;
        t.connectTls(host, server.port());
        QVERIFY(t.isEncrypted());
        QCOMPARE(t.readLine(), QByteArray("* OK hello"));
        t.writeLine("a1 LOGOUT");
        t.close();
        QVERIFY2(server.ranToEnd(5000), qPrintable(server.failure()));
    }

    void startTlsDropsPlainLeftovers()
    {
        // The injected second line arrives with the 220 in one write; it must not be read as
        // if it had come over TLS.
        ScriptedServer server({"C: STARTTLS", "S-RAW: 220 go\\r\\n250 injected\\r\\n", "TLS",
                               "C: EHLO", "S: 250 real"},
                              ScriptedServer::Mode::Plain, *m_ca);
        qor::LineTransport t;
        t.connectPlain(QStringLiteral("localhost"), server.port());
        t.writeLine("STARTTLS");
        QCOMPARE(t.readLine(), QByteArray("220 go"));
        t.startTls();
        QVERIFY(t.isEncrypted());
        t.writeLine("EHLO");
        QCOMPARE(t.readLine(), QByteArray("250 real"));
        t.close();
        QVERIFY2(server.ranToEnd(5000), qPrintable(server.failure()));
    }

    void untrustedCertificateFails()
    {
        TestCa stranger; // its CA is not installed
        QVERIFY2(stranger.isValid(), qPrintable(stranger.error()));
        ScriptedServer server({"S: * OK"}, ScriptedServer::Mode::ImplicitTls, stranger);
        server.setStepTimeout(2000);
        qor::LineTransport t;
        try {
            t.connectTls(QStringLiteral("localhost"), server.port());
            QFAIL("a certificate from an unknown CA was accepted");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(QLatin1String("certificate"), Qt::CaseInsensitive),
                     qPrintable(e.description()));
        }
        QVERIFY(!server.scriptUsedUp());
    }

    void certificateForAnotherHostFails()
    {
        // A trusted CA, but the certificate names another host than the one connected to.
        TestCa other(QStringLiteral("mail.example.org"));
        QVERIFY2(other.isValid(), qPrintable(other.error()));
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        other.installForClients();
        ScriptedServer server({"S: * OK"}, ScriptedServer::Mode::ImplicitTls, other);
        server.setStepTimeout(2000);
        QString error;
        try {
            qor::LineTransport t;
            t.connectTls(QStringLiteral("localhost"), server.port());
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        QSslConfiguration::setDefaultConfiguration(saved);
        QVERIFY2(error.contains(QLatin1String("host name"), Qt::CaseInsensitive),
                 qPrintable(error));
        QVERIFY(!server.scriptUsedUp());
    }

    void altNamesMatchHost_data()
    {
        QTest::addColumn<QStringList>("altNames");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("matches");
        const QString mail = QStringLiteral("mail.example.org");
        const QString ip = QStringLiteral("192.0.2.7");
        auto names = [](const char *list) { return QString::fromLatin1(list).split(','); };
        QTest::newRow("dns name") << names("DNS:mail.example.org") << mail << true;
        QTest::newRow("dns name in other case") << names("DNS:Mail.Example.ORG")
                                                << QStringLiteral("mail.EXAMPLE.org") << true;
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
        QTest::newRow("two wildcards") << names("DNS:*.*.example.org")
                                       << QStringLiteral("a.b.example.org") << false;
        QTest::newRow("international host, A-label name")
            << names("DNS:xn--bcher-kva.example") << QStringLiteral("b\u00fccher.example")
            << true;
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
        TestCa::Options options = certificateFor(
            QStringLiteral("localhost"), {QStringLiteral("DNS:localhost")});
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
            QCOMPARE(error, QStringLiteral("The secure connection to localhost failed: ")
                                + expected);
        }
    }

    void handshakeLeavesNothingQueued_data()
    {
        QTest::addColumn<bool>("implicit");
        QTest::newRow("implicit TLS") << true;
        QTest::newRow("STARTTLS") << false;
    }

    void handshakeLeavesNothingQueued()
    {
        // In TLS 1.3 the client's Finished message ends the handshake. Once the transport
        // says the connection is secure, it must be on its way: the server completes its side
        // while this thread does nothing with the socket.
        QFETCH(bool, implicit);
        const QStringList script = implicit
            ? QStringList{"S: * OK hello", "CLOSE"}
            : QStringList{"C: STARTTLS", "S: 220 go", "TLS", "S: 250 secure", "CLOSE"};
        ScriptedServer server(script,
                              implicit ? ScriptedServer::Mode::ImplicitTls
                                       : ScriptedServer::Mode::Plain,
                              *m_ca);
        server.setStepTimeout(3000);
        qor::LineTransport t;
        if (implicit) {
            t.connectTls(QStringLiteral("localhost"), server.port());
        } else {
            t.connectPlain(QStringLiteral("localhost"), server.port());
            t.writeLine("STARTTLS");
            QCOMPARE(t.readLine(), QByteArray("220 go"));
            t.startTls();
        }
        QVERIFY(t.isEncrypted());
        QVERIFY2(server.ranToEnd(10000), qPrintable(server.failure()));
    }

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_GUILESS_MAIN(tst_LineTransport)
#include "tst_linetransport.moc"
