// The composer's exact bytes: header order and folding, encoded words for subjects and
// display names, the two text part forms, the boundary and its suffix, and the refusals.
// The header fields on their own, folding and runs of blanks, are tst_headerfields'.
#include <QTest>

#include "mail/core/composer.h"
#include "mail/core/mailerror.h"

#include "composechecks.h"
#include "fieldsets.h"

namespace {

const QByteArray Boundary = "===============0000000000000000042==";

quint64 fortyTwo()
{
    return 42;
}

QByteArray top(const QByteArray &fields, const QByteArray &boundary = Boundary)
{
    return "Content-Type: multipart/mixed; boundary=\"" + boundary
           + "\"\r\n"
             "MIME-Version: 1.0\r\n"
           + fields + "\r\n--" + boundary + "\r\n";
}

QByteArray sevenBit(const QByteArray &content, const QByteArray &boundary = Boundary)
{
    return "Content-Type: text/plain; charset=\"us-ascii\"\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Transfer-Encoding: 7bit\r\n\r\n"
           + content + "\r\n--" + boundary + "--\r\n";
}

QByteArray base64(const QByteArray &lines)
{
    return "Content-Type: text/plain; charset=\"utf-8\"\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n"
           + lines + "\r\n--" + Boundary + "--\r\n";
}

// Base64 text cut into lines of 76 characters, each ended by CR LF.
QByteArray inLines(const QByteArray &encoded)
{
    QByteArray out;
    for (int i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

const QByteArray Plain = "From: ann@example.org\r\nTo: bob@example.org\r\n";

// Continuation lines, each one Q encoded word of n letters c.
QByteArray qLines(int count, int n, char c)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += " =?utf-8?Q?" + QByteArray(n, c) + "?=\r\n";
    return out;
}

void verifyLines(const QByteArray &message)
{
    const QString broken = composechecks::brokenLineRule(message);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));
}

void verifyReadBack(const QByteArray &message, const qor::OutgoingMail &mail)
{
    const QString difference = composechecks::readBackDifference(message, mail);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

} // namespace

class tst_Composer : public QObject
{
    Q_OBJECT

private slots:
    void compose_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QByteArray>("expected");

        const QString ann = QStringLiteral("ann@example.org");
        const QString bob = QStringLiteral("bob@example.org");
        QTest::newRow("ascii body")
            << QStringLiteral("Ann <ann@example.org>") << bob << QStringLiteral("Hello")
            << QStringLiteral("Hi Bob,\n\nsee you.\n")
            << top("From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Hello\r\n")
                   + sevenBit("Hi Bob,\r\n\r\nsee you.\r\n");
        QTest::newRow("line beginning From")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("From here\nFrom: no space after From\nfrom lower\n From indented")
            << top(Plain + "Subject: s\r\n")
                   + sevenBit(">From here\r\nFrom: no space after From\r\nfrom lower\r\n"
                              " From indented");
        QTest::newRow("line beginning dot") // dot-stuffing is the SMTP client's, not ours
            << ann << bob << QStringLiteral("s") << QStringLiteral(".\n.hidden\n..two")
            << top(Plain + "Subject: s\r\n") + sevenBit(".\r\n.hidden\r\n..two");
        QTest::newRow("empty body and subject")
            << ann << bob << QString() << QString() << top(Plain + "Subject: \r\n") + sevenBit("");
        QTest::newRow("non-ascii body")
            << ann << bob << QStringLiteral("s") << QString::fromUtf8("Grüße\nzweite Zeile")
            << top(Plain + "Subject: s\r\n") + base64("R3LDvMOfZQp6d2VpdGUgWmVpbGU=\r\n");
        QTest::newRow("non-ascii body over several lines")
            << ann << bob << QStringLiteral("s")
            << QString(40, QChar(0xE4)) + QLatin1Char('\n') + QString(50, QLatin1Char('x'))
            << top(Plain + "Subject: s\r\n")
                   + base64(
                       "w6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TDpMOkw6TD\r\n"
                       "pMOkw6TDpMOkw6TDpMOkw6TDpMOkw6QKeHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\r\n"
                       "eHh4eHh4eHh4eHh4eHh4eHg=\r\n");
        // RFC 5321 §4.5.3.1.6: 998 characters to a line; longer ones go as Base64, intact.
        QTest::newRow("ascii line past 998 characters goes as base64")
            << ann << bob << QStringLiteral("s")
            << QString(999, QLatin1Char('a')) + QStringLiteral("\nFrom ")
                   + QString(1200, QLatin1Char('b'))
            << top(Plain + "Subject: s\r\n")
                   + base64(inLines(
                       (QByteArray(999, 'a') + "\nFrom " + QByteArray(1200, 'b')).toBase64()));
        QTest::newRow("ascii line of 998 characters stays 7bit")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("x\n") + QString(998, QLatin1Char('a')) + QStringLiteral("\ny")
            << top(Plain + "Subject: s\r\n") + sevenBit("x\r\n" + QByteArray(998, 'a') + "\r\ny");
        QTest::newRow("From line of 997 characters stays 7bit at 998")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("From ") + QString(992, QLatin1Char('f'))
            << top(Plain + "Subject: s\r\n") + sevenBit(">From " + QByteArray(992, 'f'));
        QTest::newRow("From line of 998 characters goes as base64, unquoted")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("From ") + QString(993, QLatin1Char('f'))
            << top(Plain + "Subject: s\r\n")
                   + base64(inLines(("From " + QByteArray(993, 'f')).toBase64()));
        QTest::newRow("long line far into the text goes as base64")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("short\n").repeated(10000) + QString(1000, QLatin1Char('z'))
            << top(Plain + "Subject: s\r\n")
                   + base64(inLines(
                       (QByteArray("short\n").repeated(10000) + QByteArray(1000, 'z')).toBase64()));
        QTest::newRow("NUL in the text goes as base64")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("a") + QChar(0) + QStringLiteral("b")
            << top(Plain + "Subject: s\r\n") + base64(inLines(QByteArray("a\0b", 3).toBase64()));
        QTest::newRow("question marks stay 7bit")
            << ann << bob << QStringLiteral("s") << QStringLiteral("Why?\n?\n??")
            << top(Plain + "Subject: s\r\n") + sevenBit("Why?\r\n?\r\n??");
        QTest::newRow("lone surrogate goes as base64") // UTF-8 has no form for it: "?"
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b?")
            << top(Plain + "Subject: s\r\n") + base64(inLines(QByteArray("a?b?").toBase64()));
        QTest::newRow("CR in the text goes as base64")
            << ann << bob << QStringLiteral("s") << QStringLiteral("a\rb\r\nc")
            << top(Plain + "Subject: s\r\n") + base64(inLines(QByteArray("a\rb\r\nc").toBase64()));
        QTest::newRow("NUL far into a long text goes as base64")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("line\n").repeated(20000) + QChar(0) + QStringLiteral("end")
            << top(Plain + "Subject: s\r\n")
                   + base64(inLines(
                       (QByteArray("line\n").repeated(20000) + QByteArray("\0end", 4)).toBase64()));
        QTest::newRow("subject where B wins")
            << ann << bob << QString::fromUtf8("Grüße aus Köln") << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n") + sevenBit("x");
        QTest::newRow("subject where Q wins")
            << ann << bob << QString::fromUtf8("Ünderstanding the problem") << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?Q?=C3=9Cnderstanding_the_problem?=\r\n")
                   + sevenBit("x");
        QTest::newRow("subject where B and Q tie")
            << ann << bob << QString::fromUtf8("aaé") << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?Q?aa=C3=A9?=\r\n") + sevenBit("x");
        QTest::newRow("long ascii subject folds")
            << ann << bob
            << QStringLiteral("A subject line of ASCII words that goes on and on and on, well past "
                              "the seventy-eight column mark, and folds twice over at white space")
            << QStringLiteral("x")
            << top(Plain
                   + "Subject: A subject line of ASCII words that goes on and on and on, well past\r\n"
                     " the seventy-eight column mark, and folds twice over at white space\r\n")
                   + sevenBit("x");
        QTest::newRow("long non-ascii subject, Q words")
            << ann << bob
            << QString::fromUtf8("Über eine sehr lange Betreffzeile mit Umlauten, die über mehrere "
                                 "kodierte Wörter verteilt werden muss: äöü ÄÖÜ ß")
            << QStringLiteral("x")
            << top(Plain
                   + "Subject: =?utf-8?Q?=C3=9Cber_eine_sehr_lange_Betreffzeile_mit_Umlauten,_di?=\r\n"
                     " =?utf-8?Q?e_=C3=BCber_mehrere_kodierte_W=C3=B6rter_verteilt_werden_muss:_?=\r\n"
                     " =?utf-8?Q?=C3=A4=C3=B6=C3=BC_=C3=84=C3=96=C3=9C_=C3=9F?=\r\n")
                   + sevenBit("x");
        QTest::newRow("long non-ascii subject, B words")
            << ann << bob
            << QString::fromUtf8("日本語の件名はとても長くなることがあります。"
                                 "複数のエンコードされた単語に分割する必要があります。")
            << QStringLiteral("x")
            << top(Plain
                   + "Subject: =?utf-8?B?5pel5pys6Kqe44Gu5Lu25ZCN44Gv44Go44Gm44KC6ZW344GP44Gq?=\r\n"
                     " =?utf-8?B?44KL44GT44Go44GM44GC44KK44G+44GZ44CC6KSH5pWw44Gu44Ko44Oz44Kz?=\r\n"
                     " =?utf-8?B?44O844OJ44GV44KM44Gf5Y2Y6Kqe44Gr5YiG5Ymy44GZ44KL5b+F6KaB44GM?=\r\n"
                     " =?utf-8?B?44GC44KK44G+44GZ44CC?=\r\n")
                   + sevenBit("x");
        QTest::newRow("non-ascii display names in From and one To")
            << QString::fromUtf8("Jörg Müller <joerg@example.org>")
            << QString::fromUtf8("bob@example.org, \"Zoë Ünal\" <zoe@example.org>")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: =?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <joerg@example.org>\r\n"
                   "To: bob@example.org, =?utf-8?B?Wm/DqyDDnG5hbA==?= <zoe@example.org>\r\n"
                   "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("long To with display names folds between words")
            << ann
            << QString::fromUtf8(
                   "Jörg Müller <joerg@example.org>, \"Zoë Ünal\" <zoe@example.org>, "
                   "Sehr langer Name mit Ümlaut und noch mehr Wörtern <long@example.org>")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: ann@example.org\r\n"
                   "To: =?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <joerg@example.org>,\r\n"
                   " =?utf-8?B?Wm/DqyDDnG5hbA==?= <zoe@example.org>,\r\n"
                   " =?utf-8?Q?Sehr_langer_Name_mit_=C3=9Cmlaut_und_noch_mehr_W=C3=B6rtern?=\r\n"
                   " <long@example.org>\r\n"
                   "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("non-ascii names next to specials get blanks")
            << QString::fromUtf8("\"Jörg\"<joerg@example.org>")
            << QString::fromUtf8("bob@example.org,Zoë <zoe@example.org>,Ärger: a@example.org;")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: =?utf-8?B?SsO2cmc=?= <joerg@example.org>\r\n"
                   "To: bob@example.org, =?utf-8?Q?Zo=C3=AB?= <zoe@example.org>,\r\n"
                   " =?utf-8?B?w4RyZ2Vy?= : a@example.org;\r\n"
                   "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("non-ascii comment")
            << ann << QString::fromUtf8("bob@example.org (Bäcker)") << QStringLiteral("s")
            << QStringLiteral("x")
            << top("From: ann@example.org\r\nTo: bob@example.org (=?utf-8?Q?B=C3=A4cker?=)\r\n"
                   "Subject: s\r\n")
                   + sevenBit("x");
        // RFC 2047 §2: a line with an encoded word holds 76 characters at most, wherever the
        // word stands; a word that does not fit goes to a continuation line whole.
        QTest::newRow("comment word that does not fit moves to its own line")
            << ann
            << QString::fromUtf8("aaaaaaaaaaaaaaaaaaaa@example.org, "
                                 "bbbbbbbbbbbb@example.org (Jörg)")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: ann@example.org\r\n"
                   "To: aaaaaaaaaaaaaaaaaaaa@example.org, bbbbbbbbbbbb@example.org\r\n"
                   " (=?utf-8?B?SsO2cmc=?=)\r\n"
                   "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("comment word leaves room for what follows its parenthesis")
            << ann
            << QString(37, QLatin1Char('a'))
                   + QString::fromUtf8("@example.org (Jörg), c@example.org")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: ann@example.org\r\n"
                   "To: "
                   + QByteArray(37, 'a')
                   + "@example.org\r\n"
                     " (=?utf-8?B?SsO2cmc=?=), c@example.org\r\n"
                     "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("comment without a blank before it gets one to fold at")
            << ann
            << QStringLiteral("x@example.org, ") + QString(56, QLatin1Char('a'))
                   + QString::fromUtf8("@example.org(Jörg)")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: ann@example.org\r\n"
                   "To: x@example.org,\r\n"
                   " "
                   + QByteArray(56, 'a')
                   + "@example.org\r\n"
                     " (=?utf-8?B?SsO2cmc=?=)\r\n"
                     "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("comment followed by a long run gets a blank after it")
            << ann
            << QString(32, QLatin1Char('a')) + QString::fromUtf8("@example.org (Jörg),")
                   + QString(33, QLatin1Char('c')) + QStringLiteral("@example.org,e@example.org")
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: ann@example.org\r\n"
                   "To: "
                   + QByteArray(32, 'a')
                   + "@example.org (=?utf-8?B?SsO2cmc=?=)\r\n"
                     " ,"
                   + QByteArray(33, 'c')
                   + "@example.org,e@example.org\r\n"
                     "Subject: s\r\n")
                   + sevenBit("x");
        // RFC 5322 §2.1.1: 998 characters to a line. What cannot fold within that goes as
        // encoded words, which can break anywhere.
        QTest::newRow("subject of 990 letters without a blank goes as encoded words")
            << ann << bob << QString(990, QLatin1Char('y')) << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?Q?" + QByteArray(55, 'y') + "?=\r\n"
                   + qLines(14, 63, 'y') + qLines(1, 53, 'y'))
                   + sevenBit("x");
        QTest::newRow("subject with a word of 998 letters goes as encoded words")
            << ann << bob << QStringLiteral("hi ") + QString(998, QLatin1Char('y'))
            << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?Q?hi_" + QByteArray(52, 'y') + "?=\r\n"
                   + qLines(15, 63, 'y') + qLines(1, 1, 'y'))
                   + sevenBit("x");
        QTest::newRow("display name of 1000 letters goes as encoded words")
            << QString(1000, QLatin1Char('x')) + QStringLiteral(" <ann@example.org>") << bob
            << QStringLiteral("s") << QStringLiteral("x")
            << top("From: =?utf-8?Q?" + QByteArray(58, 'x') + "?=\r\n" + qLines(14, 63, 'x')
                   + qLines(1, 60, 'x').chopped(2)
                   + "\r\n <ann@example.org>\r\n"
                     "To: bob@example.org\r\nSubject: s\r\n")
                   + sevenBit("x");
        // A reader decodes typed text in the form of an encoded word; sent encoded, it arrives
        // as typed.
        QTest::newRow("subject in the form of an encoded word")
            << ann << bob << QStringLiteral("=?utf-8?Q?hi?=") << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?B?PT91dGYtOD9RP2hpPz0=?=\r\n") + sevenBit("x");
        QTest::newRow("subject with an encoded word among words")
            << ann << bob << QStringLiteral("Re: =?iso-8859-1?q?caf=e9?= menu")
            << QStringLiteral("x")
            << top(Plain + "Subject: =?utf-8?B?UmU6ID0/aXNvLTg4NTktMT9xP2NhZj1lOT89IG1lbnU=?=\r\n")
                   + sevenBit("x");
        QTest::newRow("subject with =? but no encoded word stays as typed")
            << ann << bob << QStringLiteral("a =? b ?= c =?x?= =?u?X?y?=") << QStringLiteral("x")
            << top(Plain + "Subject: a =? b ?= c =?x?= =?u?X?y?=\r\n") + sevenBit("x");
        QTest::newRow("display name in the form of an encoded word")
            << QStringLiteral("=?utf-8?Q?hi?= <ann@example.org>")
            << QStringLiteral("bob@example.org (=?utf-8?B?aGk=?=)") << QStringLiteral("s")
            << QStringLiteral("x")
            << top("From: =?utf-8?B?PT91dGYtOD9RP2hpPz0=?= <ann@example.org>\r\n"
                   "To: bob@example.org (=?utf-8?B?PT91dGYtOD9CP2FHaz0/PQ==?=)\r\n"
                   "Subject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("address in the form of an encoded word stays as typed")
            << ann << QStringLiteral("=?a?q?b?=@example.org") << QStringLiteral("s")
            << QStringLiteral("x")
            << top("From: ann@example.org\r\nTo: =?a?q?b?=@example.org\r\nSubject: s\r\n")
                   + sevenBit("x");
        QTest::newRow("ascii address list kept as typed")
            << QStringLiteral("\"Doe, John\"   <john@example.org> (work)")
            << QStringLiteral("a@example.org;b@example.org") << QStringLiteral("s")
            << QStringLiteral("x")
            << top("From: \"Doe, John\"   <john@example.org> (work)\r\n"
                   "To: a@example.org;b@example.org\r\nSubject: s\r\n")
                   + sevenBit("x");
        // RFC 2046 §5.1.1: a line that begins with "--" and the boundary is a delimiter to a
        // reader, whatever follows; each suffix that such a line begins with is passed over.
        const QByteArray b2 = Boundary + ".2";
        QTest::newRow("boundary suffix")
            << ann << bob << QStringLiteral("s")
            << QString::fromLatin1("--" + Boundary + "\n--" + Boundary + ".0--\n--" + Boundary
                                   + ".1 is not alone")
            << QByteArray("Content-Type: multipart/mixed;\r\n boundary=\"" + b2
                          + "\"\r\n"
                            "MIME-Version: 1.0\r\n"
                          + Plain + "Subject: s\r\n\r\n--" + b2 + "\r\n")
                   + sevenBit("--" + Boundary + "\r\n--" + Boundary + ".0--\r\n--" + Boundary
                                  + ".1 is not alone",
                              b2);
        const QByteArray b0 = Boundary + ".0";
        const QByteArray headB0 = "Content-Type: multipart/mixed;\r\n boundary=\"" + b0
                                  + "\"\r\nMIME-Version: 1.0\r\n" + Plain + "Subject: s\r\n\r\n--"
                                  + b0 + "\r\n";
        QTest::newRow("delimiter line with trailing blanks clashes")
            << ann << bob << QStringLiteral("s")
            << QString::fromLatin1("a\n--" + Boundary + "  \t\nb")
            << headB0 + sevenBit("a\r\n--" + Boundary + "  \t\r\nb", b0);
        QTest::newRow("line beginning with the delimiter clashes")
            << ann << bob << QStringLiteral("s") << QString::fromLatin1("--" + Boundary + "x")
            << headB0 + sevenBit("--" + Boundary + "x", b0);
        QTest::newRow("delimiter of another number or indented does not clash")
            << ann << bob << QStringLiteral("s")
            << QStringLiteral("--===============0000000000000000043==\n --")
                   + QString::fromLatin1(Boundary)
            << top(Plain + "Subject: s\r\n")
                   + sevenBit("--===============0000000000000000043==\r\n --" + Boundary);
    }

    void compose()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(QByteArray, expected);

        const QByteArray message = qor::composeMessage({from, to, subject, body}, fortyTwo);
        QCOMPARE(message, expected);
        verifyLines(message);
        if (QTest::currentTestFailed())
            return;
        verifyReadBack(message, {from, to, subject, body});
        if (QTest::currentTestFailed())
            return;

        // What holds for every message: pure ASCII, CR LF only, short header lines.
        QVERIFY(std::all_of(message.cbegin(), message.cend(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        QCOMPARE(message.count('\n'), message.count("\r\n"));
        QCOMPARE(message.count('\r'), message.count("\r\n"));
        const QByteArray header = message.left(message.indexOf("\r\n\r\n"));
        for (const QByteArray &line : header.split('\n')) {
            const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
            QVERIFY2(text.size() <= (text.contains("=?") ? 76 : 78), text.constData());
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("mentions");

        const QString ok = QStringLiteral("ann@example.org");
        QTest::newRow("LF in Subject adds a field")
            << ok << ok << QStringLiteral("Hi\nBcc: eve@example.org") << QStringLiteral("Subject");
        QTest::newRow("CR LF in To")
            << ok << QStringLiteral("bob@example.org\r\nBcc: eve@example.org")
            << QStringLiteral("s") << QStringLiteral("To");
        QTest::newRow("CR in From") << QStringLiteral("ann@example.org\r") << ok
                                    << QStringLiteral("s") << QStringLiteral("From");
        QTest::newRow("LF in non-ascii Subject")
            << ok << ok << QString::fromUtf8("Grüße\nBcc: x") << QStringLiteral("Subject");
        QTest::newRow("NUL in Subject")
            << ok << ok << QStringLiteral("a") + QChar(0) << QStringLiteral("Subject");
        QTest::newRow("non-ascii address")
            << ok << QString::fromUtf8("jörg@example.org") << QStringLiteral("s")
            << QString::fromUtf8("jörg@example.org");
        QTest::newRow("address too long for a header line")
            << ok
            << QStringLiteral("c@") + QString(1000, QLatin1Char('d')) + QStringLiteral(".example")
            << QStringLiteral("s") << QStringLiteral("The To field holds \"c@dddd");
        QTest::newRow("address too long for a header line, with a display name")
            << QString::fromUtf8("Jörg <") + QString(990, QLatin1Char('j'))
                   + QStringLiteral("@example.org>")
            << ok << QStringLiteral("s") << QStringLiteral("From field holds \"<jjjj");
        QTest::newRow("non-ascii outside names")
            << ok << QString::fromUtf8("<bob@example.org> Bäcker") << QStringLiteral("s")
            << QStringLiteral("To");
    }

    void refusals()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, mentions);
        try {
            qor::composeMessage({from, to, subject, QStringLiteral("x")}, fortyTwo);
            QFAIL("the composer accepted the value");
        } catch (const qor::MailError &e) {
            QVERIFY2(e.description().contains(mentions), qPrintable(e.description()));
        }
    }

    void boundaryNumber_data()
    {
        QTest::addColumn<QList<quint64>>("draws");
        QTest::addColumn<QByteArray>("digits");
        const quint64 range = 0x7FFFFFFFFFFFFFFFull; // 2^63 - 1
        QTest::newRow("zero") << QList<quint64>{0} << QByteArray("0000000000000000000");
        QTest::newRow("largest") << QList<quint64>{range - 1} << QByteArray("9223372036854775806");
        QTest::newRow("wraps at 2^63 - 1")
            << QList<quint64>{range + 5} << QByteArray("0000000000000000005");
        QTest::newRow("draws again above the last whole range")
            << QList<quint64>{2 * range, ~static_cast<quint64>(0), 7}
            << QByteArray("0000000000000000007");
    }

    void boundaryNumber()
    {
        QFETCH(QList<quint64>, draws);
        QFETCH(QByteArray, digits);
        int next = 0;
        const QByteArray message =
            qor::composeMessage({QStringLiteral("a@b.example"), QStringLiteral("c@d.example"),
                                 QStringLiteral("s"), QStringLiteral("x")},
                                [&] { return draws.at(next++); });
        QCOMPARE(next, draws.size());
        const QByteArray boundary = "===============" + digits + "==";
        QCOMPARE(boundary.size(), 36);
        QVERIFY2(
            message.startsWith("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n"),
            message.left(80).constData());
        QVERIFY(message.endsWith("\r\n--" + boundary + "--\r\n"));
    }

    // Composes a seeded table of generated field sets, checks the line rules and reads each
    // message back with our own reader.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        FieldSets sets(20240611, Boundary);
        for (int i = 0; i < 300; ++i) {
            QStringList notes;
            const qor::OutgoingMail mail = sets.next(notes);
            notes.removeDuplicates();
            const QString name = QStringLiteral("%1: %2")
                                     .arg(i, 3, 10, QLatin1Char('0'))
                                     .arg(notes.mid(0, 5).join(QLatin1String(", ")));
            QTest::newRow(qPrintable(name)) << mail.from << mail.to << mail.subject << mail.body;
        }
        // Shapes fuzzing found: runs of typed blanks too long for a line beside the encoded
        // words of a field that needs them, names that say nothing, and text of the form of an
        // encoded word typed into an address (no encoded word: it goes as typed, on a line of
        // its own length). Subject and text stay plain.
        auto fuzzed = [](const char *name, const QString &from, const QString &to) {
            QTest::newRow(name) << from << to << QStringLiteral("s") << QStringLiteral("x");
        };
        const QString blanks(100, QLatin1Char(' '));
        const QString joerg = QStringLiteral("J\u00f6rg <j@b.example>");
        const QString cd = QStringLiteral("c@d.example");
        // A name too long for a line has every name and comment of the field encoded.
        const QString longName = QStringLiteral(", ") + QString(1000, QLatin1Char('x'))
                                 + QStringLiteral(" <k@b.example>");
        fuzzed("fuzzed: blanks before a comment",
               QStringLiteral("a@b.example") + blanks + QStringLiteral("(J\u00f6rg)"), cd);
        fuzzed("fuzzed: blanks before a display name", blanks + joerg, cd);
        fuzzed("fuzzed: blanks between addresses",
               QStringLiteral("a@b.example,") + blanks + QLatin1Char('\t') + blanks + joerg, cd);
        fuzzed("fuzzed: blanks ending the field", joerg + blanks, cd);
        fuzzed("fuzzed: blanks in a quoted name beside an encoded one",
               QStringLiteral("a@b.example"),
               QStringLiteral("\"Ann") + blanks + QStringLiteral("Lee\" <a@b.example>, ") + joerg);
        fuzzed("fuzzed: blanks in a comment beside an encoded name", joerg,
               QStringLiteral("c@d.example (see") + blanks + QStringLiteral("you), ") + joerg);
        fuzzed("fuzzed: blanks inside a malformed address beside an encoded name",
               QStringLiteral("Ann <a@b") + blanks + QStringLiteral(".example>, ") + joerg, cd);
        fuzzed("fuzzed: blanks after a group name",
               QStringLiteral("Team:") + blanks + joerg + QLatin1Char(';'), cd);
        fuzzed("fuzzed: blanks after an encoded group name that fills its line",
               QString(21, QChar(0xE4)) + QStringLiteral(":  ") + joerg + QLatin1Char(';'), cd);
        fuzzed("fuzzed: empty quoted name after a group name that fills its line",
               QString(19, QChar(0xE4)) + QStringLiteral("  :     \"\"\"\"")
                   + QString(22, QLatin1Char(' ')) + QStringLiteral("<j@b.example>;") + longName,
               cd);
        fuzzed("fuzzed: empty comment in the text after a comment",
               QStringLiteral("a@b.example (J\u00f6rg)") + QString(30, QLatin1Char(')'))
                   + QStringLiteral("()") + QString(20, QLatin1Char('y')) + longName,
               cd);
        fuzzed("fuzzed: address of the form of an encoded word", QStringLiteral("a@b.example"),
               QStringLiteral("=?utf-8?Q?") + QString(90, QLatin1Char('V'))
                   + QStringLiteral("?=@example.org"));
    }

    void roundTrip()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        const qor::OutgoingMail mail{from, to, subject, body};
        const QByteArray message = qor::composeMessage(mail, fortyTwo);
        verifyLines(message);
        if (QTest::currentTestFailed())
            return;
        verifyReadBack(message, mail);
    }

    void freshBoundaryEachTime()
    {
        const qor::OutgoingMail mail{QStringLiteral("a@b.example"), QStringLiteral("c@d.example"),
                                     QStringLiteral("s"), QStringLiteral("x")};
        const QByteArray first = qor::composeMessage(mail, qor::systemRandom());
        const QByteArray second = qor::composeMessage(mail, qor::systemRandom());
        QCOMPARE(first.size(), second.size());
        QVERIFY(first != second);
    }
};

QTEST_GUILESS_MAIN(tst_Composer)
#include "tst_composer.moc"
