#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

/// A tiny HTTP/1.0 responder for tests: answers GET requests for the pages it was given with
/// 200 and anything else with 404, closes each connection, and records the paths requested.
class HttpResponder : public QObject
{
    Q_OBJECT

public:
    explicit HttpResponder(QObject *parent = nullptr);

    /// Listens on the address and port of an authority such as "127.0.0.1:8471".
    bool listen(const QString &authority);
    QString errorString() const { return server.errorString(); }

    /// Serves \a html at \a path (for example "/search.html").
    void addPage(const QByteArray &path, const QByteArray &html) { pages.insert(path, html); }
    /// How many times \a path was requested.
    int hits(const QByteArray &path) const { return requests.count(path); }
    /// Every request path, in order of arrival.
    QList<QByteArray> requests;

private:
    void answer(QTcpSocket *socket);

    QTcpServer server;
    QHash<QByteArray, QByteArray> pages;
};
