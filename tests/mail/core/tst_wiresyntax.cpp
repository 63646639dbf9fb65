// What user text must be like before it goes into a header line or a command: the character
// predicates and the RFC 5321 Mailbox that MAIL and RCPT carry.
#include <QTest>

#include "mail/core/wiresyntax.h"

class tst_WireSyntax : public QObject
{
    Q_OBJECT

private slots:
    // Each predicate on the characters that decide it, and on their neighbours.
    void predicates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ascii");
        QTest::addColumn<bool>("lineBreak");
        QTest::addColumn<bool>("lineBreakOrNul");
        QTest::addColumn<bool>("control");

        QTest::newRow("empty") << QString() << true << false << false << false;
        QTest::newRow("printable ASCII")
            << QStringLiteral("Ann <ann@example.org> ~") << true << false << false << false;
        QTest::newRow("tab is no control")
            << QStringLiteral("a\tb") << true << false << false << false;
        QTest::newRow("CR") << QStringLiteral("a\rb") << true << true << true << true;
        QTest::newRow("LF at the end") << QStringLiteral("a\n") << true << true << true << true;
        QTest::newRow("NUL") << QString(QStringLiteral("a%1b").arg(QChar(0))) << true << false
                             << true << true;
        QTest::newRow("other C0") << QStringLiteral("a\x01") << true << false << false << true;
        QTest::newRow("unit separator") << QStringLiteral("\x1f") << true << false << false << true;
        QTest::newRow("DEL") << QStringLiteral("a\x7f") << true << false << false << true;
        QTest::newRow("U+0080 is outside ASCII, no control")
            << QStringLiteral("a\u0080") << false << false << false << false;
        QTest::newRow("letter outside ASCII")
            << QStringLiteral("J\u00f6rg") << false << false << false << false;
        QTest::newRow("line separator is no CR or LF")
            << QStringLiteral("a\u2028b") << false << false << false << false;
        QTest::newRow("astral character")
            << QStringLiteral("\U0001F600") << false << false << false << false;
    }

    void predicates()
    {
        QFETCH(QString, text);
        QFETCH(bool, ascii);
        QFETCH(bool, lineBreak);
        QFETCH(bool, lineBreakOrNul);
        QFETCH(bool, control);
        QCOMPARE(qor::wiresyntax::isAscii(text), ascii);
        QCOMPARE(qor::wiresyntax::hasLineBreak(text), lineBreak);
        QCOMPARE(qor::wiresyntax::hasLineBreakOrNul(text), lineBreakOrNul);
        QCOMPARE(qor::wiresyntax::hasControl(text), control);
    }

    // What RFC 5321 §4.1.2 and §4.1.3 allow, and what they do not.
    void mailboxSyntax_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        const QStringList valid{"a@b",
                                "first.last@example.org",
                                "o'brien+tag@example.org",
                                "!#$%&'*+-/=?^_`{|}~@example.org",
                                "\"ann smith\"@example.org",
                                "\"a\\\"b\"@example.org",
                                "\"a@b\"@example.org",
                                "\"\"@example.org",
                                "x@localhost",
                                "x@a-b.c0",
                                "x@123.example",
                                "x@[192.0.2.7]",
                                "x@[0.0.0.0]",
                                "x@[IPv6:2001:db8::1]",
                                "x@[ipv6:::1]",
                                "x@[IPv6:::ffff:192.0.2.7]",
                                "x@[x-tag:anything-goes.here]",
                                "x@[tag:a!b~c]"};
        const QStringList invalid{"",
                                  "a",
                                  "a@",
                                  "@b",
                                  "a..b@c",
                                  ".a@c",
                                  "a.@c",
                                  "a@b..c",
                                  "a@.b",
                                  "a@b.",
                                  "a@-b.c",
                                  "a@b-.c",
                                  "a@b_c.d",
                                  "a b@c",
                                  "a@b c",
                                  " a@b",
                                  "a@b ",
                                  "a@b@c",
                                  "a<b@c",
                                  "a>b@c",
                                  "a@b>c",
                                  "\"a\"b@c",
                                  "\"a@c",
                                  "\"a\tb\"@c",
                                  "\"a\\\"@c",
                                  "a@[]",
                                  "a@[1.2.3]",
                                  "a@[1.2.3.4.5]",
                                  "a@[256.0.0.1]",
                                  "a@[1.2.3.4] ",
                                  "a@[1.2.3.4]x",
                                  "a@[01234.1.1.1]",
                                  "a@[IPv6:1.2.3.4]",
                                  "a@[IPv6:fe80::1%eth0]",
                                  "a@[IPv6:]",
                                  "a@[IPv6:::g]",
                                  "a@[tag:a b]",
                                  "a@[tag:a]b]",
                                  "a@[tag:a[b]",
                                  "a@[tag:a<b]",
                                  "a@[tag:a>b]",
                                  "a@[tag:a\\b]",
                                  "a@[tag:]",
                                  "a@[:x]",
                                  "a@[tag-:x]",
                                  "a@[ta_g:x]",
                                  "a@[1.2.3.4> NOTIFY=SUCCESS]",
                                  "a\x01@b"};
        for (const QString &a : valid)
            QTest::newRow(qPrintable(QStringLiteral("valid ") + a)) << a << true;
        for (const QString &a : invalid)
            QTest::newRow(qPrintable(QStringLiteral("invalid ") + a)) << a << false;
        QTest::newRow("invalid non-ASCII local part")
            << QStringLiteral("j\u00f6rg@example.org") << false;
        QTest::newRow("invalid NUL") << QString(QStringLiteral("a%1@b").arg(QChar(0))) << false;
    }

    void mailboxSyntax()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(qor::wiresyntax::isMailbox(address), valid);
    }
};

QTEST_GUILESS_MAIN(tst_WireSyntax)
#include "tst_wiresyntax.moc"
