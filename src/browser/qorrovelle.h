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
