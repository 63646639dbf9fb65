#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "mailerror.h"

namespace qor {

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
template<typename Step, typename Goodbye>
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

} // namespace qor
