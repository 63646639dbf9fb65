#pragma once

#include <QRect>

class QMainWindow;
class QWidget;

/// The frame rectangle moved, then shrunk, into the available area: unchanged where it fits.
QRect fittedFrame(const QRect &frame, const QRect &available);

/// Keeps a top-level window's geometry where its frame fits the available area of its screen,
/// and otherwise moves it, then shrinks it, into that area. Call after setting the geometry; the
/// fit happens when the window is first shown, and once more as soon as the window manager's
/// frame is known.
void fitToScreen(QWidget *window);

/// Makes content the window's central widget, inside a scroll area that takes no room of its
/// own. Where the window's screen holds the content's minimum size, that stays the window's
/// minimum and no scroll bar shows; where it does not, the window may be as small as the
/// screen's available area and the content scrolls, a control that gets the focus scrolled into
/// view. For windows whose central widget is all they show (no menu, tool or status bar).
void setScrollingCentralWidget(QMainWindow *window, QWidget *content);
