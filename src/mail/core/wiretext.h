#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "mailerror.h"

/// What user text must be like before it goes into a header line or a protocol command, the
/// one way a refusal of such text is raised, and what of a peer's text may reach the screen.
namespace qor::wiretext {

/// Every character is ASCII (below U+0080).
bool isAscii(const QString &text);
/// The text holds a CR or an LF.
bool hasLineBreak(const QString &text);
/// The text holds a CR, an LF or a NUL, any of which would end or corrupt a command line.
bool hasLineBreakOrNul(const QString &text);
/// The text holds a control character other than tab (C0 or DEL), line breaks included.
bool hasControl(const QString &text);
/// The text is an RFC 5321 Mailbox (§4.1.2, address literals as in §4.1.3), which goes
/// between the angle brackets of MAIL and RCPT as it is without adding anything to them.
bool isMailbox(const QString &text);

/// Refuses the text: throws MailError with the description, which must not quote a secret.
[[noreturn]] void refuse(const QString &description);

/// The forms in which a client put the password on the wire during one session. Every text
/// that may quote the server passes through redact() before it is shortened or shown.
class SecretForms
{
public:
    /// Adds a form as it is sent; an empty one is ignored.
    void add(const QByteArray &form);
    /// Forgets every form, for a new session.
    void clear();
    /// The text with each form replaced by "[hidden]", longest form first, in any case.
    QString redact(QString text) const;
    /// The forms added since the last clear(), longest first.
    const QList<QByteArray> &forms() const { return m_forms; }

private:
    QList<QByteArray> m_forms; // longest first
};

/// Runs one step of a session for a client: a MailError leaves with its text cleared of every
/// secret form, before anything shortens or shows it, and any failure first ends the session
/// with `goodbye`, which must not throw.
template <typename Step, typename Goodbye>
auto guardedStep(const SecretForms &secrets, Step step, Goodbye goodbye) -> decltype(step())
{
    try {
        return step();
    } catch (const MailError &e) {
        const MailError redacted(secrets.redact(e.description()));
        goodbye();
        throw redacted;
    } catch (...) {
        goodbye();
        throw;
    }
}

/// What a message box shows of a text that may carry a peer's: its first ExcerptLines lines
/// and at most ExcerptChars characters, then a last line saying how much was left out.
QString excerpt(const QString &text);
constexpr int ExcerptLines = 20;
constexpr int ExcerptChars = 2000;

} // namespace qor::wiretext
