#pragma once

// Usage: a fake server that replays a script in a thread of its own, for clients that block.
//   TestCa ca;                                   // only for TLS
//   ScriptedServer server({"S: 220 hi", "C: EHLO x", "S: 250 ok", "TLS", "CLOSE"},
//                         ScriptedServer::Mode::Plain, ca);
//   server.setSecret("hunter2");                 // redacted from failure() and redact()
//   client.connect("127.0.0.1", server.port()); ...
//   QVERIFY2(server.ranAsScripted(5000), qPrintable(server.failure()));
// ranAsScripted() waits for the end and checks that every step ran and matched and that the
// client wrote exactly the script's "C:" lines; ranToEnd() checks the steps only, and
// ranToEndWith() compares with other bytes. Their failure() never shows the secret.
// Steps: "S: text" sends text + CR LF; "C: text" expects the client's next line to be exactly
// text (the line must end in CR LF); "C+: text" expects the same, and that the line came in
// the same read as the client's line before it (a pipelined group, say); "C~: regex" expects a line that the regular expression
// matches whole (for a random boundary, say); "S-RAW: bytes" sends the bytes, escapes such
// as \r, \n, \t, \\ and \xHH undone, with no line end added; "S-FLOOD: n bytes" sends the bytes
// (escaped as for S-RAW) n times over without holding them all, and a client that closes
// meanwhile ends the step and the script there, as a client that gives up on a flood should;
// "TLS" runs the server side of the handshake now
// (STARTTLS); "CLOSE" drops the connection; "RESET" resets it (TCP RST; Linux only). After
// the last step the server drains and records what the client still sends until it closes.
// A record from the client that fails its TLS check ends the script with the TLS layer's
// alert to the client. One connection per server.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QThread>

#include <atomic>

class TestCa;
class QSslSocket;

/// A one-connection scripted fake server on 127.0.0.1, running in its own thread.
class ScriptedServer : public QThread
{
    Q_OBJECT

public:
    enum class Mode { Plain, ImplicitTls };

    /// A plain server whose script has no "TLS" step.
    explicit ScriptedServer(const QStringList &script);
    /// A server that can speak TLS with the CA's server certificate, from the first byte
    /// (ImplicitTls) or from a "TLS" step on.
    ScriptedServer(const QStringList &script, Mode mode, const TestCa &ca);
    /// As above, listening on the address and port given (0: any free port) instead.
    ScriptedServer(const QStringList &script, Mode mode, const TestCa &ca,
                   const QHostAddress &address, quint16 port = 0);
    ~ScriptedServer() override;

    /// The port it listens on (127.0.0.1 unless given); 0 when listening failed (see
    /// failure()).
    quint16 port() const { return m_port; }

    /// Text that must not appear in failure(): also caught in Base64 and in AUTH PLAIN form,
    /// and in the other forms given (as a protocol quotes it, say).
    void setSecret(const QByteArray &secret, const QList<QByteArray> &otherForms = {});
    /// The text with the secret replaced, for test messages that show client bytes.
    QByteArray redact(const QByteArray &text) const;

    /// Waits for the script and the drain after it to end; false on time-out.
    bool waitForDone(int timeoutMs);
    /// Everything the client wrote, in order (after TLS: the decrypted bytes).
    QByteArray clientBytes() const;
    /// True when every step ran and matched.
    bool scriptUsedUp() const;
    /// The first mismatch or error, secret redacted; empty when all went well.
    QString failure() const;
    /// The bytes a client that follows the script writes: the text of each "C:" step and
    /// CR LF, in order. A "C~:" step, which no fixed text stands for, adds `patternStandIn`
    /// and CR LF (a test puts the same stand-in for the lines the pattern matched).
    static QByteArray expectedClientBytes(const QStringList &script,
                                          const QByteArray &patternStandIn = QByteArray());

    /// Waits for the end as waitForDone() does, then whether every step ran and matched. A
    /// time-out becomes failure().
    bool ranToEnd(int timeoutMs);
    /// ranToEnd(), and the client wrote exactly `clientBytes`, nothing more. A difference
    /// becomes failure(), both sides shown with the secret hidden.
    bool ranToEndWith(const QByteArray &clientBytes, int timeoutMs);
    /// ranToEndWith() what the script expects (expectedClientBytes()), for a script without
    /// "C~:" steps.
    bool ranAsScripted(int timeoutMs);

    /// True when the client ended TLS with a close_notify rather than just closing TCP.
    bool tlsClosedByClient() const { return m_tlsClosedByClient; }

    /// How long the server waits for the client at one step before it gives up and closes.
    void setStepTimeout(int ms) { m_stepTimeoutMs = ms; }

protected:
    void run() override;

private:
    void start(Mode mode);
    bool runSteps(QSslSocket &socket);
    bool readClientLine(QSslSocket &socket, QByteArray &line);
    bool waitForData(QSslSocket &socket);
    bool serverHandshake(QSslSocket &socket);
    void setFailure(const QString &text);
    void record(const QByteArray &bytes);

    QStringList m_script;
    Mode m_mode = Mode::Plain;
    QSslCertificate m_cert;
    QSslKey m_key;
    QHostAddress m_address{QHostAddress::LocalHost};
    quint16 m_requestedPort = 0;
    QList<QByteArray> m_secrets; // the secret first, then its other forms
    std::atomic<quint16> m_port{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_usedUp{false};
    std::atomic<bool> m_tlsClosedByClient{false};
    bool m_tlsBroken = false; // a record from the client failed its check (server thread only)
    std::atomic<int> m_stepTimeoutMs{10000};
    QByteArray m_pending; // bytes read from the client, matched up to m_pendingPos
    int m_pendingPos = 0;
    int m_reads = 0; // reads of the client's bytes so far
    int m_lineRead = -1; // the read that completed the client's last line
    QSemaphore m_ready;
    mutable QMutex m_mutex;
    QByteArray m_clientBytes;
    QString m_failure;
};
