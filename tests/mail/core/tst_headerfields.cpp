// The header fields' exact bytes: folding at white space, and where a run of typed blanks
// beside encoded words is written as one.
#include <QTest>

#include "mail/core/headerfields.h"

class tst_HeaderFields : public QObject
{
    Q_OBJECT

private slots:
    void folding_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("field");
        const QString a30(30, QLatin1Char('a'));
        const QByteArray a30b = a30.toLatin1();
        QTest::newRow("exactly 78 columns stays")
            << a30 + QLatin1Char(' ') + QString(38, QLatin1Char('b'))
            << "Subject: " + a30b + ' ' + QByteArray(38, 'b') + "\r\n";
        QTest::newRow("79 columns folds")
            << a30 + QLatin1Char(' ') + QString(39, QLatin1Char('b'))
            << "Subject: " + a30b + "\r\n " + QByteArray(39, 'b') + "\r\n";
        QTest::newRow("a run of blanks and tabs moves whole")
            << QString(60, QLatin1Char('x')) + QStringLiteral("  \t  ")
                   + QString(20, QLatin1Char('y'))
            << "Subject: " + QByteArray(60, 'x') + "\r\n  \t  " + QByteArray(20, 'y') + "\r\n";
        QTest::newRow("a short continuation line folds again")
            << QString(68, QLatin1Char('a')) + QStringLiteral(" bb ")
                   + QString(76, QLatin1Char('c'))
            << "Subject: " + QByteArray(68, 'a') + "\r\n bb\r\n " + QByteArray(76, 'c') + "\r\n";
        QTest::newRow("a word longer than a line stays whole")
            << QString(100, QLatin1Char('z')) << "Subject: " + QByteArray(100, 'z') + "\r\n";
        QTest::newRow("a long word after a short one")
            << QStringLiteral("hi ") + QString(100, QLatin1Char('z'))
            << "Subject: hi\r\n " + QByteArray(100, 'z') + "\r\n";
        QTest::newRow("a trailing blank moves with the last word")
            << QString(60, QLatin1Char('a')) + QLatin1Char(' ') + QString(8, QLatin1Char('b'))
                   + QLatin1Char(' ')
            << "Subject: " + QByteArray(60, 'a') + "\r\n " + QByteArray(8, 'b') + " \r\n";
        QTest::newRow("trailing blanks and tabs move with the last word")
            << QString(50, QLatin1Char('a')) + QStringLiteral(" b ") + QString(14, QLatin1Char('c'))
                   + QStringLiteral(" \t ")
            << "Subject: " + QByteArray(50, 'a') + " b\r\n " + QByteArray(14, 'c') + " \t \r\n";
        QTest::newRow("trailing blank that fits stays")
            << QString(60, QLatin1Char('a')) + QLatin1Char(' ') + QString(7, QLatin1Char('b'))
                   + QLatin1Char(' ')
            << "Subject: " + QByteArray(60, 'a') + ' ' + QByteArray(7, 'b') + " \r\n";
        QTest::newRow("a word of 989 letters fits a line of 998")
            << QString(989, QLatin1Char('y')) << "Subject: " + QByteArray(989, 'y') + "\r\n";
        QTest::newRow("a word of 997 letters after a short one fits a line of 998")
            << QStringLiteral("hi ") + QString(997, QLatin1Char('y'))
            << "Subject: hi\r\n " + QByteArray(997, 'y') + "\r\n";
        QTest::newRow("trailing blanks are not folded onto a line of their own")
            << QString(68, QLatin1Char('x')) + QStringLiteral("   ")
            << "Subject: " + QByteArray(68, 'x') + "   \r\n";
    }

    void folding()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, field);
        const QByteArray written =
            qor::headerField("Subject", value, qor::FieldSyntax::Unstructured);
        QCOMPARE(written, field);
        // Unfolding (RFC 5322 §2.2.3: drop each CR LF before white space) gives the value back.
        QByteArray unfolded = written.chopped(2);
        unfolded.replace("\r\n", "");
        QCOMPARE(unfolded, "Subject: " + value.toLatin1());
    }

    // Outside names and comments, a run of blanks too long for a line is written as one; runs
    // of a few blanks stay as typed.
    void blankRunWritten_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("a long run before a comment")
            << QStringLiteral("a@b.example") + QString(100, QLatin1Char(' '))
                   + QStringLiteral("(J\u00f6rg)")
            << QByteArray("From: a@b.example (=?utf-8?B?SsO2cmc=?=)\r\n");
        QTest::newRow("a short run stays")
            << QStringLiteral("a@b.example   (J\u00f6rg)")
            << QByteArray("From: a@b.example   (=?utf-8?B?SsO2cmc=?=)\r\n");
        QTest::newRow("a long run of blanks and tabs ending the field")
            << QStringLiteral("J\u00f6rg <j@b.example>") + QString(50, QLatin1Char('\t'))
            << QByteArray("From: =?utf-8?B?SsO2cmc=?= <j@b.example> \r\n");
    }

    void blankRunWritten()
    {
        QFETCH(QString, from);
        QFETCH(QByteArray, field);
        QCOMPARE(qor::headerField("From", from, qor::FieldSyntax::AddressList), field);
    }
};

QTEST_GUILESS_MAIN(tst_HeaderFields)
#include "tst_headerfields.moc"
