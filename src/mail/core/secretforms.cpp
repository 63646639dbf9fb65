#include "secretforms.h"

#include <algorithm>

namespace qor {

void SecretForms::add(const QByteArray &form)
{
    if (form.isEmpty() || m_forms.contains(form))
        return;
    const auto shorter = std::find_if(m_forms.begin(), m_forms.end(), [&form](const QByteArray &f) {
        return f.size() < form.size();
    });
    m_forms.insert(shorter, form);
}

void SecretForms::clear()
{
    m_forms.clear();
}

QString SecretForms::redact(QString text) const
{
    // Server text is read as UTF-8, so a form is looked for as UTF-8 too.
    for (const QByteArray &form : m_forms) {
        text.replace(QString::fromUtf8(form.constData(), form.size()), QStringLiteral("[hidden]"),
                     Qt::CaseInsensitive);
    }
    return text;
}

} // namespace qor
