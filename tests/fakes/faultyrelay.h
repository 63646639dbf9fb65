#pragma once

// Usage: a relay between one client and a server that reads the TLS records crossing it and
// breaks the connection at a chosen record, in a thread of its own:
//   FaultyRelay relay({FaultyRelay::Fault::FlipServerRecord, 600, serverPort});
//   client.connect("127.0.0.1", relay.port()); ...
//   QVERIFY2(relay.faultApplied(), qPrintable(relay.failure()));
// The plain phase before STARTTLS passes unread: records are read from the client's first
// handshake record on. Only record sizes are seen, so a test picks its fault by the size of
// the record it means, larger than anything else that crosses (a padded reply, the message).
// Linux only: the reset is made with SO_LINGER.

#include <QHostAddress>
#include <QMetaType>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>

/// A one-connection TLS-aware TCP relay with a planted fault, running in its own thread.
class FaultyRelay : public QThread
{
    Q_OBJECT

public:
    enum class Fault {
        /// Relays everything as it is (the control).
        None,
        /// Flips one byte inside the first application-data record from the server of at
        /// least minRecord bytes after the handshake (once the client has sent one), then
        /// relays on and keeps both connections open.
        FlipServerRecord,
        /// Flips one byte inside the first application-data record from the client of at
        /// least minRecord bytes, then relays on.
        FlipClientRecord,
        /// Once the client has sent an application-data record of at least minRecord bytes,
        /// relays nothing more from the server: at its next bytes the client's connection is
        /// reset (TCP RST) and the server's closed.
        ResetAtServerReply,
    };

    struct Options
    {
        Fault fault = Fault::None;
        int minRecord = 0; // the record's length field (without its 5-byte header)
        quint16 upstreamPort = 0;
        QHostAddress upstream = QHostAddress(QHostAddress::LocalHost);
        QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
        quint16 listenPort = 0; // 0: any free port
    };

    explicit FaultyRelay(const Options &options);
    ~FaultyRelay() override;

    /// The port it listens on; 0 when listening failed (see failure()).
    quint16 port() const { return m_port; }
    /// True once the fault has been applied.
    bool faultApplied() const { return m_applied; }
    /// What went wrong in the relay itself; empty when nothing did.
    QString failure() const;

protected:
    void run() override;

private:
    void setFailure(const QString &text);

    Options m_options;
    std::atomic<quint16> m_port{0};
    std::atomic<bool> m_applied{false};
    QSemaphore m_ready;
    mutable QMutex m_mutex;
    QString m_failure;
};

// For test data tables.
Q_DECLARE_METATYPE(FaultyRelay::Fault)
