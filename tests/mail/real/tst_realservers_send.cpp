// Sending through the real mail window to real Postfix (submission, STARTTLS required, SASL
// through Dovecot) delivering into real Dovecot; the delivered bytes are read from the store.
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <QLineEdit>

#include "faultyrelay.h"
#include "mail/core/composer.h"
#include "mail/qormail.h"
#include "messageboxcatcher.h"
#include "realservers.h"
#include "testmail.h"

namespace {

struct Field
{
    QByteArray name;
    QByteArray value; // continuation lines kept, CR LF included
};

// The header fields of an entity up to its blank line, and the offset where its body starts.
QList<Field> headerFields(const QByteArray &entity, int *bodyStart = nullptr)
{
    QList<Field> fields;
    int pos = 0;
    while (pos < entity.size()) {
        int end = entity.indexOf("\r\n", pos);
        if (end < 0)
            end = entity.size();
        const QByteArray line = entity.mid(pos, end - pos);
        pos = end + 2;
        if (line.isEmpty())
            break;
        if ((line.startsWith(' ') || line.startsWith('\t')) && !fields.isEmpty()) {
            fields.last().value += "\r\n" + line;
        } else {
            const int colon = line.indexOf(':');
            fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }
    if (bodyStart)
        *bodyStart = qMin(pos, static_cast<int>(entity.size()));
    return fields;
}

// What the servers put in front of the client's message: Return-Path, Delivered-To and
// Received fields, each with its continuation lines.
QByteArray stripTrace(const QByteArray &stored, QList<Field> *trace)
{
    int pos = 0;
    while (pos < stored.size()) {
        int end = stored.indexOf("\r\n", pos);
        if (end < 0)
            break;
        // a field runs on over the lines that begin with white space
        while (end + 2 < stored.size() && (stored.at(end + 2) == ' ' || stored.at(end + 2) == '\t'))
            end = stored.indexOf("\r\n", end + 2);
        const QByteArray field = stored.mid(pos, end - pos);
        const QByteArray name = field.left(field.indexOf(':')).toLower();
        if (name != "return-path" && name != "delivered-to" && name != "received")
            break;
        trace->append({name, field.mid(field.indexOf(':') + 1).trimmed()});
        pos = end + 2;
    }
    return stored.mid(pos);
}

QByteArray boundaryOf(const QByteArray &message)
{
    static const QRegularExpression re(
        QStringLiteral("^Content-Type: multipart/mixed; boundary=\"([^\"]+)\""));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(message));
    return m.hasMatch() ? m.captured(1).toLatin1() : QByteArray();
}

// The typed text as a 7bit part carries it: CR LF line ends, ">" before "From ".
QByteArray asSevenBit(const QString &text)
{
    QList<QByteArray> lines = text.toUtf8().split('\n');
    for (QByteArray &line : lines) {
        if (line.startsWith("From "))
            line.prepend('>');
    }
    return lines.join("\r\n");
}

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    return true;
}

} // namespace

class tst_RealServersSend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_servers.isValid(), qPrintable(m_servers.error())); }

    void sendAndDeliver_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("mechanism"); // the one the client must pick
        QTest::addColumn<QString>("user"); // row-specific local parts keep stores apart
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");

        QTest::newRow("CRAM-MD5 only")
            << RealServers::submissionHostFor(QStringLiteral("CRAM-MD5"))
            << QStringLiteral("CRAM-MD5") << QStringLiteral("cram")
            << QStringLiteral("Quarterly figures")
            << QStringLiteral("Hello Bob,\nFrom now on the figures come monthly.\n.\n"
                              "..two dots\n.trailing line starts with a dot\nBye");
        QTest::newRow("PLAIN only")
            << RealServers::submissionHostFor(QStringLiteral("PLAIN")) << QStringLiteral("PLAIN")
            << QStringLiteral("plain") << QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln")
            << QStringLiteral("Z\u00fcrich \u2192 M\u00fcnchen\n.\nFrom here on \u20ac only.\n");
        QTest::newRow("LOGIN only")
            << RealServers::submissionHostFor(QStringLiteral("LOGIN")) << QStringLiteral("LOGIN")
            << QStringLiteral("login")
            << QStringLiteral("A long subject line that certainly passes the seventy-eight "
                              "column limit of a header line and must fold")
            << QStringLiteral("line one\r\n\nline three after an empty one\n\n");
        QTest::newRow("all three offered: CRAM-MD5 first")
            << RealServers::mailHost() << QStringLiteral("CRAM-MD5") << QStringLiteral("all")
            << QString() << QStringLiteral("An empty subject.");
    }

    // The real window, its fields filled and "Send Email" clicked; every recipient's store
    // then holds exactly the composed bytes behind the servers' trace fields, which show TLS
    // and the authenticated sender, and Postfix logged the mechanism that was used.
    void sendAndDeliver()
    {
        QFETCH(QString, host);
        QFETCH(QString, mechanism);
        QFETCH(QString, user);
        QFETCH(QString, subject);
        QFETCH(QString, text);

        const QString from = QStringLiteral("alice.%1@qor.test").arg(user);
        const QStringList recipients = {QStringLiteral("bob.%1@qor.test").arg(user),
                                        QStringLiteral("carol.%1@qor.test").arg(user)};
        const QString to = QStringLiteral("J\u00fcrgen Gro\u00df <%1>, %2")
                               .arg(recipients.at(0), recipients.at(1));

        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::SendForm form{host, from, m_servers.password(), to, subject, text};
        testmail::fillSend(w, form);
        const QString typedBody = w.body->toPlainText(); // line ends as the text edit keeps them
        QPushButton *send = testmail::sendButton(w);
        QVERIFY(send);

        MessageBoxCatcher catcher;
        QTest::mouseClick(send, Qt::LeftButton);
        QVERIFY2(catcher.boxes().size() == 1, qPrintable(m_servers.redact(catcher.describe())));
        const MessageBoxCatcher::Box box = catcher.boxes().first();
        QVERIFY2(box.title == QLatin1String("Success"),
                 qPrintable(m_servers.redact(catcher.describe())));
        QCOMPARE(box.text, QStringLiteral("Email sent successfully!"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.parent.data(), &w);

        // The form keeps everything typed.
        form.body = typedBody;
        testmail::checkSendForm(w, form);
        if (QTest::currentTestFailed())
            return;

        const QByteArray composed = qor::composeMessage({from, to, subject, typedBody},
                                                        [] { return static_cast<quint64>(42); });
        const QByteArray composedBoundary = boundaryOf(composed);
        QVERIFY(!composedBoundary.isEmpty());

        QByteArray queueId;
        for (const QString &recipient : recipients) {
            const QList<QByteArray> stored = m_servers.waitForMessages(recipient, 1, 15000);
            QVERIFY2(stored.size() == 1,
                     qPrintable(
                         QStringLiteral("%1 holds %2 messages").arg(recipient).arg(stored.size())));
            QList<Field> trace;
            const QByteArray message = stripTrace(stored.first(), &trace);

            // Byte for byte what the composer wrote, the boundary drawn anew for this send.
            const QByteArray boundary = boundaryOf(message);
            QVERIFY2(!boundary.isEmpty(), message.left(200).constData());
            QByteArray expected = composed;
            expected.replace(composedBoundary, boundary);
            QCOMPARE(message, expected);

            // And as typed, read without the composer.
            int bodyStart = 0;
            const QList<Field> fields = headerFields(message, &bodyStart);
            QStringList names;
            for (const Field &f : fields)
                names << QString::fromLatin1(f.name);
            QCOMPARE(names, QStringList({"Content-Type", "MIME-Version", "From", "To", "Subject"}));
            QCOMPARE(fields.at(2).value, from.toLatin1());
            // unfolded (RFC 5322 §2.2.3)
            const QByteArray unfoldedTo = QByteArray(fields.at(3).value).replace("\r\n", "");
            QVERIFY2(unfoldedTo.endsWith(recipients.at(0).toLatin1() + ">, "
                                         + recipients.at(1).toLatin1()),
                     fields.at(3).value.constData());
            if (isAscii(subject))
                QCOMPARE(QString::fromLatin1(fields.at(4).value).remove(QStringLiteral("\r\n")),
                         subject);
            else
                QVERIFY2(fields.at(4).value.startsWith("=?utf-8?"), fields.at(4).value.constData());
            const QByteArray delimiter = "--" + boundary + "\r\n";
            const QByteArray closing = "\r\n--" + boundary + "--\r\n";
            QVERIFY(message.mid(bodyStart).startsWith(delimiter));
            QVERIFY(message.endsWith(closing));
            const int partStart = bodyStart + delimiter.size();
            const QByteArray part =
                message.mid(partStart, message.size() - partStart - closing.size());
            int contentStart = 0;
            const QList<Field> partFields = headerFields(part, &contentStart);
            QCOMPARE(partFields.size(), 3);
            const QByteArray content = part.mid(contentStart);
            if (isAscii(typedBody)) {
                QCOMPARE(partFields.at(2).value, QByteArray("7bit"));
                QCOMPARE(content, asSevenBit(typedBody));
            } else {
                QCOMPARE(partFields.at(2).value, QByteArray("base64"));
                QCOMPARE(QString::fromUtf8(QByteArray::fromBase64(content)), typedBody);
            }

            // Postfix's Received field: TLS, the authenticated sender, ESMTPSA (RFC 3848).
            QByteArray postfixReceived;
            for (const Field &f : trace) {
                if (f.name == "received" && f.value.contains("(Postfix) with ESMTPSA id "))
                    postfixReceived = f.value;
            }
            QVERIFY2(!postfixReceived.isEmpty(), stored.first().left(1500).constData());
            QVERIFY2(QRegularExpression(QStringLiteral("\\(using TLSv1\\.[23] with cipher "))
                         .match(QString::fromLatin1(postfixReceived))
                         .hasMatch(),
                     postfixReceived.constData());
            QVERIFY2(postfixReceived.contains("(Authenticated sender: " + from.toLatin1() + ")"),
                     postfixReceived.constData());
            const QRegularExpressionMatch id =
                QRegularExpression(QStringLiteral("with ESMTPSA id ([0-9A-Za-z]+);"))
                    .match(QString::fromLatin1(postfixReceived));
            QVERIFY(id.hasMatch());
            // One transaction carried the message to both recipients.
            if (queueId.isEmpty())
                queueId = id.captured(1).toLatin1();
            QCOMPARE(id.captured(1).toLatin1(), queueId);
        }

        const QByteArray session = m_servers.postfixLogLine(": " + queueId + ": client=", 5000);
        QVERIFY2(session.contains("sasl_method=" + mechanism.toLatin1()
                                  + ", sasl_username=" + from.toLatin1()),
                 m_servers.redact(session).constData());
        // The whole exchange as the server counted it: EHLO before and after STARTTLS, one
        // AUTH, one MAIL, a RCPT per recipient, DATA and QUIT, nothing else and no refusal.
        QCOMPARE(m_servers.postfixSessionCounts(session, 5000),
                 QByteArray("ehlo=2 starttls=1 auth=1 mail=1 rcpt=2 data=1 quit=1 commands=9"));
    }

    // Postfix refuses nobody@qor.test at RCPT: the message goes to the other recipient once,
    // and the success box names the one who did not get it, with Postfix's reply.
    void partlyRefused()
    {
        const QString from = QStringLiteral("alice.partial@qor.test");
        const QString bob = QStringLiteral("bob.partial@qor.test");
        const QString nobody = QStringLiteral("nobody@qor.test");
        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::fillSend(w,
                           {RealServers::mailHost(), from, m_servers.password(),
                            bob + QStringLiteral(", ") + nobody, QStringLiteral("Half delivered"),
                            QStringLiteral("Only Bob gets this.")});

        MessageBoxCatcher catcher;
        QTest::mouseClick(testmail::sendButton(w), Qt::LeftButton);
        const QString boxes = m_servers.redact(catcher.describe());
        QVERIFY2(catcher.boxes().size() == 1, qPrintable(boxes));
        const MessageBoxCatcher::Box box = catcher.boxes().first();
        QVERIFY2(box.title == QLatin1String("Success"), qPrintable(boxes));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.text, QStringLiteral("Email sent successfully!\nNot delivered to "
                                          "nobody@qor.test: 550 5.1.1 <nobody@qor.test>: "
                                          "Recipient address rejected: No such user here"));

        const QList<QByteArray> stored = m_servers.waitForMessages(bob, 1, 15000);
        QCOMPARE(stored.size(), 1);
        QVERIFY2(stored.first().contains("\r\nOnly Bob gets this."),
                 stored.first().left(1500).constData());
        const QByteArray refusal = m_servers.postfixLogLine(
            "550 5.1.1 <nobody@qor.test>: Recipient address rejected", 5000);
        QVERIFY2(!refusal.isEmpty(), "Postfix logged no refusal of nobody@qor.test");
        // One MAIL, two RCPT of which one was refused, one DATA, QUIT: delivered once.
        QCOMPARE(m_servers.postfixSessionCounts(refusal, 5000),
                 QByteArray("ehlo=2 starttls=1 auth=1 mail=1 rcpt=1/2 data=1 quit=1 commands=8/9"));
        QCOMPARE(m_servers.storedMessages(bob).size(), 1);
        QCOMPARE(m_servers.storedMessages(nobody).size(), 0);
    }

    // The connection breaks after the whole message went out and before Postfix's reply to it
    // reaches the client, through a relay of the test's own: reset right after Postfix
    // received the final "." (it has queued the message, which arrives once), or the
    // message's record corrupted (Postfix ends the session with a TLS alert and takes
    // nothing). Either way the box says the message may have been delivered.
    void brokenAfterFinalDot_data()
    {
        QTest::addColumn<FaultyRelay::Fault>("fault");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("copies");
        QTest::newRow("reset at Postfix's reply: delivered once")
            << FaultyRelay::Fault::ResetAtServerReply << QStringLiteral("reset")
            << QStringLiteral("The connection to relay.qor.test ended: The remote host reset the "
                              "connection")
            << 1;
        QTest::newRow("the message's record corrupted: Postfix's alert, nothing delivered")
            << FaultyRelay::Fault::FlipClientRecord << QStringLiteral("alert")
            << QStringLiteral("The secure connection to relay.qor.test failed: the server ended "
                              "the session with the TLS alert \"bad record mac\"")
            << 0;
    }

    void brokenAfterFinalDot()
    {
        QFETCH(FaultyRelay::Fault, fault);
        QFETCH(QString, user);
        QFETCH(QString, cause);
        QFETCH(int, copies);
        const QString from = QStringLiteral("alice.%1@qor.test").arg(user);
        const QString bob = QStringLiteral("bob.%1@qor.test").arg(user);
        // Only the message makes a record this long; every command is far shorter.
        constexpr int MessageRecord = 2000;
        FaultyRelay::Options options;
        options.fault = fault;
        options.minRecord = MessageRecord;
        options.upstream = QHostAddress(RealServers::mailAddress());
        options.upstreamPort = 587;
        options.listenAddress = QHostAddress(RealServers::relayAddress());
        options.listenPort = 587;
        FaultyRelay relay(options);
        QVERIFY2(relay.port() == 587, qPrintable(relay.failure()));

        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString text = QStringLiteral("A line of text. ").repeated(2 * MessageRecord / 16);
        testmail::fillSend(w, {RealServers::relayHost(), from, m_servers.password(), bob,
                               QStringLiteral("Sent once"), text});
        MessageBoxCatcher catcher;
        QTest::mouseClick(testmail::sendButton(w), Qt::LeftButton);
        const QString boxes = m_servers.redact(catcher.describe());
        QVERIFY2(relay.failure().isEmpty(), qPrintable(relay.failure()));
        QVERIFY2(relay.faultApplied(), qPrintable(boxes));
        QVERIFY2(catcher.boxes().size() == 1, qPrintable(boxes));
        const MessageBoxCatcher::Box box = catcher.boxes().first();
        QVERIFY2(box.title == QLatin1String("Error"), qPrintable(boxes));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.text,
                 QStringLiteral("The connection to relay.qor.test broke after the whole message "
                                "was sent and before the server confirmed it, so the message may "
                                "have been delivered. Check the recipient's mailbox (or the Sent "
                                "folder of another mail client) before sending it again.\n\n")
                     + cause);

        if (copies > 0) {
            const QList<QByteArray> stored = m_servers.waitForMessages(bob, copies, 15000);
            QCOMPARE(stored.size(), copies);
            QVERIFY2(stored.first().contains("Subject: Sent once\r\n"),
                     stored.first().left(1500).constData());
        }
        QTest::qWait(300); // a copy more would be delivered by now
        QCOMPARE(m_servers.storedMessages(bob).size(), copies);
    }

    void sendFails_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("rightPassword");
        QTest::addColumn<QString>("inText"); // part of the box's text, any case
        QTest::addColumn<QStringList>("postfixLogs"); // lines Postfix must have logged
        QTest::addColumn<QByteArray>("sessionCounts"); // of the session of the last of them

        QTest::newRow("wrong password: every offered mechanism refused")
            << RealServers::mailHost() << QStringLiteral("wrongpw") << false
            << QStringLiteral("535")
            << QStringList{QStringLiteral("SASL CRAM-MD5 authentication failed"),
                           QStringLiteral("SASL PLAIN authentication failed"),
                           QStringLiteral("SASL LOGIN authentication failed")}
            // QUIT after the failure too
            << QByteArray("ehlo=2 starttls=1 auth=0/3 quit=1 commands=4/7");
        // localhost reaches the same Postfix, whose certificate does not name it.
        QTest::newRow("host name not in the certificate")
            << QStringLiteral("localhost") << QStringLiteral("badname") << true
            << QStringLiteral("host name") << QStringList() << QByteArray();
        QTest::newRow("nothing listening on 587")
            << RealServers::imap143Host() << QStringLiteral("refused") << true
            << QStringLiteral("refused") << QStringList() << QByteArray();
        // No name server answers inside the namespace: a name that is not in its hosts file
        // cannot be looked up, which is not the same as a name that does not exist.
        QTest::newRow("unknown host, no name server")
            << QStringLiteral("nowhere.qor.test") << QStringLiteral("unknown") << true
            << QStringLiteral("could not be looked up because no name server answered")
            << QStringList() << QByteArray();
    }

    // A send that cannot log in or reach a trusted server shows one critical "Error" box with
    // the failure's text (never the password), and nothing is delivered.
    void sendFails()
    {
        QFETCH(QString, host);
        QFETCH(QString, user);
        QFETCH(bool, rightPassword);
        QFETCH(QString, inText);
        QFETCH(QStringList, postfixLogs);
        QFETCH(QByteArray, sessionCounts);

        const QString recipient = QStringLiteral("bob.%1@qor.test").arg(user);
        QORMail w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        testmail::fillSend(
            w, {host, QStringLiteral("alice.%1@qor.test").arg(user),
                rightPassword ? m_servers.password() : QStringLiteral("not-the-password"),
                recipient, QStringLiteral("Not delivered"), QStringLiteral("This never arrives.")});

        MessageBoxCatcher catcher;
        QTest::mouseClick(testmail::sendButton(w), Qt::LeftButton);
        const QString boxes = m_servers.redact(catcher.describe());
        QVERIFY2(catcher.boxes().size() == 1, qPrintable(boxes));
        const MessageBoxCatcher::Box box = catcher.boxes().first();
        QVERIFY2(box.title == QLatin1String("Error"), qPrintable(boxes));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.parent.data(), &w);
        QVERIFY2(box.text.contains(inText, Qt::CaseInsensitive), qPrintable(boxes));
        QVERIFY2(!box.text.contains(m_servers.password()), "the box shows the password");

        QByteArray lastLine;
        for (const QString &line : postfixLogs) {
            lastLine = m_servers.postfixLogLine(line.toLatin1(), 5000);
            QVERIFY2(!lastLine.isEmpty(), qPrintable(line));
        }
        if (!sessionCounts.isEmpty())
            QCOMPARE(m_servers.postfixSessionCounts(lastLine, 5000), sessionCounts);
        QTest::qWait(300); // a message wrongly accepted would be delivered by now
        QCOMPARE(m_servers.storedMessages(recipient).size(), 0);
    }

private:
    RealServers m_servers;
};

QTEST_MAIN(tst_RealServersSend)
#include "tst_realservers_send.moc"
