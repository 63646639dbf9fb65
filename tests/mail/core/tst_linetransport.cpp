// The blocking line transport against the scripted server: line splitting, line bounds,
// exact reads, and STARTTLS dropping what came in clear.
#include <QTest>

#include "mail/core/linetransport.h"
#include "mail/core/mailerror.h"
#include "scriptedserver.h"
#include "testca.h"

#include <memory>

namespace {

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
        ScriptedServer server(
            {"S-RAW: one\\r\\ntw", "S-RAW: o\\nthree\\r\\n", "C: ping", "S: four"});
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
        QTest::addColumn<bool>("tooLong"); // and then a line over the bound

        const QByteArray full(Bound, 'x');
        const QByteArray over(Bound + 1, 'y');
        auto raw = [](const QByteArray &bytes) {
            QString step = QStringLiteral("S-RAW: ") + QString::fromLatin1(bytes);
            return step.replace(QLatin1String("\r"), QLatin1String("\\r"))
                .replace(QLatin1String("\n"), QLatin1String("\\n"));
        };
        QTest::newRow("line of the bound, CR LF")
            << QStringList{raw(full + "\r\n")} << QList<QByteArray>{full} << false;
        QTest::newRow("line of the bound, lone LF")
            << QStringList{raw(full + "\n")} << QList<QByteArray>{full} << false;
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

private:
    std::unique_ptr<TestCa> m_ca;
};

QTEST_GUILESS_MAIN(tst_LineTransport)
#include "tst_linetransport.moc"
