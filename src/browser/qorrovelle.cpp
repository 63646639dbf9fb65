#include "qorrovelle.h"

#include <QAction>
#include <QAuthenticator>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadItem>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <utility>

#include "browser/mailtolink.h"
#include "browser/rovellepage.h"
#include "common/makerurl.h"
#include "common/screenfit.h"
#include "common/trace.h"
#include "common/webprofile.h"
#include "mail/qormail.h"

namespace {

// A page, a server or a proxy names what the questions show: no more of it than fits a line.
QString bounded(const QString &text)
{
    constexpr int Limit = 200;
    return text.size() <= Limit ? text : text.left(Limit) + QChar(0x2026);
}

QString siteOf(const QUrl &url)
{
    return bounded(url.host().isEmpty() ? url.toString(QUrl::RemoveUserInfo) : url.host());
}

// What a page asks to do, as the question says it.
QString featureWish(QWebEnginePage::Feature feature)
{
    switch (feature) {
    case QWebEnginePage::Geolocation:
        return QORrovelle::tr("use your location");
    case QWebEnginePage::Notifications:
        return QORrovelle::tr("show notifications");
    case QWebEnginePage::MediaVideoCapture:
        return QORrovelle::tr("use your camera");
    case QWebEnginePage::MediaAudioCapture:
        return QORrovelle::tr("use your microphone");
    case QWebEnginePage::MediaAudioVideoCapture:
        return QORrovelle::tr("use your camera and microphone");
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
        return QORrovelle::tr("share your screen");
    case QWebEnginePage::MouseLock:
        return QORrovelle::tr("take over your mouse pointer");
    }
    return QORrovelle::tr("use a feature of your computer");
}

} // namespace

QORrovelle::QORrovelle(QWidget *parent) : QORrovelle(parent, nullptr)
{
    browser->setUrl(homeUrl());
}

QORrovelle::QORrovelle(QWidget *parent, QORrovelle *opener) : QMainWindow(parent), opener(opener)
{
    setWindowTitle(QStringLiteral("QOR - Rovelle"));
    if (opener) // a little below its opener, so that both show
        setGeometry(opener->geometry().translated(30, 30));
    else
        setGeometry(500, 500, 900, 500);
    fitToScreen(this);

    browser = new QWebEngineView;
    browser->setPage(new RovellePage(sessionProfile(), this, browser));
    setCentralWidget(browser);
    browser->setAccessibleName(tr("Web page"));

    auto *navigation = new QToolBar;
    addToolBar(navigation);

    backAction = addNavigation(navigation, QStringLiteral("\u2190"), tr("Back"),
                               {QKeySequence(Qt::ALT | Qt::Key_Left)});
    connect(backAction, &QAction::triggered, browser, &QWebEngineView::back);

    forwardAction = addNavigation(navigation, QStringLiteral("\u2192"), tr("Forward"),
                                  {QKeySequence(Qt::ALT | Qt::Key_Right)});
    connect(forwardAction, &QAction::triggered, browser, &QWebEngineView::forward);

    QAction *reload = addNavigation(navigation, QStringLiteral("\u21BB"), tr("Reload"),
                                    {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)});
    connect(reload, &QAction::triggered, browser, &QWebEngineView::reload);

    QAction *homeAction = addNavigation(navigation, QStringLiteral("\u2302"), tr("Home"), {});
    connect(homeAction, &QAction::triggered, this, &QORrovelle::home);

    QAction *mail = addNavigation(navigation, QStringLiteral("M"), tr("New mail window"), {});
    connect(mail, &QAction::triggered, this, &QORrovelle::mailOpen);

    searchBar = new QLineEdit;
    searchBar->setAccessibleName(tr("Address"));
    connect(searchBar, &QLineEdit::returnPressed, this, &QORrovelle::loadUrl);
    navigation->addWidget(searchBar);

    createAddressKeys();
    createLoadingIndicator();
    connectPageRequests();

    connect(browser, &QWebEngineView::urlChanged, this, &QORrovelle::updateUrl);

    // The history changes as a navigation starts, commits and ends.
    connect(browser, &QWebEngineView::loadStarted, this, &QORrovelle::updateHistoryActions);
    connect(browser, &QWebEngineView::urlChanged, this, &QORrovelle::updateHistoryActions);
    connect(browser, &QWebEngineView::loadFinished, this, &QORrovelle::updateHistoryActions);
    updateHistoryActions();
}

QAction *QORrovelle::addNavigation(QToolBar *bar, const QString &glyph, const QString &name,
                                   const QList<QKeySequence> &keys)
{
    auto *action = new QAction(glyph, this);
    action->setToolTip(name);
    action->setShortcuts(keys);
    bar->addAction(action);
    // A screen reader would read the glyph; the button is named by what it does.
    bar->widgetForAction(action)->setAccessibleName(name);
    return action;
}

void QORrovelle::createAddressKeys()
{
    auto *focusAddress = new QAction(tr("Address"), this);
    focusAddress->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_L), QKeySequence(Qt::Key_F6)});
    connect(focusAddress, &QAction::triggered, this, [this] {
        searchBar->setFocus(Qt::ShortcutFocusReason);
        searchBar->selectAll();
    });
    addAction(focusAddress);

    auto *revert = new QAction(this);
    revert->setShortcut(QKeySequence(Qt::Key_Escape));
    revert->setShortcutContext(Qt::WidgetShortcut);
    connect(revert, &QAction::triggered, this, [this] {
        if (stopAction->isEnabled())
            browser->stop();
        updateUrl(browser->url());
    });
    searchBar->addAction(revert);
}

void QORrovelle::createLoadingIndicator()
{
    loadProgress = new QProgressBar;
    loadProgress->setRange(0, 100);
    loadProgress->setMaximumWidth(160);
    loadProgress->setAccessibleName(tr("Loading"));
    loadProgress->hide();
    statusBar()->addPermanentWidget(loadProgress);

    // On the page only while it loads: at other times a page may want Escape for itself.
    stopAction = new QAction(tr("Stop"), this);
    stopAction->setShortcut(QKeySequence(Qt::Key_Escape));
    stopAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    stopAction->setEnabled(false);
    connect(stopAction, &QAction::triggered, browser, &QWebEngineView::stop);
    browser->addAction(stopAction);

    connect(browser, &QWebEngineView::loadStarted, this, [this] {
        loadProgress->setValue(0);
        loadProgress->show();
        stopAction->setEnabled(true);
    });
    connect(browser, &QWebEngineView::loadProgress, loadProgress, &QProgressBar::setValue);
    connect(browser, &QWebEngineView::loadFinished, this, [this] {
        loadProgress->hide();
        stopAction->setEnabled(false);
    });
}

void QORrovelle::connectPageRequests()
{
    QWebEnginePage *page = browser->page();
    connect(page, &QWebEnginePage::authenticationRequired, this,
            [this](const QUrl &url, QAuthenticator *authenticator) {
                askLogin(url, authenticator, QString());
            });
    connect(page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl &url, QAuthenticator *authenticator, const QString &proxyHost) {
                askLogin(url, authenticator, proxyHost);
            });
    connect(page, &QWebEnginePage::featurePermissionRequested, this, &QORrovelle::askPermission);
    connect(page, &QWebEnginePage::featurePermissionRequestCanceled, this,
            &QORrovelle::withdrawPermissionQuestion);
    // The engine withdraws no request when its page goes away; the question goes with it.
    connect(page, &QWebEnginePage::loadStarted, this, &QORrovelle::withdrawPermissionQuestions);
    connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
    // Every window hears of every download of the shared profile; the one whose page asked
    // takes it, and one that nobody takes is cancelled by the engine.
    connect(sessionProfile(), &QWebEngineProfile::downloadRequested, this,
            &QORrovelle::saveDownload);
}

void QORrovelle::updateHistoryActions()
{
    backAction->setEnabled(browser->history()->canGoBack());
    forwardAction->setEnabled(browser->history()->canGoForward());
}

QORrovelle::~QORrovelle()
{
    // Neither the view nor its page may reach a window that is half gone.
    browser->disconnect(this);
    browser->page()->disconnect(this);
}

QUrl QORrovelle::homeUrl()
{
    return makerUrl(QStringLiteral("/search.html"));
}

void QORrovelle::home()
{
    browser->setUrl(homeUrl());
}

void QORrovelle::loadUrl()
{
    // The text as typed: no scheme is guessed and nothing becomes a search.
    const QUrl url(searchBar->text());
    // The engine asks about a mailto: only for a link followed, not for an address typed.
    if (url.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) == 0) {
        openMailTo(url);
        return;
    }
    browser->setUrl(url);
}

void QORrovelle::updateUrl(const QUrl &url)
{
    searchBar->setText(url.toString());
}

void QORrovelle::mailOpen()
{
    trace("mailOpen");
    openMailWindow();
}

QORMail *QORrovelle::openMailWindow()
{
    if (!maybeDiscardMail())
        return nullptr;
    mail_window = std::make_unique<QORMail>();
    mail_window->show();
    return mail_window.get();
}

bool QORrovelle::maybeDiscardMail()
{
    return !mail_window || mail_window->maybeDiscard();
}

void QORrovelle::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    if (!event->isAccepted())
        return;
    // What the user answered holds until the window is closed.
    permissionAnswers.clear();
    withdrawPermissionQuestions();
    if (opener) {
        // Nothing could show it again. Later, once this event has been handled.
        QMetaObject::invokeMethod(
            opener, [opener = opener, window = this] { opener->forgetWindow(window); },
            Qt::QueuedConnection);
    }
}

QWebEnginePage *QORrovelle::openWindow(QWebEnginePage::WebWindowType)
{
    // Every kind (window, tab, background tab, dialog) gets a window of its own.
    opened_windows.push_back(std::unique_ptr<QORrovelle>(new QORrovelle(nullptr, this)));
    QORrovelle *window = opened_windows.back().get();
    window->show();
    return window->browser->page();
}

void QORrovelle::forgetWindow(QORrovelle *window)
{
    for (auto it = opened_windows.begin(); it != opened_windows.end(); ++it) {
        if (it->get() == window) {
            opened_windows.erase(it);
            return;
        }
    }
}

void QORrovelle::openMailTo(const QUrl &url)
{
    const MailtoDraft draft = readMailto(url);
    // As "M" does, trace line included; unless the user kept the window held before.
    trace("mailOpen");
    if (QORMail *mail = openMailWindow())
        mail->setDraft(draft.to, draft.subject, draft.body);
}

void QORrovelle::refuseCertificate(const QWebEngineCertificateError &error)
{
    const QString text = tr("The certificate of %1 was refused: %2\nNothing was loaded from it.")
                             .arg(siteOf(error.url()), bounded(error.errorDescription()));
    // One box at a time: a page may ask for many things from the same host.
    if (certificateBox)
        return;
    certificateBox = new QMessageBox(QMessageBox::Warning, tr("Certificate refused"), text,
                                     QMessageBox::Ok, this);
    certificateBox->setTextFormat(Qt::PlainText);
    certificateBox->setAttribute(Qt::WA_DeleteOnClose);
    certificateBox->open();
}

void QORrovelle::askLogin(const QUrl &url, QAuthenticator *authenticator, const QString &proxyHost)
{
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Log in"));
    dialog.setMinimumWidth(dialog.fontMetrics().averageCharWidth() * 50);
    auto *layout = new QVBoxLayout(&dialog);
    const QString who =
        proxyHost.isEmpty() ? siteOf(url) : tr("The proxy %1").arg(bounded(proxyHost));
    QString question = tr("%1 asks for a user name and password.").arg(who);
    if (!authenticator->realm().isEmpty())
        question += QLatin1Char('\n') + tr("Realm: %1").arg(bounded(authenticator->realm()));
    auto *label = new QLabel(question);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    layout->addWidget(label);

    auto *form = new QFormLayout;
    auto *user = new QLineEdit;
    user->setAccessibleName(tr("User name"));
    auto *password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(tr("Password"));
    form->addRow(tr("User name:"), user);
    form->addRow(tr("Password:"), password);
    layout->addLayout(form);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Log In"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    if (dialog.exec() == QDialog::Accepted) {
        authenticator->setUser(user->text());
        authenticator->setPassword(password->text());
    } else {
        // A null authenticator tells the engine to show its own page.
        *authenticator = QAuthenticator();
    }
    password->clear();
}

void QORrovelle::askPermission(const QUrl &origin, QWebEnginePage::Feature feature)
{
    const Permission key(origin, feature);
    const auto answered = permissionAnswers.constFind(key);
    if (answered != permissionAnswers.cend()) {
        browser->page()->setFeaturePermission(origin, feature, *answered);
        return;
    }
    if (permissionQuestions.value(key))
        return; // already asked; the answer goes to every request of the kind

    const QString site = bounded(origin.toString(QUrl::RemoveUserInfo | QUrl::RemovePath
                                                 | QUrl::RemoveQuery | QUrl::RemoveFragment));
    auto *box = new QMessageBox(QMessageBox::Question, tr("Permission"),
                                tr("%1 wants to %2.").arg(site, featureWish(feature)),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->addButton(tr("Allow"), QMessageBox::AcceptRole);
    QPushButton *deny = box->addButton(tr("Deny"), QMessageBox::RejectRole);
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    box->setAttribute(Qt::WA_DeleteOnClose);
    permissionQuestions.insert(key, box);
    connect(box, &QMessageBox::finished, this, [this, box, key] {
        if (permissionQuestions.value(key) != box)
            return; // withdrawn
        permissionQuestions.remove(key);
        const auto policy = box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole
                                ? QWebEnginePage::PermissionGrantedByUser
                                : QWebEnginePage::PermissionDeniedByUser;
        permissionAnswers.insert(key, policy);
        browser->page()->setFeaturePermission(key.first, key.second, policy);
    });
    box->open();
}

void QORrovelle::withdrawPermissionQuestion(const QUrl &origin, QWebEnginePage::Feature feature)
{
    const QPointer<QMessageBox> box = permissionQuestions.take(Permission(origin, feature));
    if (box)
        box->reject();
}

void QORrovelle::withdrawPermissionQuestions()
{
    // Denied for the request that waits, and not remembered.
    const auto questions = std::exchange(permissionQuestions, {});
    for (auto question = questions.cbegin(); question != questions.cend(); ++question) {
        browser->page()->setFeaturePermission(question.key().first, question.key().second,
                                              QWebEnginePage::PermissionDeniedByUser);
        if (question.value())
            question.value()->reject();
    }
}

void QORrovelle::savePage()
{
    // Named after the page, without what a file name cannot hold.
    QString name = bounded(browser->title().isEmpty() ? siteOf(browser->url()) : browser->title());
    for (QChar &c : name) {
        if (c.category() == QChar::Other_Control || QStringLiteral("/\\:*?\"<>|").contains(c))
            c = QLatin1Char('_');
    }
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Save Page"), name + QStringLiteral(".html"));
    if (path.isEmpty())
        return;
    const QString shown = QDir::toNativeSeparators(path);
    statusBar()->showMessage(tr("Saving %1").arg(shown));
    const QPointer<QORrovelle> self(this);
    browser->page()->toHtml([self, path, shown](const QString &html) {
        if (!self)
            return;
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(html.toUtf8()) >= 0 && file.commit())
            self->statusBar()->showMessage(tr("Saved %1").arg(shown));
        else
            self->statusBar()->showMessage(
                tr("Could not save %1: %2").arg(shown, file.errorString()));
    });
}

void QORrovelle::saveDownload(QWebEngineDownloadItem *download)
{
    if (download->page() != browser->page()
        || download->state() != QWebEngineDownloadItem::DownloadRequested)
        return;
    // The engine's name for it, in the dialog's own folder.
    const QString path =
        QFileDialog::getSaveFileName(this, tr("Save File"), download->downloadFileName());
    if (path.isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo target(path);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    followDownload(download);
    download->accept();
}

void QORrovelle::followDownload(QWebEngineDownloadItem *download)
{
    const QString name = QDir::toNativeSeparators(
        QDir(download->downloadDirectory()).filePath(download->downloadFileName()));
    connect(download, &QWebEngineDownloadItem::downloadProgress, this,
            [this, name](qint64 received, qint64 total) {
                if (total > 0)
                    statusBar()->showMessage(
                        tr("Downloading %1: %2%").arg(name).arg(received * 100 / total));
                else
                    statusBar()->showMessage(
                        tr("Downloading %1: %2 KB").arg(name).arg(received / 1024));
            });
    connect(download, &QWebEngineDownloadItem::finished, this, [this, download, name] {
        switch (download->state()) {
        case QWebEngineDownloadItem::DownloadCompleted:
            statusBar()->showMessage(tr("Saved %1").arg(name));
            break;
        case QWebEngineDownloadItem::DownloadCancelled:
            statusBar()->showMessage(tr("Download of %1 cancelled").arg(name));
            break;
        default:
            statusBar()->showMessage(
                tr("Download of %1 failed: %2").arg(name, download->interruptReasonString()));
            break;
        }
    });
    statusBar()->showMessage(tr("Downloading %1").arg(name));
}
