// What a message box shows of a text that may carry a peer's: the first 20 lines and at most
// 2000 characters, then how much was left out.
#include <QTest>

#include "mail/core/excerpt.h"

namespace {

QString lines(int count, const QString &lineBreak = QStringLiteral("\n"))
{
    QStringList out;
    for (int i = 1; i <= count; ++i)
        out << QStringLiteral("line %1").arg(i);
    return out.join(lineBreak);
}

QString leftOut(int characters)
{
    return QStringLiteral("\n\u2026 (%1 more characters)").arg(characters);
}

} // namespace

class tst_Excerpt : public QObject
{
    Q_OBJECT

private slots:
    void excerpt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");

        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("one short line") << QStringLiteral("550 no") << QStringLiteral("550 no");
        const QString x2000(2000, QLatin1Char('x'));
        QTest::newRow("2000 characters, whole") << x2000 << x2000;
        QTest::newRow("2001 characters") << x2000 + QLatin1Char('y') << x2000 + leftOut(1);
        QTest::newRow("100000 characters") << QString(100000, QLatin1Char('z'))
                                           << QString(2000, QLatin1Char('z')) + leftOut(98000);
        QTest::newRow("20 lines, whole") << lines(20) << lines(20);
        // "line 21" is seven characters, and the break before it one more.
        QTest::newRow("21 lines: the break before the 21st is cut")
            << lines(21) << lines(20) + leftOut(8);
        QTest::newRow("a break after the 20th line starts a 21st")
            << lines(20) + QLatin1Char('\n') << lines(20) + leftOut(1);
        const QString lineEnds[] = {QStringLiteral("\r"),     QStringLiteral("\v"),
                                    QStringLiteral("\f"),     QStringLiteral("\u0085"),
                                    QStringLiteral("\u2028"), QStringLiteral("\u2029")};
        for (const QString &lineEnd : lineEnds) {
            QTest::newRow(qPrintable(QStringLiteral("U+%1 ends a line")
                                         .arg(lineEnd.at(0).unicode(), 4, 16, QLatin1Char('0'))))
                << lines(21, lineEnd) << lines(20, lineEnd) + leftOut(8);
        }
        QTest::newRow("a tab ends no line")
            << lines(30, QStringLiteral("\t")) << lines(30, QStringLiteral("\t"));
        // 25 lines of 100 characters: the 20th line ends before the 2000th character.
        QStringList long25;
        for (int i = 0; i < 25; ++i)
            long25 << QString(99, QLatin1Char('a' + i));
        QTest::newRow("20 lines before 2000 characters")
            << long25.join(QLatin1Char('\n'))
            << long25.mid(0, 20).join(QLatin1Char('\n')) + leftOut(5 * 100);
        // A character outside the BMP across the cut is kept out whole, not split in two.
        const QString grin = QStringLiteral("\U0001F600");
        QTest::newRow("a surrogate pair across the cut")
            << QString(1999, QLatin1Char('x')) + grin + QLatin1Char('y')
            << QString(1999, QLatin1Char('x')) + leftOut(3);
        QTest::newRow("a surrogate pair just before the cut")
            << QString(1998, QLatin1Char('x')) + grin + QLatin1Char('y')
            << QString(1998, QLatin1Char('x')) + grin + leftOut(1);
    }

    void excerpt()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(qor::excerpt(text), shown);
    }
};

QTEST_GUILESS_MAIN(tst_Excerpt)
#include "tst_excerpt.moc"
