// Connecting to a host name with several addresses, inside the network namespace of
// scripts/testnet (ctest runs it there): a black-holed first address must not hold the
// connection up, every failed address ends in the last failure's text, one address connects
// as a single socket does, and the two ways a name gives no address are told apart.
#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QProcessEnvironment>
#include <QSemaphore>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include "mail/core/hostconnect.h"
#include "mail/core/linetransport.h"
#include "mail/core/mailerror.h"
#include "scriptedserver.h"
#include "testca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

const QHostAddress Alive(QStringLiteral("10.77.0.1"));
const QHostAddress AliveToo(QStringLiteral("10.77.0.2"));
const QHostAddress DeadV4(QStringLiteral("10.77.1.9"));
const QHostAddress DeadV6(QStringLiteral("2001:db8:77:1::9"));

// The namespace's name server on 10.77.0.1:53: says that no name exists (NXDOMAIN), or
// reads every query and never answers.
class NameServer : public QThread
{
public:
    enum class Mode { NotFound, Silent };

    explicit NameServer(Mode mode) : m_mode(mode)
    {
        start();
        m_ready.acquire();
    }
    ~NameServer() override
    {
        m_stop = true;
        wait();
    }
    const QString &error() const { return m_error; }
    int queries() const { return m_queries; }

protected:
    void run() override
    {
        QUdpSocket socket;
        if (!socket.bind(Alive, 53))
            m_error = QStringLiteral("cannot listen on 10.77.0.1:53: ") + socket.errorString();
        m_ready.release();
        while (!m_stop && m_error.isEmpty()) {
            if (!socket.waitForReadyRead(50))
                continue;
            while (socket.hasPendingDatagrams()) {
                QByteArray query(static_cast<int>(socket.pendingDatagramSize()), '\0');
                QHostAddress from;
                quint16 port = 0;
                socket.readDatagram(query.data(), query.size(), &from, &port);
                ++m_queries;
                if (m_mode == Mode::Silent || query.size() < 12)
                    continue;
                // RFC 1035 §4.1.1: the query's ID and question, QR and RA set, RCODE 3.
                QByteArray answer = query;
                answer[2] = static_cast<char>(0x80 | (query.at(2) & 0x01));
                answer[3] = static_cast<char>(0x83);
                for (int i = 6; i < 12; ++i)
                    answer[i] = 0;
                socket.writeDatagram(answer, from, port);
            }
        }
    }

private:
    Mode m_mode;
    QSemaphore m_ready;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    QString m_error;
};

// A port on which nothing listens at any of the namespace's addresses.
quint16 closedPort()
{
    QTcpSocket probe;
    probe.bind(Alive, 0);
    return probe.localPort();
}

QString connectFailure(const QString &host, quint16 port)
{
    qor::LineTransport transport;
    try {
        transport.connectPlain(host, port);
    } catch (const qor::MailError &e) {
        return e.description();
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(NameServer::Mode)

class tst_Connecting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Outside the namespace none of this could run: fail, never skip.
        QVERIFY2(QProcessEnvironment::systemEnvironment().value(QStringLiteral("QOR_TESTNET"))
                     == QLatin1String("1"),
                 "not inside the namespace of scripts/testnet (ctest runs the test there)");
        const QList<QHostAddress> local = QNetworkInterface::allAddresses();
        for (const QHostAddress &a : {Alive, AliveToo, DeadV4, DeadV6})
            QVERIFY2(local.contains(a), qPrintable(a.toString() + " is not set up"));
        // The dead addresses must really swallow a connect, or the rows below prove nothing.
        QTcpSocket v4;
        QTcpSocket v6;
        v4.connectToHost(DeadV4, 9);
        v6.connectToHost(DeadV6, 9);
        QVERIFY2(!v4.waitForConnected(300) && v4.error() == QAbstractSocket::SocketTimeoutError,
                 qPrintable(QStringLiteral("10.77.1.9 is not black-holed: ") + v4.errorString()));
        QVERIFY2(
            !v6.waitForConnected(300) && v6.error() == QAbstractSocket::SocketTimeoutError,
            qPrintable(QStringLiteral("2001:db8:77:1::9 is not black-holed: ") + v6.errorString()));
    }

    void interleaveFamilies_data()
    {
        QTest::addColumn<QStringList>("resolved");
        QTest::addColumn<QStringList>("tried");
        QTest::newRow("IPv6 first")
            << QStringList{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2", "2001:db8::3"}
            << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "2001:db8::3"};
        QTest::newRow("IPv4 first")
            << QStringList{"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"}
            << QStringList{"192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.3"};
        QTest::newRow("one family")
            << QStringList{"192.0.2.3", "192.0.2.1"} << QStringList{"192.0.2.3", "192.0.2.1"};
        QTest::newRow("nothing") << QStringList() << QStringList();
    }

    void interleaveFamilies()
    {
        QFETCH(QStringList, resolved);
        QFETCH(QStringList, tried);
        QList<QHostAddress> addresses;
        for (const QString &a : qAsConst(resolved))
            addresses << QHostAddress(a);
        QStringList order;
        for (const QHostAddress &a : qor::interleaveFamilies(addresses))
            order << a.toString();
        QCOMPARE(order, tried);
    }

    // The right server answers, well before the kernel would give up on the dead address,
    // and not before the second attempt's 250 ms: the attempts are staggered, not all at once.
    void deadFirstAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("dead");
        QTest::addColumn<bool>("tls");
        QTest::newRow("IPv6 black-holed, IPv4 answers")
            << QStringLiteral("v6-dead-first.test") << DeadV6.toString() << false;
        QTest::newRow("first of two IPv4 black-holed")
            << QStringLiteral("v4-dead-first.test") << DeadV4.toString() << false;
        QTest::newRow("IPv6 black-holed, TLS on the IPv4 winner for the name as typed")
            << QStringLiteral("v6-dead-first.test") << DeadV6.toString() << true;
    }

    void deadFirstAddress()
    {
        QFETCH(QString, host);
        QFETCH(QString, dead);
        QFETCH(bool, tls);
        const QList<QHostAddress> resolved = QHostInfo::fromName(host).addresses();
        QCOMPARE(resolved, (QList<QHostAddress>{QHostAddress(dead), Alive}));

        TestCa ca(host);
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        ca.installForClients();
        ScriptedServer server({QStringLiteral("S: * the second address answers")},
                              tls ? ScriptedServer::Mode::ImplicitTls : ScriptedServer::Mode::Plain,
                              ca, Alive);
        QVERIFY2(server.port() != 0, qPrintable(server.failure()));

        qor::LineTransport transport;
        QElapsedTimer timer;
        timer.start();
        try {
            if (tls)
                transport.connectTls(host, server.port());
            else
                transport.connectPlain(host, server.port());
        } catch (const qor::MailError &e) {
            QFAIL(qPrintable(e.description()));
        }
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(transport.isEncrypted(), tls);
        QCOMPARE(transport.readLine(), QByteArray("* the second address answers"));
        QVERIFY2(elapsed >= 240 && elapsed < 2000,
                 qPrintable(QStringLiteral("connected after %1 ms").arg(elapsed)));
        transport.close();
        QVERIFY2(server.ranToEnd(5000), qPrintable(server.failure()));
    }

    void everyAddressFails_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("lastFailure");
        QTest::newRow("both refused")
            << QStringLiteral("two-v4.test") << QStringLiteral("Connection refused");
        // The refusal comes first; the unreachable route, tried second, fails last.
        QTest::newRow("refused, then unreachable")
            << QStringLiteral("refused-then-unreachable.test")
            << QStringLiteral("Host unreachable");
    }

    void everyAddressFails()
    {
        QFETCH(QString, host);
        QFETCH(QString, lastFailure);
        QCOMPARE(QHostInfo::fromName(host).addresses().size(), 2);
        const quint16 port = closedPort();
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(connectFailure(host, port),
                 QStringLiteral("Could not connect to %1 on port %2: %3")
                     .arg(host)
                     .arg(port)
                     .arg(lastFailure));
        // Nothing was waited for: the next attempt starts as soon as none is left running.
        QVERIFY2(timer.elapsed() < 240, qPrintable(QString::number(timer.elapsed())));
    }

    // One address: as a single socket connects, with its words for a failure.
    void singleAddress()
    {
        const quint16 port = closedPort();
        QTcpSocket plain;
        plain.connectToHost(QStringLiteral("one-v4.test"), port);
        QVERIFY(!plain.waitForConnected(5000));
        QCOMPARE(connectFailure(QStringLiteral("one-v4.test"), port),
                 QStringLiteral("Could not connect to one-v4.test on port %1: %2")
                     .arg(port)
                     .arg(plain.errorString()));

        TestCa ca(QStringLiteral("one-v4.test"));
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        ScriptedServer server({QStringLiteral("S: * hello")}, ScriptedServer::Mode::Plain, ca,
                              Alive);
        qor::LineTransport transport;
        transport.connectPlain(QStringLiteral("one-v4.test"), server.port());
        QCOMPARE(transport.readLine(), QByteArray("* hello"));
        transport.close();
        QVERIFY2(server.ranToEnd(5000), qPrintable(server.failure()));
    }

    // The first address connects at once, so the second is never tried: the attempts are
    // staggered, not all started together.
    void firstAddressConnectsAlone()
    {
        TestCa ca(QStringLiteral("two-v4.test"));
        QVERIFY2(ca.isValid(), qPrintable(ca.error()));
        ScriptedServer first({QStringLiteral("S: * first")}, ScriptedServer::Mode::Plain, ca,
                             Alive);
        QVERIFY2(first.port() != 0, qPrintable(first.failure()));
        ScriptedServer second({QStringLiteral("S: * second")}, ScriptedServer::Mode::Plain, ca,
                              AliveToo, first.port());
        qor::LineTransport transport;
        transport.connectPlain(QStringLiteral("two-v4.test"), first.port());
        QCOMPARE(transport.readLine(), QByteArray("* first"));
        transport.close();
        QVERIFY2(first.ranToEnd(5000), qPrintable(first.failure()));
        second.setStepTimeout(300);
        QVERIFY(second.waitForDone(5000));
        QCOMPARE(second.failure(), QStringLiteral("no client connected"));
    }

    // The first address answers only on the kernel's second SYN (its listen queue is full
    // until 400 ms in), after the attempt on the black-holed second address has begun: the
    // first attempt, still running, is the one that connects.
    void earlierAttemptKeepsRunning()
    {
        const QList<QHostAddress> resolved =
            QHostInfo::fromName(QStringLiteral("slow-then-dead.test")).addresses();
        QCOMPARE(resolved, (QList<QHostAddress>{AliveToo, DeadV4}));
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(AliveToo.toIPv4Address());
        socklen_t length = sizeof address;
        // A backlog of 0 holds one connection; while it waits, every new SYN is dropped.
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        QVERIFY(::listen(listener, 0) == 0);
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
        const quint16 port = ntohs(address.sin_port);
        QTcpSocket filler;
        filler.connectToHost(AliveToo, port);
        QVERIFY(filler.waitForConnected(2000));
        std::thread server([listener] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            ::close(::accept(listener, nullptr, nullptr)); // the filler: room for one more
            const int client = ::accept(listener, nullptr, nullptr);
            const char greeting[] = "* slow but alive\r\n";
            (void)!::write(client, greeting, sizeof greeting - 1);
            ::close(client);
        });
        qor::LineTransport transport;
        QElapsedTimer timer;
        timer.start();
        QString error;
        QByteArray line;
        try {
            transport.connectPlain(QStringLiteral("slow-then-dead.test"), port);
            line = transport.readLine();
        } catch (const qor::MailError &e) {
            error = e.description();
        }
        const qint64 elapsed = timer.elapsed();
        ::shutdown(listener, SHUT_RDWR); // ends a server still waiting if the connect failed
        server.join();
        ::close(listener);
        QCOMPARE(error, QString());
        QCOMPARE(line, QByteArray("* slow but alive"));
        QVERIFY2(elapsed >= 400, qPrintable(QStringLiteral("connected after %1 ms").arg(elapsed)));
    }

    void noAddress_data()
    {
        QTest::addColumn<NameServer::Mode>("mode");
        QTest::addColumn<QString>("why");
        QTest::newRow("the name server says the name does not exist")
            << NameServer::Mode::NotFound << QStringLiteral("Host not found");
        QTest::newRow("no name server answers")
            << NameServer::Mode::Silent
            << QStringLiteral("the name could not be looked up because no name server answered");
    }

    void noAddress()
    {
        QFETCH(NameServer::Mode, mode);
        QFETCH(QString, why);
        const NameServer nameServer(mode);
        QVERIFY2(nameServer.error().isEmpty(), qPrintable(nameServer.error()));
        QCOMPARE(connectFailure(QStringLiteral("absent.test"), 587),
                 QStringLiteral("Could not connect to absent.test on port 587: ") + why);
        QVERIFY2(nameServer.queries() > 0, "the name server was not asked");
    }
};

QTEST_GUILESS_MAIN(tst_Connecting)
#include "tst_connecting.moc"
