// The MIME codecs on their own: transfer decodings, charsets, RFC 2047 words both ways.
#include <QTest>

#include "mail/core/mimecodecs.h"

using qor::mime::WordContext;

class tst_MimeCodecs : public QObject
{
    Q_OBJECT

private slots:
    void decodeTransfer_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");

        QTest::newRow("qp: hex, soft break, stray =")
            << QByteArray("quoted-printable") << QByteArray("a=3D=\r\nb=zz=4")
            << QByteArray("a=b=zz=4");
        QTest::newRow("qp: blanks before a soft break at the very end")
            << QByteArray("Quoted-Printable") << QByteArray("end= \t") << QByteArray("end");
        QTest::newRow("base64: a group cut short by a line end mid-run")
            << QByteArray("base64") << QByteArray("YW\r\nJj\r\nZA") << QByteArray("abcd");
        QTest::newRow("base64: nothing of the alphabet")
            << QByteArray("base64") << QByteArray("*** !!") << QByteArray();
        QTest::newRow("uuencode: no begin line, every line is data")
            << QByteArray("uuencode") << QByteArray("#86)C\n") << QByteArray("abc");
        QTest::newRow("uuencode: begin found after a preface, stops at end")
            << QByteArray("uue") << QByteArray("hello\nbegin 600 x\n#86)C\nend\n#86)C\n")
            << QByteArray("abc");
        QTest::newRow("uuencode: a length beyond the line's groups invents no bytes")
            << QByteArray("x-uuencode") << QByteArray("M86)C\n") << QByteArray("abc");
        QTest::newRow("8bit passes")
            << QByteArray("8bit") << QByteArray("\xff=3D") << QByteArray("\xff=3D");
        QTest::newRow("no encoding passes")
            << QByteArray() << QByteArray("=41") << QByteArray("=41");
    }

    void decodeTransfer()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(qor::mime::decodeTransfer(in, encoding), out);
    }

    // Content as the reader hands it over, a view into the whole message: decoding reads
    // nothing past the view's end, where the bytes would change the result. AddressSanitizer
    // cannot see an over-read of one byte here, since it lands on the message's next byte or
    // on the NUL that ends every QByteArray.
    void decodeTransferOfAView_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<int>("viewSize");
        QTest::addColumn<QByteArray>("out");

        QTest::newRow("qp: = and one hex digit end the view")
            << QByteArray("quoted-printable") << QByteArray("a=41") << 3 << QByteArray("a=4");
        QTest::newRow("qp: = ends the view")
            << QByteArray("quoted-printable") << QByteArray("a=41") << 2 << QByteArray("a");
        QTest::newRow("qp: = and CR end the view")
            << QByteArray("quoted-printable") << QByteArray("a=\r\nb") << 3 << QByteArray("a=\r");
        QTest::newRow("qp: = and a blank end the view")
            << QByteArray("quoted-printable") << QByteArray("a= \nb") << 3 << QByteArray("a");
        QTest::newRow("base64: a group cut by the view's end")
            << QByteArray("base64") << QByteArray("YWJj") << 3 << QByteArray("ab");
    }

    void decodeTransferOfAView()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, in);
        QFETCH(int, viewSize);
        QFETCH(QByteArray, out);
        QCOMPARE(
            qor::mime::decodeTransfer(QByteArray::fromRawData(in.constData(), viewSize), encoding),
            out);
    }

    void transferEncoding_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("encoding");

        using qor::mime::TransferEncoding;
        const auto code = [](TransferEncoding e) { return static_cast<int>(e); };
        QTest::newRow("quoted-printable, any case")
            << QByteArray("Quoted-Printable") << code(TransferEncoding::QuotedPrintable);
        QTest::newRow("base64 with blanks around")
            << QByteArray(" \tbase64 ") << code(TransferEncoding::Base64);
        for (const char *name : {"x-uuencode", "uuencode", "uue", "X-UUE"})
            QTest::addRow("%s", name) << QByteArray(name) << code(TransferEncoding::Uuencode);
        for (const char *name : {"7bit", "8bit", "binary", "x-gzip", ""})
            QTest::addRow("identity: '%s'", name)
                << QByteArray(name) << code(TransferEncoding::Identity);
        QTest::newRow("identity: a NUL inside the name") << QByteArray("base\0"
                                                                       "64",
                                                                       7)
                                                         << code(TransferEncoding::Identity);
    }

    void transferEncoding()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, encoding);
        QCOMPARE(static_cast<int>(qor::mime::transferEncoding(value)), encoding);
    }

    void decodeCharset_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("charset");
        QTest::addColumn<QString>("text");

        QTest::newRow("utf-8") << QByteArray("J\xc3\xb6rg") << QByteArray("utf-8")
                               << QStringLiteral("J\u00f6rg");
        QTest::newRow("latin-1, name padded")
            << QByteArray("J\xf6rg") << QByteArray(" ISO-8859-1 ") << QStringLiteral("J\u00f6rg");
        QTest::newRow("windows-1252 quotes")
            << QByteArray("\x93q\x94") << QByteArray("cp1252") << QStringLiteral("\u201cq\u201d");
        QTest::newRow("us-ascii holding UTF-8 reads as UTF-8")
            << QByteArray("J\xc3\xb6rg") << QByteArray("us-ascii") << QStringLiteral("J\u00f6rg");
        QTest::newRow("unknown charset: UTF-8, invalid as U+FFFD")
            << QByteArray("a\xffz") << QByteArray("x-no-such") << QStringLiteral("a\ufffdz");
        QTest::newRow("no charset")
            << QByteArray("plain") << QByteArray() << QStringLiteral("plain");
        QTest::newRow("NUL in the middle keeps what follows")
            << QByteArray("hello\0world", 11) << QByteArray("us-ascii")
            << QString::fromUtf8("hello\0world", 11);
        QTest::newRow("NUL first")
            << QByteArray("\0x", 2) << QByteArray() << QString::fromUtf8("\0x", 2);
    }

    void decodeCharset()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, charset);
        QFETCH(QString, text);
        QCOMPARE(qor::mime::decodeCharset(bytes, charset), text);
    }

    void decodeHeaderText_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("text");

        QTest::newRow("plain ASCII") << QByteArray("hello world") << QStringLiteral("hello world");
        QTest::newRow("folded") << QByteArray("hello\r\n world") << QStringLiteral("hello world");
        QTest::newRow("B word") << QByteArray("=?utf-8?B?SsO2cmc=?=")
                                << QStringLiteral("J\u00f6rg");
        QTest::newRow("Q word, underscore is a space")
            << QByteArray("=?ISO-8859-1?q?J=F6rg_M?=") << QStringLiteral("J\u00f6rg M");
        QTest::newRow("blanks between adjacent words dropped")
            << QByteArray("=?utf-8?Q?a?= \r\n =?utf-8?Q?b?=") << QStringLiteral("ab");
        QTest::newRow("blanks before text kept")
            << QByteArray("=?utf-8?Q?a?= b") << QStringLiteral("a b");
        QTest::newRow("a word split inside a character joins its bytes")
            << QByteArray("=?utf-8?Q?J=C3?= =?utf-8?Q?=B6rg?=") << QStringLiteral("J\u00f6rg");
        QTest::newRow("language suffix of RFC 2231")
            << QByteArray("=?utf-8*de?Q?J=C3=B6rg?=") << QStringLiteral("J\u00f6rg");
        QTest::newRow("unknown encoding stays")
            << QByteArray("=?utf-8?X?abc?=") << QStringLiteral("=?utf-8?X?abc?=");
        QTest::newRow("unclosed word stays")
            << QByteArray("=?utf-8?Q?abc") << QStringLiteral("=?utf-8?Q?abc");
        QTest::newRow("NUL keeps what follows")
            << QByteArray("a\0b", 3) << QString::fromUtf8("a\0b", 3);
        QTest::newRow("raw 8-bit as UTF-8")
            << QByteArray("J\xc3\xb6rg \xff") << QStringLiteral("J\u00f6rg \ufffd");
    }

    void decodeHeaderText()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, text);
        QCOMPARE(qor::mime::decodeHeaderText(raw), text);
    }

    void encodedText_data()
    {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<char>("encoding");
        QTest::addColumn<bool>("phrase");
        QTest::addColumn<QByteArray>("encoded");

        QTest::newRow("B") << QByteArray("J\xc3\xb6rg") << 'B' << false << QByteArray("SsO2cmc=");
        QTest::newRow("Q text: space as _, = ? _ encoded, other punctuation kept")
            << QByteArray("a b=c?d_e.f,") << 'Q' << false << QByteArray("a_b=3Dc=3Fd=5Fe.f,");
        QTest::newRow("Q phrase: only letters, digits and !*+-/ kept")
            << QByteArray("a.b,c!*+-/") << 'Q' << true << QByteArray("a=2Eb=2Cc!*+-/");
        QTest::newRow("Q: bytes above ASCII in upper-case hex")
            << QByteArray("\xc3\xb6") << 'Q' << false << QByteArray("=C3=B6");
    }

    void encodedText()
    {
        QFETCH(QByteArray, utf8);
        QFETCH(char, encoding);
        QFETCH(bool, phrase);
        QFETCH(QByteArray, encoded);
        const WordContext context = phrase ? WordContext::Phrase : WordContext::Text;
        QCOMPARE(qor::mime::encodedText(utf8, encoding, context), encoded);
        QCOMPARE(qor::mime::encodedTextLength(utf8, encoding, context), encoded.size());
    }

    // What the encoder writes, the decoder reads back.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("accents") << QStringLiteral("Z\u00fcrich caf\u00e9");
        QTest::newRow("emoji") << QStringLiteral("hi \U0001F600");
        QTest::newRow("specials") << QStringLiteral("a=?b?=_c \"q\" (x)");
    }

    void roundTrip()
    {
        QFETCH(QString, text);
        const QByteArray utf8 = text.toUtf8();
        for (const char encoding : {'B', 'Q'}) {
            for (const WordContext context : {WordContext::Text, WordContext::Phrase}) {
                const QByteArray word = QByteArrayLiteral("=?utf-8?") + encoding + '?'
                                        + qor::mime::encodedText(utf8, encoding, context) + "?=";
                QCOMPARE(qor::mime::decodeHeaderText(word), text);
            }
        }
    }
};

QTEST_GUILESS_MAIN(tst_MimeCodecs)
#include "tst_mimecodecs.moc"
