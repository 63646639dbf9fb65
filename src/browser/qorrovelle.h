#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

#include <memory>
#include <vector>

class QAction;
class QAuthenticator;
class QKeySequence;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QToolBar;
class QWebEngineCertificateError;
class QWebEngineDownloadItem;
class QWebEngineView;
class QORMail;

/// Rovelle, the hub's web browser: one view, a navigation tool bar and an address bar.
class QORrovelle : public QMainWindow
{
    Q_OBJECT

public:
    explicit QORrovelle(QWidget *parent = nullptr);
    ~QORrovelle() override;

    /// The maker's search page the browser starts on.
    static QUrl homeUrl();

    QWebEngineView *browser = nullptr;
    QLineEdit *searchBar = nullptr;
    /// The mail window this browser opened last; destroyed with the browser.
    std::unique_ptr<QORMail> mail_window;
    /// The windows its pages opened (target=_blank, window.open, "Open link in new window"),
    /// destroyed with it; each goes for good when it is closed.
    std::vector<std::unique_ptr<QORrovelle>> opened_windows;

    /// Gives mail_window a fresh mail window and shows it, once the user has let go of a
    /// message typed in the one it held (QORMail::maybeDiscard()): the new window, or nullptr
    /// when the old one stays. What "M" runs after its trace line.
    QORMail *openMailWindow();
    /// Whether this window may be destroyed: asks, as openMailWindow() does, about a message
    /// typed in the mail window it holds, which goes with it.
    bool maybeDiscardMail();

public slots:
    void home();
    void loadUrl();
    void updateUrl(const QUrl &url);
    void mailOpen();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    friend class RovellePage;

    // A window for a page that \a opener's page opened: it loads what the engine gives it.
    QORrovelle(QWidget *parent, QORrovelle *opener);

    QAction *addNavigation(QToolBar *bar, const QString &glyph, const QString &name,
                           const QList<QKeySequence> &keys);
    /// Ctrl+L and F6 go to the address bar; Escape there puts back the page's address.
    void createAddressKeys();
    /// A progress bar while a page loads; Escape on the page or in the bar stops the load.
    void createLoadingIndicator();
    /// The requests of the page that wait for the user: log-ins and feature permissions.
    void connectPageRequests();
    /// Back and Forward are enabled only while the history has a page in their direction.
    void updateHistoryActions();

    QWebEnginePage *openWindow(QWebEnginePage::WebWindowType type);
    void forgetWindow(QORrovelle *window);
    void openMailTo(const QUrl &url);
    void refuseCertificate(const QWebEngineCertificateError &error);
    void askLogin(const QUrl &url, QAuthenticator *authenticator, const QString &proxyHost);
    void askPermission(const QUrl &origin, QWebEnginePage::Feature feature);
    void withdrawPermissionQuestion(const QUrl &origin, QWebEnginePage::Feature feature);
    void withdrawPermissionQuestions();
    /// "Save page": the page's HTML, where the user chooses.
    void savePage();
    void saveDownload(QWebEngineDownloadItem *download);
    void followDownload(QWebEngineDownloadItem *download);

    QAction *backAction = nullptr;
    QAction *forwardAction = nullptr;
    QAction *stopAction = nullptr;
    QProgressBar *loadProgress = nullptr;
    QORrovelle *opener = nullptr;

    using Permission = QPair<QUrl, QWebEnginePage::Feature>;
    /// The user's answers, for this window while it is open.
    QHash<Permission, QWebEnginePage::PermissionPolicy> permissionAnswers;
    QHash<Permission, QPointer<QMessageBox>> permissionQuestions;
    QPointer<QMessageBox> certificateBox;
};
