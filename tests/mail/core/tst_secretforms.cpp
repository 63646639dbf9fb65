// The password's wire forms of one session and the step guard of the clients: what redact()
// hides, and that a failing step leaves redacted and after the goodbye.
#include <QTest>

#include "mail/core/mailerror.h"
#include "mail/core/secretforms.h"

#include <stdexcept>

class tst_SecretForms : public QObject
{
    Q_OBJECT

private slots:
    void redact_data()
    {
        QTest::addColumn<QList<QByteArray>>("forms"); // in the order they were sent
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("redacted");

        QTest::newRow("no form") << QList<QByteArray>() << QStringLiteral("535 s3cret refused")
                                 << QStringLiteral("535 s3cret refused");
        QTest::newRow("every occurrence")
            << QList<QByteArray>{"s3cret"} << QStringLiteral("s3cret, s3cret!")
            << QStringLiteral("[hidden], [hidden]!");
        QTest::newRow("in any case")
            << QList<QByteArray>{"czNjcmV0"} << QStringLiteral("echo CZNJCMV0 and czNjcmV0")
            << QStringLiteral("echo [hidden] and [hidden]");
        // A shorter form inside a longer one must not leave the rest of the longer showing.
        QTest::newRow("longest first, the shorter sent first")
            << QList<QByteArray>{"pw", "pw-long"} << QStringLiteral("pw-long, then pw")
            << QStringLiteral("[hidden], then [hidden]");
        QTest::newRow("longest first, the longer sent first")
            << QList<QByteArray>{"pw-long", "pw"} << QStringLiteral("pw-long, then pw")
            << QStringLiteral("[hidden], then [hidden]");
        QTest::newRow("a form sent twice")
            << QList<QByteArray>{"pw", "pw"} << QStringLiteral("pw") << QStringLiteral("[hidden]");
        QTest::newRow("an empty form is ignored")
            << QList<QByteArray>{QByteArray(), "pw"} << QStringLiteral("a pw b")
            << QStringLiteral("a [hidden] b");
        QTest::newRow("a form outside ASCII, looked for as UTF-8")
            << QList<QByteArray>{QStringLiteral("p\u00e4ss").toUtf8()}
            << QStringLiteral("NO p\u00e4ss") << QStringLiteral("NO [hidden]");
    }

    void redact()
    {
        QFETCH(QList<QByteArray>, forms);
        QFETCH(QString, text);
        QFETCH(QString, redacted);
        qor::SecretForms secrets;
        for (const QByteArray &form : forms)
            secrets.add(form);
        QCOMPARE(secrets.redact(text), redacted);
    }

    // A new session starts without the forms of the last one.
    void clearForgetsEveryForm()
    {
        qor::SecretForms secrets;
        secrets.add("pw");
        secrets.add("cHc=");
        secrets.clear();
        QCOMPARE(secrets.redact(QStringLiteral("pw cHc=")), QStringLiteral("pw cHc="));
        secrets.add("cHc=");
        QCOMPARE(secrets.redact(QStringLiteral("pw cHc=")), QStringLiteral("pw [hidden]"));
    }

    void stepThatSucceedsSaysNoGoodbye()
    {
        qor::SecretForms secrets;
        int goodbyes = 0;
        const int result = qor::guardedStep(
            secrets, [] { return 42; }, [&] { ++goodbyes; });
        QCOMPARE(result, 42);
        QCOMPARE(goodbyes, 0);
    }

    // The form is recorded by the step itself, as a client records it when it sends it.
    void failureLeavesRedactedAfterTheGoodbye()
    {
        qor::SecretForms secrets;
        QStringList events;
        QString description;
        try {
            qor::guardedStep(
                secrets,
                [&] {
                    secrets.add("s3cret");
                    throw qor::MailError(QStringLiteral("The server refused: s3cret is wrong"));
                },
                [&] { events << QStringLiteral("goodbye"); });
        } catch (const qor::MailError &e) {
            events << QStringLiteral("caught");
            description = e.description();
        }
        QCOMPARE(events, (QStringList{QStringLiteral("goodbye"), QStringLiteral("caught")}));
        QCOMPARE(description, QStringLiteral("The server refused: [hidden] is wrong"));
    }

    // Any other failure ends the session too and leaves as it came.
    void otherFailureLeavesAsItCame()
    {
        qor::SecretForms secrets;
        int goodbyes = 0;
        QString what;
        try {
            qor::guardedStep(
                secrets, []() -> int { throw std::runtime_error("out of room"); },
                [&] { ++goodbyes; });
        } catch (const qor::MailError &) {
            QFAIL("turned into a MailError");
        } catch (const std::runtime_error &e) {
            what = QString::fromLatin1(e.what());
        }
        QCOMPARE(goodbyes, 1);
        QCOMPARE(what, QStringLiteral("out of room"));
    }
};

QTEST_GUILESS_MAIN(tst_SecretForms)
#include "tst_secretforms.moc"
