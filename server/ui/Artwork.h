#pragma once
// The server's own pictures (resources/server-*.svg), drawn at the size asked.
#include <QIcon>
#include <QPixmap>
#include <QSize>

// The tray and window icon.
QIcon ServerIcon();
// The picture of the about box and the start-up notice (489 x 280).
QPixmap ServerSplash();
QPixmap RenderServerPicture(const char* resource, QSize size);
