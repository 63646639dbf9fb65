#pragma once

#include <QString>

#include <exception>

namespace qor {

/// The one failure type of the mail core: a step that fails throws it with a description
/// fit to show the user (for a refusal, the command, the server's code and text verbatim).
/// Handlers catch it once; it never crosses a signal/slot boundary.
class MailError : public std::exception
{
public:
    explicit MailError(QString description);

    /// The text shown to the user.
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_description;
    QByteArray m_utf8;
};

} // namespace qor
