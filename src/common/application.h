#pragma once

/// What the process needs before the application object exists: a standard output that is safe
/// for trace lines, shared OpenGL contexts for the web engine, high-DPI scaling, and no shader
/// caches on disk.
void prepareProcess();

/// Gives the application object its identity on the desktop (name, version, desktop entry,
/// window icon) and keeps Qt's own per-user settings off the disk.
void identifyApplication();
