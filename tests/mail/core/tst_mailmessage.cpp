// The message reader: the parsed tree, field look-up, content types and containers, the walk
// for the text, transfer and charset decoding, on small fixtures; then malformed input.
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <vector>

#include "mail/core/mailmessage.h"
#include "mail/core/mimetreebuilder.h"
#include "memorycap.h"

using qor::MailMessage;

namespace {

QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(QOR_TEST_DATA_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// The tree's shape: the content type of each node, a container's children in brackets.
QByteArray describe(const MailMessage &node)
{
    QByteArray out = node.contentType();
    if (node.isContainer()) {
        QByteArrayList children;
        for (const MailMessage &child : node.children())
            children << describe(child);
        out += '[' + children.join(',') + ']';
    }
    return out;
}

// Text and bytes of a literal that holds NULs, whole.
template<int N>
QString text(const char (&literal)[N])
{
    return QString::fromUtf8(literal, N - 1);
}

template<int N>
QByteArray bytes(const char (&literal)[N])
{
    return QByteArray(literal, N - 1);
}

QByteArray toCrlf(QByteArray lf)
{
    return lf.replace("\r\n", "\n").replace("\n", "\r\n");
}

// Every node is either a container without content or a leaf without children; returns the
// depth of the tree and checks each content type looks like "type/subtype".
int checkSane(const MailMessage &root)
{
    int deepest = 0;
    std::vector<std::pair<const MailMessage *, int>> stack{{&root, 1}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        const QByteArray type = node->contentType();
        if (type.count('/') < 1 || type != type.toLower())
            return -1;
        if (node->isContainer() ? !node->content().isEmpty() : !node->children().empty())
            return -1;
        for (const MailMessage &child : node->children())
            stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// A binary attachment of 200 KiB, NULs and all, and its base64 lines.
QByteArray attachmentBytes()
{
    QRandomGenerator random(99);
    QByteArray data(200 * 1024, '\0');
    for (int i = 0; i < data.size(); i += 3)
        data[i] = static_cast<char>(random.bounded(256));
    return data;
}

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray flat = data.toBase64();
    QByteArray out;
    for (int i = 0; i < flat.size(); i += 76)
        out += flat.mid(i, 76) + "\r\n";
    return out;
}

// The base64 content as it stands in a part, without the line break before a delimiter.
QByteArray attachmentBase64()
{
    QByteArray lines = base64Lines(attachmentBytes());
    lines.chop(2);
    return lines;
}

// The first node of that type, depth first.
const MailMessage *findType(const MailMessage &root, const QByteArray &type)
{
    if (root.contentType() == type)
        return &root;
    for (const MailMessage &child : root.children()) {
        if (const MailMessage *found = findType(child, type))
            return found;
    }
    return nullptr;
}

} // namespace

class tst_MailMessage : public QObject
{
    Q_OBJECT

private slots:
    void fields_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("display");

        QTest::newRow("leading white space removed")
            << QByteArray("fields.eml") << QByteArray("From") << true
            << QByteArray("Alice Example <alice@example.org>")
            << QStringLiteral("Alice Example <alice@example.org>");
        QTest::newRow("continuation kept raw, unfolded for display")
            << QByteArray("fields.eml") << QByteArray("Subject") << true
            << QByteArray("First line\n continued here")
            << QStringLiteral("First line continued here");
        QTest::newRow("CRLF continuation kept raw")
            << QByteArray("fields-crlf.eml") << QByteArray("Subject") << true
            << QByteArray("First line\r\n continued here")
            << QStringLiteral("First line continued here");
        QTest::newRow("name without regard to case")
            << QByteArray("fields.eml") << QByteArray("sUBJECT") << true
            << QByteArray("First line\n continued here")
            << QStringLiteral("First line continued here");
        QTest::newRow("empty value is empty, not absent")
            << QByteArray("fields.eml") << QByteArray("X-Empty") << true << QByteArray()
            << QString();
        QTest::newRow("empty value, CRLF") << QByteArray("fields-crlf.eml") << QByteArray("x-empty")
                                           << true << QByteArray() << QString();
        QTest::newRow("tab after the colon")
            << QByteArray("fields.eml") << QByteArray("X-Tabbed") << true
            << QByteArray("after a tab") << QStringLiteral("after a tab");
        QTest::newRow("absent") << QByteArray("fields.eml") << QByteArray("Cc") << false
                                << QByteArray() << QString();
        QTest::newRow("encoded words: raw as received, decoded for display")
            << QByteArray("encoded-words.eml") << QByteArray("Subject") << true
            << QByteArray("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?UTF-8?B?IGF1cyBXaWVu?= today")
            << QStringLiteral("Grüße aus Wien today");
        QTest::newRow("Latin-1 encoded word with underscores")
            << QByteArray("encoded-words.eml") << QByteArray("From") << true
            << QByteArray("=?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.org>")
            << QStringLiteral("Jörg Müller <joerg@example.org>");
        QTest::newRow("encoded words across a fold join")
            << QByteArray("encoded-words.eml") << QByteArray("X-Split") << true
            << QByteArray("=?UTF-8?B?w6k=?=\n =?UTF-8?Q?t=C3=A9?=") << QStringLiteral("été");
        QTest::newRow("unknown charset in an encoded word reads as UTF-8")
            << QByteArray("encoded-words.eml") << QByteArray("X-Unknown-Charset") << true
            << QByteArray("=?x-nonesuch?Q?caf=C3=A9?=") << QStringLiteral("café");
        QTest::newRow("malformed encoded words stay as received")
            << QByteArray("malformed-words.eml") << QByteArray("Subject") << true
            << QByteArray("=?utf-8?x?abc?= and =?utf-8?q?unterminated")
            << QStringLiteral("=?utf-8?x?abc?= and =?utf-8?q?unterminated");
        QTest::newRow("white space inside an encoded word makes it malformed")
            << QByteArray("malformed-words.eml") << QByteArray("X-Spaces") << true
            << QByteArray("=?utf-8?q?has space?=") << QStringLiteral("=?utf-8?q?has space?=");
        QTest::newRow("raw UTF-8 bytes read as UTF-8")
            << QByteArray("eightbit-header.eml") << QByteArray("From") << true
            << QByteArray("Zo\xc3\xab <zoe@example.org>")
            << QStringLiteral("Zoë <zoe@example.org>");
        QTest::newRow("invalid 8-bit byte shown as U+FFFD")
            << QByteArray("eightbit-header.eml") << QByteArray("Subject") << true
            << QByteArray("Caf\xc3\xa9 \xff menu") << QStringLiteral("Café \uFFFD menu");
        QTest::newRow("NUL in a value keeps what follows")
            << QByteArray("nul-subject.eml") << QByteArray("Subject") << true
            << bytes("hello\0world") << text("hello\0world");
        QTest::newRow("NUL before a continuation line keeps it")
            << QByteArray("nul-subject.eml") << QByteArray("X-Folded") << true
            << bytes("first\0\n second") << text("first\0 second");
        QTest::newRow("field after a NUL is still a field")
            << QByteArray("nul-subject.eml") << QByteArray("To") << true
            << QByteArray("b@example.org") << QStringLiteral("b@example.org");
        QTest::newRow("unclosed header: fields before the text line")
            << QByteArray("unclosed-header.eml") << QByteArray("Subject") << true << QByteArray("s")
            << QStringLiteral("s");
        QTest::newRow("unclosed multipart header: the top-level type")
            << QByteArray("unclosed-multipart.eml") << QByteArray("Content-Type") << true
            << QByteArray("multipart/alternative; boundary=\"alt-1\"")
            << QStringLiteral("multipart/alternative; boundary=\"alt-1\"");
        QTest::newRow("first line no field: no fields at all")
            << QByteArray("first-line-text.eml") << QByteArray("From") << false << QByteArray()
            << QString();
    }

    void fields()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, name);
        QFETCH(bool, present);
        QFETCH(QByteArray, raw);
        QFETCH(QString, display);

        const MailMessage message = MailMessage::parse(fixture(file.constData()));
        QCOMPARE(message.hasField(name), present);
        QCOMPARE(message.rawField(name), raw);
        QCOMPARE(message.field(name), display);
    }

    void fieldOrder()
    {
        const MailMessage message = MailMessage::parse(fixture("fields.eml"));
        QByteArrayList names;
        for (const MailMessage::Field &f : message.fields())
            names << f.first;
        QCOMPARE(names.join(','), QByteArray("From,Subject,subject,X-Empty,X-Tabbed,To"));
        QCOMPARE(message.fields().at(2).second, QByteArray("Second subject"));

        // GMime keeps the Content-* fields of a message apart; they stand in their place.
        const MailMessage mime = MailMessage::parse(fixture("quoted-printable.eml"));
        names.clear();
        for (const MailMessage::Field &f : mime.fields())
            names << f.first;
        QCOMPARE(names.join(','),
                 QByteArray("From,Subject,Content-Type,Content-Transfer-Encoding"));

        const MailMessage interleaved = MailMessage::parse(
            "Content-Type: text/plain\nFrom: a\nContent-Transfer-Encoding: 7bit\n"
            "Subject: s\nMIME-Version: 1.0\n\nx\n");
        names.clear();
        for (const MailMessage::Field &f : interleaved.fields())
            names << f.first + '=' + f.second;
        QCOMPARE(names.join(','), QByteArray("Content-Type=text/plain,From=a,"
                                             "Content-Transfer-Encoding=7bit,Subject=s,"
                                             "MIME-Version=1.0"));
    }

    void fieldNames_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("names");

        QTest::newRow("unclosed header: the text line is no field")
            << QByteArray("unclosed-header.eml") << QByteArray("From,Subject");
        QTest::newRow("unclosed multipart header: no part field at the top")
            << QByteArray("unclosed-multipart.eml")
            << QByteArray("From,Subject,MIME-Version,Content-Type");
        QTest::newRow("header cut at the end")
            << QByteArray("unclosed-header-cut.eml") << QByteArray("From,Subject");
        QTest::newRow("NULs in values")
            << QByteArray("nul-subject.eml") << QByteArray("From,Subject,X-Folded,To");
        QTest::newRow("mbox From line passed over")
            << QByteArray("mbox-from-line.eml") << QByteArray("From,Subject");
        QTest::newRow("mbox From line among the fields passed over")
            << QByteArray("mbox-from-line-among-fields.eml")
            << QByteArray("X-Forwarded,From,Subject");
        QTest::newRow("mbox From line first, CR LF") << QByteArray("mbox-from-line-first-crlf.eml")
                                                     << QByteArray("X-Forwarded,From,Subject");
        QTest::newRow("mbox From line in a part header: the top header as it stands")
            << QByteArray("mbox-from-line-in-part.eml") << QByteArray("From,Subject,Content-Type");
        QTest::newRow("first line no field") << QByteArray("first-line-text.eml") << QByteArray();
    }

    void fieldNames()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, names);
        const MailMessage message = MailMessage::parse(fixture(file.constData()));
        QByteArrayList got;
        for (const MailMessage::Field &f : message.fields())
            got << f.first;
        QCOMPARE(got.join(','), names);
    }

    void summary_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("expected");

        QTest::newRow("from and subject")
            << QByteArray("simple.eml")
            << QStringLiteral("Alice Example <alice@example.org> | Lunch on Friday");
        QTest::newRow("first subject wins")
            << QByteArray("fields.eml")
            << QStringLiteral("Alice Example <alice@example.org> | First line continued here");
        QTest::newRow("missing subject")
            << QByteArray("no-subject.eml")
            << QStringLiteral("Alice Example <alice@example.org> | (No Subject)");
        QTest::newRow("empty subject") << QByteArray("empty-subject.eml")
                                       << QStringLiteral("Alice Example <alice@example.org> | ");
        QTest::newRow("missing from")
            << QByteArray("no-from.eml") << QStringLiteral("(Unknown) | Who sent this?");
        QTest::newRow("encoded words decoded")
            << QByteArray("encoded-words.eml")
            << QStringLiteral("Jörg Müller <joerg@example.org> | Grüße aus Wien today");
        QTest::newRow("8-bit header bytes")
            << QByteArray("eightbit-header.eml")
            << QStringLiteral("Zoë <zoe@example.org> | Café \uFFFD menu");
        QTest::newRow("empty input")
            << QByteArray("empty.eml") << QStringLiteral("(Unknown) | (No Subject)");
        QTest::newRow("headerless input")
            << QByteArray("headerless.eml") << QStringLiteral("(Unknown) | (No Subject)");
        QTest::newRow("CRLF input")
            << QByteArray("multipart-crlf.eml")
            << QStringLiteral("Alice Example <alice@example.org> | Windows style");
        QTest::newRow("NUL in the subject")
            << QByteArray("nul-subject.eml") << text("a@example.org | hello\0world");
        QTest::newRow("unclosed header")
            << QByteArray("unclosed-header.eml") << QStringLiteral("a@example.org | s");
        QTest::newRow("header cut at the end")
            << QByteArray("unclosed-header-cut.eml") << QStringLiteral("a@example.org | s");
        QTest::newRow("first line no field: no header")
            << QByteArray("first-line-text.eml") << QStringLiteral("(Unknown) | (No Subject)");
        QTest::newRow("mbox From line passed over")
            << QByteArray("mbox-from-line.eml")
            << QStringLiteral("Alice Example <alice@example.org> | From an mbox file");
        QTest::newRow("mbox From line among the fields passed over")
            << QByteArray("mbox-from-line-among-fields.eml")
            << QStringLiteral("Ann <ann@example.org> | hello");
        QTest::newRow("mbox From line first, CR LF")
            << QByteArray("mbox-from-line-first-crlf.eml")
            << QStringLiteral("Ann <ann@example.org> | hello");
    }

    void summary()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, expected);
        QCOMPARE(MailMessage::parse(fixture(file.constData())).summary(), expected);
    }

    void structure_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("tree");

        QTest::newRow("single part") << QByteArray("simple.eml") << QByteArray("text/plain");
        QTest::newRow("type lower-cased") << QByteArray("html-leaf.eml") << QByteArray("text/html");
        QTest::newRow("alternative") << QByteArray("alternative-html-first.eml")
                                     << QByteArray("multipart/alternative[text/html,text/plain]");
        QTest::newRow("part without content type is text/plain")
            << QByteArray("mixed-no-content-type.eml")
            << QByteArray("multipart/mixed[text/plain,application/pdf]");
        QTest::newRow("nested message/rfc822")
            << QByteArray("nested-rfc822.eml")
            << QByteArray("multipart/mixed[text/html,message/rfc822[multipart/alternative["
                          "text/plain,text/html]]]");
        QTest::newRow("base64-encoded message/rfc822 re-parsed")
            << QByteArray("encoded-rfc822.eml") << QByteArray("message/rfc822[text/plain]");
        QTest::newRow("message/partial re-parsed")
            << QByteArray("message-partial.eml") << QByteArray("message/partial[text/plain]");
        QTest::newRow("delivery-status is a container")
            << QByteArray("delivery-status.eml")
            << QByteArray("multipart/report[text/plain,message/delivery-status[text/plain],"
                          "message/rfc822[text/plain]]");
        QTest::newRow("boundary never occurs: a leaf")
            << QByteArray("boundary-missing.eml") << QByteArray("multipart/mixed");
        QTest::newRow("boundary occurs, no parts")
            << QByteArray("empty-multipart.eml") << QByteArray("multipart/mixed[]");
        QTest::newRow("digest parts default to message/rfc822")
            << QByteArray("digest.eml")
            << QByteArray("multipart/digest[message/rfc822[text/plain],text/plain]");
        QTest::newRow("invalid content type is text/plain")
            << QByteArray("invalid-content-type.eml") << QByteArray("text/plain");
        QTest::newRow("CRLF multipart")
            << QByteArray("multipart-crlf.eml") << QByteArray("multipart/mixed[text/plain]");
        QTest::newRow("empty input") << QByteArray("empty.eml") << QByteArray("text/plain");
        QTest::newRow("headerless input")
            << QByteArray("headerless.eml") << QByteArray("text/plain");
        QTest::newRow("unclosed header: one text leaf")
            << QByteArray("unclosed-header.eml") << QByteArray("text/plain");
        QTest::newRow("unclosed multipart header")
            << QByteArray("unclosed-multipart.eml")
            << QByteArray("multipart/alternative[text/html,text/plain]");
        QTest::newRow("unclosed part header")
            << QByteArray("unclosed-part-header.eml")
            << QByteArray("multipart/mixed[text/plain,application/octet-stream]");
        QTest::newRow("unclosed headers one inside the other")
            << QByteArray("unclosed-nested.eml")
            << QByteArray("multipart/mixed[multipart/alternative[text/plain]]");
        QTest::newRow("unclosed header of an enclosed message")
            << QByteArray("unclosed-enclosed.eml") << QByteArray("message/rfc822[text/plain]");
        QTest::newRow("boundary never occurs, NUL in the body")
            << QByteArray("nul-boundary-missing.eml") << QByteArray("multipart/mixed");
        QTest::newRow("boundary of a part never occurs")
            << QByteArray("nul-boundary-missing-part.eml")
            << QByteArray("multipart/mixed[multipart/alternative,text/plain]");
        QTest::newRow("first of two content types counts")
            << QByteArray("conflicting-content-type.eml") << QByteArray("text/plain");
        QTest::newRow("part header starting with a continuation line: its fields")
            << QByteArray("part-starts-folded.eml") << QByteArray("multipart/mixed[text/html]");
    }

    void structure()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, tree);
        QCOMPARE(describe(MailMessage::parse(fixture(file.constData()))), tree);
    }

    void enclosedMessage()
    {
        // The enclosed message is a node with fields of its own, under the outer part's.
        const MailMessage outer = MailMessage::parse(fixture("nested-rfc822.eml"));
        QCOMPARE(outer.children().size(), static_cast<size_t>(2));
        const MailMessage &part = outer.children().at(1);
        QCOMPARE(part.rawField("Content-Type"), QByteArray("message/rfc822"));
        QVERIFY(!part.hasField("Subject"));
        QCOMPARE(part.children().size(), static_cast<size_t>(1));
        const MailMessage &inner = part.children().at(0);
        QCOMPARE(inner.summary(), QStringLiteral("secretary@example.org | Minutes"));

        const MailMessage digest = MailMessage::parse(fixture("digest.eml"));
        QCOMPARE(describe(digest),
                 QByteArray("multipart/digest[message/rfc822[text/plain],text/plain]"));
        QCOMPARE(digest.children().at(0).children().at(0).summary(),
                 QStringLiteral("first@example.org | First post"));
    }

    void reparsedChainBounded()
    {
        // Every re-parsed level reads all that lies below it again: a long chain of them would
        // cost its depth times its size, so only so many are structured.
        QByteArray raw;
        for (int i = 0; i < 100; ++i)
            raw += "Content-Type: message/partial; id=x; number=1\n\n";
        raw += "Subject: leaf\n\nDeep text.\n";
        const MailMessage message = MailMessage::parse(raw);
        int containers = 0;
        const MailMessage *node = &message;
        while (node->isContainer()) {
            QCOMPARE(node->children().size(), static_cast<size_t>(1));
            ++containers;
            node = &node->children().front();
        }
        QCOMPARE(containers, qor::MimeTreeBuilder::maxReparseDepth);
        QCOMPARE(node->contentType(), QByteArray("message/partial"));
        QVERIFY(node->content().endsWith("Subject: leaf\n\nDeep text.\n"));
        QCOMPARE(message.plainText(), QString());
    }

    void plainText_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("text");

        QTest::newRow("single part")
            << QByteArray("simple.eml") << QStringLiteral("Shall we meet at noon?\n");
        QTest::newRow("HTML first, plain second: the plain part")
            << QByteArray("alternative-html-first.eml") << QStringLiteral("Hello plain");
        QTest::newRow("HTML only alternative: empty")
            << QByteArray("alternative-html-only.eml") << QString();
        QTest::newRow("HTML leaf: its markup as text")
            << QByteArray("html-leaf.eml") << QStringLiteral("<p>Markup <i>stays</i></p>\n");
        QTest::newRow("part without content type")
            << QByteArray("mixed-no-content-type.eml")
            << QStringLiteral("Please find the report attached.");
        QTest::newRow("ISO-8859-1 accented letters")
            << QByteArray("latin1.eml") << QStringLiteral("Grüße aus Köln, café à la crème\n");
        QTest::newRow("windows-1252 quotes and euro")
            << QByteArray("windows-1252.eml") << QStringLiteral("“Only 5 €” today”\n");
        QTest::newRow("unknown charset reads as UTF-8")
            << QByteArray("unknown-charset.eml") << QStringLiteral("café and \uFFFD\n");
        QTest::newRow("US-ASCII reads as UTF-8")
            << QByteArray("ascii-mislabelled.eml") << QStringLiteral("Déjà vu\n");
        QTest::newRow("no charset reads as UTF-8")
            << QByteArray("no-charset.eml") << QStringLiteral("naïve \uFFFD end\n");
        QTest::newRow("quoted-printable soft breaks")
            << QByteArray("quoted-printable.eml")
            << QStringLiteral("This line is long and soft-broken here, costs 5 = five, café. \n"
                              "Second linejoined too.\n");
        QTest::newRow("base64") << QByteArray("base64.eml")
                                << QStringLiteral("Encoded text, café.\nSecond line.\n");
        QTest::newRow("base64 junk and missing padding, encoding name trimmed")
            << QByteArray("base64-lenient.eml") << QStringLiteral("Hello world");
        QTest::newRow("x-uuencode") << QByteArray("uuencode.eml")
                                    << QStringLiteral("Uuencoded text.\nSecond line of it.\n");
        QTest::newRow("uue") << QByteArray("uue.eml")
                             << QStringLiteral("Uuencoded text.\nSecond line of it.\n");
        QTest::newRow("uuencode without begin line")
            << QByteArray("uuencode-no-begin.eml")
            << QStringLiteral("Uuencoded text.\nSecond line of it.\n");
        QTest::newRow("text inside an enclosed message")
            << QByteArray("nested-rfc822.eml") << QStringLiteral("Minutes of the meeting.");
        QTest::newRow("base64-encoded enclosed message")
            << QByteArray("encoded-rfc822.eml") << QStringLiteral("Inner text.\n");
        QTest::newRow("message/partial content")
            << QByteArray("message-partial.eml") << QStringLiteral("Whole text.\n");
        QTest::newRow("boundary never occurs: the body")
            << QByteArray("boundary-missing.eml")
            << QStringLiteral("The body has no boundary line at all.\n--some-other-boundary\n"
                              "Still body.\n");
        QTest::newRow("container without parts: empty")
            << QByteArray("empty-multipart.eml") << QString();
        QTest::newRow("digest: first enclosed message")
            << QByteArray("digest.eml") << QStringLiteral("First post text.");
        QTest::newRow("invalid content type shows the text")
            << QByteArray("invalid-content-type.eml") << QStringLiteral("Shown as text.\n");
        QTest::newRow("delivery report: human-readable part")
            << QByteArray("delivery-status.eml")
            << QStringLiteral("Your message could not be delivered to nobody@example.net.");
        QTest::newRow("delivery report: status blocks passed over")
            << QByteArray("delivery-status-first.eml")
            << QStringLiteral("The recipient's mailbox does not exist.");
        QTest::newRow("CRLF: line breaks as LF, soft breaks joined")
            << QByteArray("multipart-crlf.eml")
            << QStringLiteral("First line, soft joined.\nSecond line.");
        QTest::newRow("empty input") << QByteArray("empty.eml") << QString();
        QTest::newRow("headerless input: all of it")
            << QByteArray("headerless.eml")
            << QStringLiteral("Just some text\nwithout any header.\n");
        QTest::newRow("NUL in the middle, unknown charset")
            << QByteArray("nul-middle.eml") << text("hello\0world, and the rest");
        QTest::newRow("NUL first, US-ASCII")
            << QByteArray("nul-first.eml") << text("\0starts with a NUL\n");
        QTest::newRow("image leaf: its bytes past the first NUL")
            << QByteArray("nul-image.eml") << text("\x89PNG\n\x1a\n\0\0\0\rIHDR\0\0\0\x01");
        QTest::newRow("boundary never occurs: the body past a NUL")
            << QByteArray("nul-boundary-missing.eml") << text("before\0after\n");
        QTest::newRow("unclosed header: the text after it")
            << QByteArray("unclosed-header.eml") << QStringLiteral("hello world\nsecond line\n");
        QTest::newRow("unclosed header cut at the end: the last line")
            << QByteArray("unclosed-header-cut.eml") << QStringLiteral("hello world");
        QTest::newRow("unclosed multipart header: the plain part")
            << QByteArray("unclosed-multipart.eml") << QStringLiteral("Hello plain");
        QTest::newRow("unclosed part header: the part's text")
            << QByteArray("unclosed-part-header.eml")
            << QStringLiteral("The text starts right under the field.\nSecond line.");
        QTest::newRow("unclosed headers one inside the other: the inner text")
            << QByteArray("unclosed-nested.eml")
            << QStringLiteral("Inner text under an unclosed header.");
        QTest::newRow("unclosed header of an enclosed message: its text")
            << QByteArray("unclosed-enclosed.eml")
            << QStringLiteral("Inner body right under the header.\n");
        QTest::newRow("first line no field: all of it")
            << QByteArray("first-line-text.eml")
            << QStringLiteral("Dear friend,\nFrom: a@example.org\n\nthe rest of the letter.\n");
        QTest::newRow("starts with a continuation line: all of it")
            << QByteArray("starts-folded.eml")
            << QStringLiteral(" folded: start\nSubject: s\n\nbody\n");
        QTest::newRow("starts with a blank line: all after it")
            << QByteArray("starts-blank.eml")
            << QStringLiteral("Subject: not a field here\n\nbody\n");
        QTest::newRow("mbox From line passed over")
            << QByteArray("mbox-from-line.eml") << QStringLiteral("Body.\n");
        QTest::newRow("mbox From line among the fields passed over")
            << QByteArray("mbox-from-line-among-fields.eml") << QStringLiteral("body text\n");
        QTest::newRow("mbox From line first, CR LF")
            << QByteArray("mbox-from-line-first-crlf.eml") << QStringLiteral("body text\n");
        // Only a message's own header passes such a line over: in a part it ends the header.
        QTest::newRow("mbox From line in a part header: it and all after it are the text")
            << QByteArray("mbox-from-line-in-part.eml")
            << QStringLiteral("From a@b.example  Wed Oct  9 10:55:17 2002\n"
                              "X-Note: in the part\n\npart text");
        QTest::newRow("mbox From line in an enclosed message's header: it ends that header")
            << QByteArray("mbox-from-line-enclosed.eml")
            << QStringLiteral("From a@b.example  Wed Oct  9 10:55:17 2002\n"
                              "From: Ann <ann@example.org>\nSubject: inner\n\ninner text\n");
        QTest::newRow("first of two content types counts: the body as it stands")
            << QByteArray("conflicting-content-type.eml") << QStringLiteral("--b\n\nx\n--b--\n");
    }

    void partText_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("child");
        QTest::addColumn<QString>("text");

        QTest::newRow("boundary of a part never occurs: its body, NUL and all, to the delimiter")
            << QByteArray("nul-boundary-missing-part.eml") << 0
            << text("Body of a part\0 whose boundary never occurs.");
        QTest::newRow("its sibling")
            << QByteArray("nul-boundary-missing-part.eml") << 1 << QStringLiteral("Second part.");
        QTest::newRow("unclosed part header, a type after it: all of that is body")
            << QByteArray("unclosed-second-type.eml") << 0
            << QStringLiteral("stray line\nContent-Type: multipart/mixed; boundary=\"j\"\n\n"
                              "--j\nA: 1\nbody line\n--j--");
        QTest::newRow("unclosed part header: the part after it")
            << QByteArray("unclosed-part-header.eml") << 1 << text("\0\1\2");
    }

    void partText()
    {
        // The text of one direct part, whatever its type.
        QFETCH(QByteArray, file);
        QFETCH(int, child);
        QFETCH(QString, text);
        const MailMessage message = MailMessage::parse(fixture(file.constData()));
        QVERIFY(static_cast<size_t>(child) < message.children().size());
        QCOMPARE(message.children().at(static_cast<size_t>(child)).decodedText(), text);
    }

    void plainText()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, text);
        QCOMPARE(MailMessage::parse(fixture(file.constData())).plainText(), text);
    }

    void transferDecoding_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("decoded");

        QTest::newRow("qp hex, both cases")
            << QByteArray("quoted-printable") << QByteArray("a=3Db=3db=C3=A9")
            << QByteArray("a=b=b\xc3\xa9");
        QTest::newRow("qp soft break LF")
            << QByteArray("quoted-printable") << QByteArray("ab=\ncd") << QByteArray("abcd");
        QTest::newRow("qp soft break CRLF, blanks before it")
            << QByteArray("quoted-printable") << QByteArray("ab= \t\r\ncd") << QByteArray("abcd");
        QTest::newRow("qp soft break at the end")
            << QByteArray("quoted-printable") << QByteArray("ab=") << QByteArray("ab");
        QTest::newRow("qp stray equals kept")
            << QByteArray("quoted-printable") << QByteArray("a=zz b=4") << QByteArray("a=zz b=4");
        QTest::newRow("qp hard break kept")
            << QByteArray("quoted-printable") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
        QTest::newRow("base64 lines")
            << QByteArray("base64") << QByteArray("YWJj\r\nZGVm\r\n") << QByteArray("abcdef");
        QTest::newRow("base64 one missing pad")
            << QByteArray("base64") << QByteArray("YWI") << QByteArray("ab");
        QTest::newRow("base64 two missing pads")
            << QByteArray("base64") << QByteArray("YQ") << QByteArray("a");
        QTest::newRow("base64 junk skipped")
            << QByteArray("base64") << QByteArray("Y W\x01J!j-ZA==") << QByteArray("abcd");
        QTest::newRow("base64 after padding")
            << QByteArray("base64") << QByteArray("YQ==YWI=") << QByteArray("aab");
        QTest::newRow("base64 binary")
            << QByteArray("base64") << QByteArray("AP8Agw==") << QByteArray("\x00\xff\x00\x83", 4);
        QTest::newRow("uuencode short final line")
            << QByteArray("x-uuencode") << QByteArray("begin 644 f\n#86)C\n`\nend\n")
            << QByteArray("abc");
        QTest::newRow("uuencode CRLF, x-uue")
            << QByteArray("x-uue") << QByteArray("begin 644 f\r\n$86)C9```\r\n`\r\nend\r\n")
            << QByteArray("abcd");
        QTest::newRow("7bit unchanged")
            << QByteArray("7bit") << QByteArray("a=3Db\r\n") << QByteArray("a=3Db\r\n");
        QTest::newRow("unknown unchanged")
            << QByteArray("x-gzip") << QByteArray("YWJj") << QByteArray("YWJj");
        QTest::newRow("name in upper case with blanks")
            << QByteArray("  BASE64\t") << QByteArray("YWJj") << QByteArray("abc");
    }

    void transferDecoding()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, decoded);
        const QByteArray raw = "Content-Type: application/octet-stream\r\n"
                               "Content-Transfer-Encoding: "
                               + encoding + "\r\n\r\n" + body;
        const MailMessage message = MailMessage::parse(raw);
        QCOMPARE(message.content(), body);
        QCOMPARE(message.decodedContent(), decoded);
    }

    void lineEndings_data()
    {
        QTest::addColumn<QByteArray>("file");
        for (const char *name : {"simple.eml",
                                 "fields.eml",
                                 "alternative-html-first.eml",
                                 "nested-rfc822.eml",
                                 "digest.eml",
                                 "quoted-printable.eml",
                                 "uuencode.eml",
                                 "boundary-missing.eml",
                                 "delivery-status.eml",
                                 "latin1.eml",
                                 "encoded-words.eml",
                                 "nul-subject.eml",
                                 "nul-middle.eml",
                                 "unclosed-header.eml",
                                 "unclosed-header-cut.eml",
                                 "unclosed-multipart.eml",
                                 "unclosed-part-header.eml",
                                 "unclosed-nested.eml",
                                 "unclosed-enclosed.eml",
                                 "first-line-text.eml",
                                 "nul-boundary-missing-part.eml",
                                 "conflicting-content-type.eml"})
            QTest::newRow(name) << QByteArray(name);
    }

    void lineEndings()
    {
        // The same message with CRLF line ends reads as with bare LF.
        QFETCH(QByteArray, file);
        const QByteArray lf = fixture(file.constData());
        QVERIFY(!lf.contains('\r'));
        const MailMessage fromLf = MailMessage::parse(lf);
        const MailMessage fromCrlf = MailMessage::parse(toCrlf(lf));
        QCOMPARE(describe(fromCrlf), describe(fromLf));
        QCOMPARE(fromCrlf.summary(), fromLf.summary());
        QCOMPARE(fromCrlf.plainText(), fromLf.plainText());
        QCOMPARE(fromCrlf.fields().size(), fromLf.fields().size());
        for (int i = 0; i < fromLf.fields().size(); ++i)
            QCOMPARE(fromCrlf.fields().at(i).second, toCrlf(fromLf.fields().at(i).second));
    }

    void unclosedPartHeadersAllClosed()
    {
        // Part headers left open side by side are all closed by the one parse after the first.
        QByteArray raw = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
        const int parts = 3000;
        for (int i = 0; i < parts; ++i)
            raw += "--p\r\nContent-Type: text/plain\r\npart " + QByteArray::number(i) + "\r\n";
        raw += "--p--\r\n";
        const MailMessage message = MailMessage::parse(raw);
        QCOMPARE(message.children().size(), static_cast<size_t>(parts));
        for (int i = 0; i < parts; ++i) {
            const MailMessage &part = message.children().at(static_cast<size_t>(i));
            QCOMPARE(part.rawField("Content-Type"), QByteArray("text/plain"));
            QCOMPARE(part.content(), "part " + QByteArray::number(i));
        }
    }

    void headerRepairsBounded_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<int>("containers");
        QTest::addColumn<QString>("text");

        const int bound = qor::MimeTreeBuilder::maxHeaderRepairRounds;
        QTest::newRow("within the bound: all closed")
            << bound - 1 << bound << QStringLiteral("leaf text\n");
        QTest::newRow("past the bound: the rest as GMime reads it")
            << bound + 4 << bound + 1 << QString();
    }

    void headerRepairsBounded()
    {
        // Each open part header inside another shows only once that one is closed, a parse
        // each; a message gets so many of those parses, however deep its open blocks nest.
        QFETCH(int, levels);
        QFETCH(int, containers);
        QFETCH(QString, text);
        QByteArray raw = "Content-Type: multipart/mixed; boundary=u0\n\n--u0\n";
        for (int i = 1; i <= levels; ++i) {
            raw += "Content-Type: multipart/mixed; boundary=u" + QByteArray::number(i) + "\n--u"
                   + QByteArray::number(i) + "\n";
        }
        raw += "Content-Type: text/plain\nleaf text\n";
        const MailMessage message = MailMessage::parse(raw);
        int found = 0;
        for (const MailMessage *node = &message; node->isContainer();
             node = &node->children().front()) {
            ++found;
            QCOMPARE(node->children().size(), static_cast<size_t>(1));
        }
        QCOMPARE(found, containers);
        QCOMPARE(message.plainText(), text);
    }

    void contentRanges_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("tree");
        QTest::addColumn<QByteArray>("content");

        const QByteArray encoded = attachmentBase64();
        const QByteArray attachmentPart = "Content-Type: application/octet-stream\r\n"
                                          "Content-Transfer-Encoding: base64\r\n\r\n"
                                          + encoded + "\r\n";
        const QByteArray mixed = "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                                 "--m\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
                                 "--m\r\n"
                                 + attachmentPart + "--m--\r\n";
        QTest::newRow("attachment in a multipart")
            << "From: a@example.org\r\n" + mixed
            << QByteArray("multipart/mixed[text/plain,application/octet-stream]") << encoded;
        QTest::newRow("attachment in an enclosed message")
            << "From: a@example.org\r\nContent-Type: message/rfc822\r\n\r\n"
               "From: b@example.org\r\n"
                   + mixed
            << QByteArray("message/rfc822[multipart/mixed[text/plain,"
                          "application/octet-stream]]")
            << encoded;
        QTest::newRow("attachment in a base64-encoded enclosed message")
            << "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                   + base64Lines("From: b@example.org\r\n" + mixed)
            << QByteArray("message/rfc822[multipart/mixed[text/plain,"
                          "application/octet-stream]]")
            << encoded;
        QTest::newRow("attachment in a message/partial, re-parsed in place")
            << "Content-Type: message/partial; id=x; number=1\r\n\r\n" + attachmentPart
            << QByteArray("message/partial[application/octet-stream]")
            << encoded + "\r\n"; // to the end of the input

        QTest::newRow("attachment behind an unclosed header")
            << "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=m\r\n"
               "--m\r\n"
                   + attachmentPart + "--m--\r\n"
            << QByteArray("multipart/mixed[application/octet-stream]") << encoded;
    }

    void contentRanges()
    {
        // Contents are ranges of the bytes parsed (or of an enclosed message once decoded):
        // they read back exactly, however deep, after the input is gone.
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, tree);
        QFETCH(QByteArray, content);
        MailMessage message;
        {
            QByteArray input = raw;
            message = MailMessage::parse(input);
            input.fill('#'); // the caller's copy changes; the tree's bytes do not
        }
        QCOMPARE(describe(message), tree);
        const MailMessage *attachment = findType(message, "application/octet-stream");
        QVERIFY(attachment);
        QCOMPARE(attachment->content(), content);
        QCOMPARE(attachment->contentSize(), content.size());
        QCOMPARE(attachment->decodedContent(), attachmentBytes());
        const MailMessage copy = message;
        message = MailMessage();
        QCOMPARE(findType(copy, "application/octet-stream")->decodedContent(), attachmentBytes());
    }

    void borrowedInput()
    {
        // A byte array that only borrows its bytes: the tree keeps its own.
        QByteArray buffer =
            "Subject: s\r\nContent-Transfer-Encoding: base64\r\n\r\n" + attachmentBase64();
        const MailMessage message =
            MailMessage::parse(QByteArray::fromRawData(buffer.constData(), buffer.size()));
        buffer.fill('#');
        QCOMPARE(message.content(), attachmentBase64());
        QCOMPARE(message.decodedContent(), attachmentBytes());
    }

    void copies()
    {
        // The window keeps parsed messages in a container: copies and moves keep the tree.
        MailMessage original = MailMessage::parse(fixture("nested-rfc822.eml"));
        const QByteArray tree = describe(original);
        const MailMessage copy = original;
        MailMessage moved = std::move(original);
        QCOMPARE(describe(copy), tree);
        QCOMPARE(describe(moved), tree);
        QCOMPARE(copy.plainText(), QStringLiteral("Minutes of the meeting."));
        moved = copy;
        QCOMPARE(moved.summary(), copy.summary());
    }

    void garbage_data()
    {
        QTest::addColumn<QByteArray>("raw");

        const QByteArray nested = fixture("nested-rfc822.eml");
        for (int cut : {1, 20, 120, 200, 260, 330, 420, nested.size() - 3})
            QTest::addRow("truncated at %d", cut) << nested.left(cut);
        QTest::newRow("truncated inside base64") << fixture("mixed-no-content-type.eml").left(330);

        QRandomGenerator random(4711);
        QByteArray binary(64 * 1024, '\0');
        for (char &c : binary)
            c = static_cast<char>(random.bounded(256));
        QTest::newRow("binary") << binary;
        QTest::newRow("binary after a header") << QByteArray("Subject: x\n\n") + binary;
        QTest::newRow("NUL bytes in fields")
            << QByteArray("From: a\0b\nSubject: \0\nContent-Type: text/plain\0\n\nx\0y", 48);

        QByteArray deepMultipart = "Subject: deep\n";
        QByteArray closing;
        for (int i = 0; i < 10000; ++i) {
            deepMultipart += "Content-Type: multipart/mixed; boundary=b" + QByteArray::number(i)
                             + "\n\n--b" + QByteArray::number(i) + "\n";
            closing.prepend("\n--b" + QByteArray::number(i) + "--");
        }
        QTest::newRow("10000 nested multiparts") << deepMultipart + "\nleaf" + closing;

        QByteArray deepMessage = "Subject: deep\n";
        for (int i = 0; i < 10000; ++i)
            deepMessage += "Content-Type: message/rfc822\n\n";
        QTest::newRow("10000 nested messages") << deepMessage + "Subject: inner\n\nleaf\n";

        QByteArray deepPartial;
        for (int i = 0; i < 3000; ++i)
            deepPartial += "Content-Type: message/partial; id=x; number=1\n\n";
        QTest::newRow("3000 nested message/partial") << deepPartial + "leaf\n";

        QByteArray manyParts = "Content-Type: multipart/mixed; boundary=p\n\n";
        for (int i = 0; i < 20000; ++i)
            manyParts += "--p\n\npart " + QByteArray::number(i) + "\n";
        QTest::newRow("20000 parts") << manyParts + "--p--\n";

        QTest::newRow("huge header line")
            << QByteArray("Subject: ") + QByteArray(4 * 1024 * 1024, 'x') + "\n\nbody\n";
        QByteArray manyFields;
        for (int i = 0; i < 100000; ++i)
            manyFields += "X-Field-" + QByteArray::number(i) + ": value\n";
        QTest::newRow("100000 fields") << manyFields + "\nbody\n";
        QTest::newRow("huge boundary") << QByteArray("Content-Type: multipart/mixed; boundary=")
                                              + QByteArray(100000, 'b') + "\n\n--"
                                              + QByteArray(100000, 'b') + "\n\nx\n";
        QTest::newRow("field without colon") << QByteArray("Subject x\nFrom: a\n\nbody\n");
        QTest::newRow("only a colon") << QByteArray(":\n\n");
        QTest::newRow("only line breaks") << QByteArray("\r\n\r\n\n\n\r");
        QTest::newRow("encoded word soup")
            << QByteArray("Subject: =?=?==?utf-8?b?=?=?x?q?=?==?utf-8?q?=ZZ?=\n\n");
        QByteArray unclosed = "Subject: ";
        for (int i = 0; i < 300000; ++i)
            unclosed += "=?a?q?b";
        QTest::newRow("300000 unclosed encoded words") << unclosed + "?=\n\nx\n";
        QTest::newRow("content type soup")
            << QByteArray("Content-Type: ((((\nContent-Type: multipart/\n\n--\n");

        QTest::newRow("NULs only") << QByteArray(64 * 1024, '\0');
        QByteArray nulMultipart = bytes("Content-Type: multipart/mixed; boundary=\"n\0\"\n\0\n\n");
        for (int i = 0; i < 100; ++i)
            nulMultipart += bytes("--n\0\n\0Content-Type: text/plain\0\n\n\0x\0\n--n\n\n\0\n");
        QTest::newRow("NULs in every line of a multipart") << nulMultipart + "--n--\n";
        QTest::newRow("unclosed header, a text line of 4 MiB")
            << QByteArray("Subject: s\n") + QByteArray(4 * 1024 * 1024, 'x') + "\nbody\n";
        QTest::newRow("field name of 4 MiB") << QByteArray(4 * 1024 * 1024, 'X') + ": v\n\nbody\n";
        QTest::newRow("name of 4 MiB without a colon")
            << QByteArray("Subject: s\n") + QByteArray(4 * 1024 * 1024, 'X') + "\n";
        QTest::newRow("100000 fields, then text") << manyFields + "no field here\nbody\n";
        QByteArray unclosedParts = "Content-Type: multipart/mixed; boundary=p\n\n";
        for (int i = 0; i < 20000; ++i)
            unclosedParts += "--p\nContent-Type: text/plain\npart " + QByteArray::number(i) + "\n";
        QTest::newRow("20000 parts with unclosed headers") << unclosedParts + "--p--\n";
        QByteArray unclosedNest = "Subject: deep\n";
        for (int i = 0; i < 200; ++i)
            unclosedNest += "Content-Type: multipart/mixed; boundary=u" + QByteArray::number(i)
                            + "\n--u" + QByteArray::number(i) + "\n";
        QTest::newRow("unclosed headers nested 200 deep") << unclosedNest + "leaf\n";
        QByteArray unclosedMessages;
        for (int i = 0; i < 200; ++i)
            unclosedMessages += "Content-Type: message/rfc822\nnot a field\n";
        QTest::newRow("200 enclosed messages, each header unclosed") << unclosedMessages;
        QByteArray unclosedPartials;
        for (int i = 0; i < 200; ++i)
            unclosedPartials += "Content-Type: message/partial; id=x; number=1\nno field\n";
        QTest::newRow("200 message/partial, each header unclosed") << unclosedPartials;
        QTest::newRow("part header cut by a delimiter")
            << QByteArray("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
                          "text/plain\n--b\n\nx\n--b--\n");
        QTest::newRow("a NUL line ends the header") << bytes("Subject: s\n\0\n\nbody\n");
        QTest::newRow("empty field name") << QByteArray("Subject: s\n: v\n\nbody\n");
        QTest::newRow("only From lines") << QByteArray("From a\nFrom b\nFrom c");
        QTest::newRow("unclosed header, CR only line ends")
            << QByteArray("Subject: s\rtext\rmore\r\r--b\r");
    }

    // Found by fuzzing: asking GMime for the boundary of a multipart that has none makes it
    // write one into the Content-Type, which with parameter names like these took gigabytes.
    // The row runs in a child process whose address space is capped at 256 MiB beyond its use.
    void multipartWithoutBoundaryBounded_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::newRow("8-bit bytes in a parameter name")
            << "Content-Type: multipart/dest; bo" + QByteArray(31, '\xc2') + "undary=\xca \n";
    }

    void multipartWithoutBoundaryBounded()
    {
        QFETCH(QByteArray, raw);
        if (!inCappedChild()) {
            runCappedChild("tst_MailMessage");
            return;
        }
        AddressSpaceCap cap(256LL * 1024 * 1024);
        QVERIFY2(cap.isActive(), qPrintable(cap.error()));
        bool exhausted = false;
        QString text;
        try {
            text = MailMessage::parse(raw).plainText();
        } catch (const std::bad_alloc &) {
            exhausted = true;
        }
        cap.lift();
        QVERIFY2(!exhausted, "reading the message took far more memory than its size");
        QVERIFY(text.size() <= raw.size());
    }

    void garbage()
    {
        QFETCH(QByteArray, raw);
        const MailMessage message = MailMessage::parse(raw);
        const int depth = checkSane(message);
        QVERIFY(depth >= 1);
        QVERIFY(depth <= 4096);
        QVERIFY(!message.summary().isEmpty());
        const QString text = message.plainText();
        QVERIFY(text.size() <= raw.size());
        const MailMessage copy = message;
        QCOMPARE(describe(copy), describe(message));
    }
};

QTEST_GUILESS_MAIN(tst_MailMessage)
#include "tst_mailmessage.moc"
