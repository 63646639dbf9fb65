#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

class QSslSocket;

namespace qor {

/// The addresses in the order RFC 8305 §4 tries them: the resolver's order, the families
/// interleaved, starting with the family of the first address.
QList<QHostAddress> interleaveFamilies(const QList<QHostAddress> &addresses);

/// Connects the unconnected socket to host:port, the name resolved once. One address is
/// connected to as a socket does it; several race the RFC 8305 way: the next attempt starts
/// 250 ms after the one before (at once when none is left running), the earlier ones go on,
/// the first connection made wins and the others are dropped. No attempt is given up on a
/// timer. Throws MailError naming the host and the port: why the name gave no address, or
/// the failure of the attempt that failed last.
void connectToFirstAddress(QSslSocket &socket, const QString &host, quint16 port);

} // namespace qor
