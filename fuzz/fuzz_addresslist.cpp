// Arbitrary text as a typed From or To value: reading it never fails, every span it reports
// lies inside the value, and the envelope either refuses or gives addresses.
#include "mail/core/addresslist.h"
#include "mail/core/mailerror.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data) + 1;
    const int n = static_cast<int>(size - 1);
    // The first byte picks how the rest becomes text: as UTF-8 (what a line edit holds) or
    // byte for byte as Latin-1, which reaches every code point below U+0100.
    const QString value =
        (data[0] & 1) ? QString::fromLatin1(bytes, n) : QString::fromUtf8(bytes, n);
    const qor::AddressList list = qor::AddressList::parse(value);
    for (const qor::AddressList::Span &span : list.phrases() + list.comments()) {
        if (span.start < 0 || span.length < 0 || span.start + span.length > value.size())
            __builtin_trap();
    }
    try {
        for (const QString &address : list.envelope(QStringLiteral("To"))) {
            if (address.isEmpty())
                __builtin_trap();
        }
    } catch (const qor::MailError &) {
        // A refusal is a fine answer to garbage.
    }
    return 0;
}
