// The product's channel, QSslSocket over TCP, through the line transport: a refused
// connection, implicit TLS to a name and an address, a certificate that is untrusted or for
// another host, and a handshake that leaves nothing queued.
#include <QSslConfiguration>
#include <QTest>

#include "mail/core/linetransport.h"
#include "mail/core/mailerror.h"
#include "scriptedserver.h"
#include "testca.h"

#include <memory>

class tst_SocketChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpClientCa(m_ca); }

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
        const QStringList script =
            implicit ? QStringList{"S: * OK hello", "CLOSE"}
                     : QStringList{"C: STARTTLS", "S: 220 go", "TLS", "S: 250 secure", "CLOSE"};
        ScriptedServer server(
            script, implicit ? ScriptedServer::Mode::ImplicitTls : ScriptedServer::Mode::Plain,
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

QTEST_GUILESS_MAIN(tst_SocketChannel)
#include "tst_socketchannel.moc"
