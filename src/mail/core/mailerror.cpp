#include "mailerror.h"

namespace qor {

MailError::MailError(QString description)
    : m_description(std::move(description)), m_utf8(m_description.toUtf8())
{ }

} // namespace qor
