#pragma once

// Field sets drawn from a fixed seed, for the composer's tests: subjects, texts and address
// lists of the kinds people type, with the cases the form has rules for mixed in.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "mail/core/composer.h"

#include <random>
#include <utility>

/// std::mt19937 is the same everywhere; the draws use its raw output, not a library's
/// distributions, so the sets a seed gives are too.
class FieldSets
{
public:
    /// boundary: the one the composed messages carry, which some lines of the texts begin
    /// like, so that the composer has to choose another.
    FieldSets(quint32 seed, QByteArray boundary) : m_engine(seed), m_boundary(std::move(boundary))
    { }

    /// The next field set; notes gets a few words for each case mixed into it.
    qor::OutgoingMail next(QStringList &notes);

private:
    int below(int n) { return static_cast<int>(m_engine() % static_cast<quint32>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    QString pick(const QStringList &from) { return from.at(below(from.size())); }

    QString words(int count, const QStringList &pool, const QString &blank);
    QString subject(QStringList &notes);
    QString body(QStringList &notes);
    QString mailbox(QStringList &notes);

    std::mt19937 m_engine;
    QByteArray m_boundary;
};
