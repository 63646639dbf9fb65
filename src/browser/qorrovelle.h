#pragma once

#include <QMainWindow>
#include <QUrl>

#include <memory>

class QLineEdit;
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
};
