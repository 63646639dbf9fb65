#pragma once

#include <QList>
#include <QMainWindow>
#include <QUrl>

#include <memory>

class QAction;
class QKeySequence;
class QLineEdit;
class QToolBar;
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

private:
    QAction *addNavigation(QToolBar *bar, const QString &glyph, const QString &name,
                           const QList<QKeySequence> &keys);
    /// Ctrl+L and F6 go to the address bar; Escape there puts back the page's address.
    void createAddressKeys();
    /// Back and Forward are enabled only while the history has a page in their direction.
    void updateHistoryActions();

    QAction *backAction = nullptr;
    QAction *forwardAction = nullptr;
};
