// Arbitrary server bytes for a whole submission, as SmtpClient::submit runs it: greeting,
// EHLO, STARTTLS, login, MAIL, RCPT, DATA, QUIT. Whatever the server says, the client writes
// only whole CR LF lines, nothing but EHLO, HELO, STARTTLS and QUIT in clear, the envelope
// as given and the message dot-stuffed; it keeps memory to what arrived, never shows the
// password, and never reads on after the peer closed.
#include "fuzzchecks.h"
#include "mail/core/mailerror.h"
#include "mail/core/smtpclient.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {

const QString Host = QStringLiteral("mail.example.org");
const QString User = QStringLiteral("ann@example.org");
// A test password; the quote and the backslash make its forms differ in every encoding.
const QString Password = QStringLiteral("Kx9\"vault\\pass");
const QStringList Recipients{QStringLiteral("bob@example.org"),
                             QStringLiteral("carol@example.org")};
// Lines that dot-stuffing must double, one that is a lone dot among them.
const QByteArray Message = "From: ann@example.org\r\nTo: bob@example.org, carol@example.org\r\n"
                           "Subject: dots\r\n\r\n.\r\n..\r\n.hidden\r\n\r\nlast\r\n";

// Every line the client wrote that carries the password in Base64 (the last word of AUTH
// PLAIN, or a line of its own) was hidden before it went out, padded and unpadded, and so was
// the password itself once a login began: the client's list of forms, which its descriptions
// are checked against, misses none that it sent.
void checkFormsRecorded(const QList<QByteArray> &forms, const Transcript &transcript)
{
    const QByteArray secret = Password.toLatin1();
    for (const Transcript::Write &write : transcript.writes) {
        for (const QByteArray &line : write.bytes.split('\n')) {
            if (line.startsWith("AUTH ") && !forms.contains(secret))
                fuzzchecks::fail("a login began without the password hidden");
            const QByteArray word = line.trimmed().split(' ').constLast();
            if (!QByteArray::fromBase64(word).contains(secret))
                continue;
            if (!forms.contains(word) || !forms.contains(word.left(word.indexOf('='))))
                fuzzchecks::fail("a form of the password went out without being hidden", word);
        }
    }
}

// Room for lines past the 64 KiB bound and replies past 100 lines.
constexpr qint64 MaxServerBytes = 256 * 1024;

enum class Step { Connect, StartTls, Login, SendMail, Quit, Done };

// The written lines as a server reads them, each with whether it went out encrypted.
struct Line
{
    QByteArray text;
    bool encrypted;
};

QList<Line> linesOf(const Transcript &transcript)
{
    QList<Line> lines;
    for (const Transcript::Write &write : transcript.writes) {
        fuzzchecks::checkLines(write.bytes);
        const QList<QByteArray> parts = write.bytes.split('\n');
        for (int i = 0; i + 1 < parts.size(); ++i) // the last part is after the final LF
            lines.append({parts.at(i).chopped(1), write.encrypted});
    }
    return lines;
}

// The session as a server saw it: what crosses in clear, the envelope, and the data, which
// read back as RFC 5321 §4.5.2 says must be the message.
void checkSession(const QList<Line> &lines, bool sent)
{
    int rcpt = 0;
    bool dataSeen = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i).text;
        const bool greeting = line.startsWith("EHLO ") || line.startsWith("HELO ");
        if (!lines.at(i).encrypted && !greeting && line != "STARTTLS" && line != "QUIT")
            fuzzchecks::fail("something but EHLO, HELO, STARTTLS or QUIT went out in clear", line);
        if (line == "QUIT" && i + 1 != lines.size())
            fuzzchecks::fail("the client wrote after QUIT", lines.at(i + 1).text);
        if (line.startsWith("MAIL ")) {
            const QByteArray mail = "MAIL FROM:<" + User.toLatin1() + '>';
            if (line != mail && line != mail + " SIZE=" + QByteArray::number(Message.size()))
                fuzzchecks::fail("MAIL is not the sender as given", line);
        }
        if (line.startsWith("RCPT ")) {
            if (rcpt == Recipients.size()
                || line != "RCPT TO:<" + Recipients.at(rcpt).toLatin1() + '>')
                fuzzchecks::fail("RCPT is not the next recipient as given", line);
            ++rcpt;
        }
        if (line != "DATA" || dataSeen)
            continue;
        dataSeen = true;
        if (i + 1 == lines.size() || lines.at(i + 1).text == "QUIT")
            continue; // refused: no data
        QByteArray received;
        int j = i + 1;
        for (; j < lines.size() && lines.at(j).text != "."; ++j) {
            const QByteArray &dataLine = lines.at(j).text;
            received += (dataLine.startsWith('.') ? dataLine.mid(1) : dataLine) + "\r\n";
        }
        if (j == lines.size())
            fuzzchecks::fail("the data did not end with a line holding only a dot");
        if (received != Message)
            fuzzchecks::fail("the data does not read back as the message", received);
        i = j;
        if (i + 1 < lines.size() && lines.at(i + 1).text != "QUIT")
            fuzzchecks::fail("after the data came something but QUIT", lines.at(i + 1).text);
    }
    if (sent && !dataSeen)
        fuzzchecks::fail("the message counts as sent, but no data went out");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // As in the product, an application exists: the host name look-ups of EHLO want one.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> reads = MemoryChannel::serverReads(data, size, MaxServerBytes);
    Transcript transcript;
    Step step = Step::Connect;
    QString error;
    QList<qor::SmtpClient::RefusedRecipient> refused;
    QList<QByteArray> forms;
    {
        const fuzzchecks::HeapWatch watch(transcript);
        // As SmtpClient::submit, on a client over the memory channel.
        qor::SmtpClient::checkEnvelope(User, Recipients);
        qor::SmtpClient::checkMessage(Message);
        qor::SmtpClient client(fuzzchecks::channel(reads, transcript));
        try {
            client.connectToServer(Host, 587);
            step = Step::StartTls;
            client.startTls();
            step = Step::Login;
            client.login(User, Password);
            step = Step::SendMail;
            refused = client.sendMail(User, Recipients, Message);
            step = Step::Quit;
            client.quit(); // never fails: the message is with the server
            step = Step::Done;
        } catch (const qor::MailError &e) {
            if (step == Step::Quit)
                fuzzchecks::fail("QUIT failed after the message was accepted");
            error = e.description();
        }
        forms = client.secretForms();
    }
    const bool sent = step == Step::Done;
    if (sent == !error.isEmpty())
        fuzzchecks::fail("a failure without a description, or a description of a success");
    if (refused.size() >= Recipients.size())
        fuzzchecks::fail("every recipient was refused, yet the message counts as sent");

    checkSession(linesOf(transcript), sent);
    checkFormsRecorded(forms, transcript);

    // Before the login the client has sent no form of the password, so only from there on
    // are its descriptions bound to hide one.
    fuzzchecks::SecretCheck secrets(forms, reads);
    if (step >= Step::Login)
        secrets.check(error);
    for (const qor::SmtpClient::RefusedRecipient &r : qAsConst(refused)) {
        if (!Recipients.contains(r.address))
            fuzzchecks::fail("a refused recipient that was never sent", r.address.toUtf8());
        secrets.check(r.reply);
    }
    return 0;
}
