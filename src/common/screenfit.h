#pragma once

#include <QRect>

class QWidget;

/// The frame rectangle moved, then shrunk, into the available area: unchanged where it fits.
QRect fittedFrame(const QRect &frame, const QRect &available);

/// Keeps a top-level window's geometry where its frame fits the available area of its screen,
/// and otherwise moves it, then shrinks it, into that area. Call after setting the geometry; the
/// fit happens when the window is first shown, and once more as soon as the window manager's
/// frame is known.
void fitToScreen(QWidget *window);
