// Reading envelope addresses and display names out of typed From and To values.
#include <QTest>

#include "mail/core/addresslist.h"
#include "mail/core/mailerror.h"

class tst_AddressList : public QObject
{
    Q_OBJECT

private slots:
    void envelope_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QStringList>("names");

        QTest::newRow("bare address") << QStringLiteral("bob@example.org")
                                      << QStringList{"bob@example.org"} << QStringList{""};
        QTest::newRow("display name") << QStringLiteral("Bob Smith <bob@example.org>")
                                      << QStringList{"bob@example.org"} << QStringList{"Bob Smith"};
        QTest::newRow("quoted name with comma and angle")
            << QStringLiteral("\"Smith, Bob <x@y>\" <bob@example.org>, ann@example.org")
            << QStringList{"bob@example.org", "ann@example.org"}
            << QStringList{"Smith, Bob <x@y>", ""};
        QTest::newRow("quoted pair in name")
            << QStringLiteral("\"Bob \\\"B\\\" S\" <b@x.org>") << QStringList{"b@x.org"}
            << QStringList{"Bob \"B\" S"};
        QTest::newRow("comments around addresses")
            << QStringLiteral("bob@x.org (Bob, at work), (note) ann@y.org")
            << QStringList{"bob@x.org", "ann@y.org"} << QStringList{"", ""};
        QTest::newRow("nested comment")
            << QStringLiteral("c@d.org (a (b, c) d)") << QStringList{"c@d.org"} << QStringList{""};
        QTest::newRow("semicolons separate")
            << QStringLiteral("a@x.org; b@y.org;c@z.org")
            << QStringList{"a@x.org", "b@y.org", "c@z.org"} << QStringList{"", "", ""};
        QTest::newRow("blanks between bare addresses")
            << QStringLiteral("a@x.org  b@y.org") << QStringList{"a@x.org", "b@y.org"}
            << QStringList{"", ""};
        QTest::newRow("group") << QStringLiteral("Team: a@x.org, B <b@y.org>;, c@z.org")
                               << QStringList{"a@x.org", "b@y.org", "c@z.org"}
                               << QStringList{"", "B", ""};
        QTest::newRow("empty items skipped")
            << QStringLiteral(" , a@x.org,, ") << QStringList{"a@x.org"} << QStringList{""};
        QTest::newRow("obsolete route") << QStringLiteral("<@relay.org,@b.org:a@x.org>")
                                        << QStringList{"a@x.org"} << QStringList{""};
        QTest::newRow("quoted local part") << QStringLiteral("\"john doe\"@x.org")
                                           << QStringList{"\"john doe\"@x.org"} << QStringList{""};
        QTest::newRow("blanks around dot and at")
            << QStringLiteral("john . doe @ x.org") << QStringList{"john.doe@x.org"}
            << QStringList{""};
        QTest::newRow("domain literal") << QStringLiteral("Ops <root@[192.0.2.1]>")
                                        << QStringList{"root@[192.0.2.1]"} << QStringList{"Ops"};
        QTest::newRow("comment inside the angle brackets")
            << QStringLiteral("Bob <bob (x) @ example.org>") << QStringList{"bob@example.org"}
            << QStringList{"Bob"};
        QTest::newRow("group with a named member and comments")
            << QStringLiteral("Team (all): Ann <a@x.org> (lead), b@y.org (b); c@z.org")
            << QStringList{"a@x.org", "b@y.org", "c@z.org"} << QStringList{"Ann", "", ""};
        QTest::newRow("blank-separated addresses with a comment between")
            << QStringLiteral("a@x.org (one) b@y.org") << QStringList{"a@x.org", "b@y.org"}
            << QStringList{"", ""};
        QTest::newRow("non-ascii name")
            << QString::fromUtf8("Jörg Müller <joerg@example.org>")
            << QStringList{"joerg@example.org"} << QStringList{QString::fromUtf8("Jörg Müller")};
    }

    void envelope()
    {
        QFETCH(QString, value);
        QFETCH(QStringList, addresses);
        QFETCH(QStringList, names);
        const qor::AddressList list = qor::AddressList::parse(value);
        QCOMPARE(list.envelope(QStringLiteral("To")), addresses);
        QStringList found;
        for (const qor::AddressList::Mailbox &m : list.mailboxes())
            found << m.displayName;
        QCOMPARE(found, names);
    }

    void spansOfGroupsAndBareAddresses()
    {
        const QString value = QStringLiteral("Team (all): a@x.org (one), \"Q, R\" <q@r.org>;");
        const qor::AddressList list = qor::AddressList::parse(value);
        QStringList phrases;
        for (const qor::AddressList::Span &s : list.phrases())
            phrases << value.mid(s.start, s.length) + QLatin1Char('=') + s.text;
        QCOMPARE(phrases, (QStringList{"Team (all)=Team (all)", "\"Q, R\"=Q, R"}));
        QStringList comments;
        for (const qor::AddressList::Span &s : list.comments())
            comments << value.mid(s.start, s.length);
        QCOMPARE(comments, QStringList{"one"});
    }

    void spans()
    {
        const QString value = QStringLiteral("Team: \"B, b\" (x) <b@y.org> (c (d)), e@f.org");
        const qor::AddressList list = qor::AddressList::parse(value);
        QCOMPARE(list.phrases().size(), 2);
        QCOMPARE(value.mid(list.phrases().at(0).start, list.phrases().at(0).length),
                 QStringLiteral("Team"));
        QCOMPARE(value.mid(list.phrases().at(1).start, list.phrases().at(1).length),
                 QStringLiteral("\"B, b\" (x)"));
        QCOMPARE(list.phrases().at(1).text, QStringLiteral("B, b (x)"));
        QCOMPARE(list.comments().size(), 1);
        QCOMPARE(value.mid(list.comments().at(0).start, list.comments().at(0).length),
                 QStringLiteral("c (d)"));
    }

    // Malformed values: reading never crashes, and whatever it finds is a sane address.
    void garbage_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("brackets only") << QStringLiteral("<<<>>>");
        QTest::newRow("unclosed angle") << QStringLiteral("Bob <bob@x.org");
        QTest::newRow("unclosed comment") << QStringLiteral("bob@x.org (never (closed)");
        QTest::newRow("lone quote") << QStringLiteral("\"");
        QTest::newRow("backslash at the end") << QStringLiteral("\"a\\");
        QTest::newRow("specials") << QStringLiteral("@:;,.<>[]()\\\"");
        QTest::newRow("at signs") << QStringLiteral("@ a@ @b @@ a@@b");
        QTest::newRow("unclosed domain literal") << QStringLiteral("a@[1.2.3.4");
        QTest::newRow("colons and semicolons") << QStringLiteral(":::;;;a@b;::");
        QTest::newRow("control characters") << QStringLiteral("a@b\x01\x7f, c@d") + QChar(0);
        QTest::newRow("deep comments") << QString(5000, QLatin1Char('(')) + QStringLiteral("a@b");
        QTest::newRow("long") << QStringLiteral("x@y.org, ").repeated(20000);
    }

    void garbage()
    {
        QFETCH(QString, value);
        const qor::AddressList list = qor::AddressList::parse(value);
        for (const qor::AddressList::Mailbox &m : list.mailboxes()) {
            const int at = m.address.lastIndexOf(QLatin1Char('@'));
            QVERIFY2(at > 0 && at < m.address.size() - 1, qPrintable(m.address));
            QVERIFY2(!m.address.contains(QLatin1Char(' ')) && !m.address.contains(QLatin1Char('<'))
                         && !m.address.contains(QLatin1Char('>')),
                     qPrintable(m.address));
        }
        for (const qor::AddressList::Span &span : list.phrases() + list.comments()) {
            QVERIFY(span.start >= 0 && span.length >= 0);
            QVERIFY(span.start + span.length <= value.size());
        }
    }

    void refused_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("empty") << QString() << QStringLiteral("no email address");
        QTest::newRow("only blanks and commas")
            << QStringLiteral(" , ; ") << QStringLiteral("no email address");
        QTest::newRow("empty group")
            << QStringLiteral("undisclosed-recipients:;") << QStringLiteral("no email address");
        QTest::newRow("name without address")
            << QStringLiteral("Bob Smith") << QStringLiteral("\"Bob Smith\"");
        QTest::newRow("one of two without address")
            << QStringLiteral("a@x.org, Bob") << QStringLiteral("\"Bob\"");
        QTest::newRow("nothing before the at")
            << QStringLiteral("a@x.org, @y.org") << QStringLiteral("\"@y.org\"");
        QTest::newRow("nothing after the at")
            << QStringLiteral("Bob <bob@>") << QStringLiteral("\"Bob <bob@>\"");
        QTest::newRow("blank-separated junk")
            << QStringLiteral("a@x.org a@") << QStringLiteral("\"a@\"");
        QTest::newRow("empty angle brackets")
            << QStringLiteral("Bob <>") << QStringLiteral("\"Bob <>\"");
        QTest::newRow("unterminated quote swallows the address")
            << QStringLiteral("\"Bob <bob@x.org>") << QStringLiteral("not an email address");
    }

    void refused()
    {
        QFETCH(QString, value);
        QFETCH(QString, mentions);
        try {
            qor::AddressList::parse(value).envelope(QStringLiteral("To"));
            QFAIL("an envelope came out of a value without a usable address");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(QLatin1String("To")), qPrintable(e.description()));
            QVERIFY2(e.description().contains(mentions), qPrintable(e.description()));
        }
    }
};

QTEST_GUILESS_MAIN(tst_AddressList)
#include "tst_addresslist.moc"
