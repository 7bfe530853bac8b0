/*
 * Renders SVG resources into transparent pixmaps of the size asked, and builds the server's icon
 * from five square sizes and its splash from one; an invalid resource leaves the pixmap fully
 * transparent.
 */
#include "server/ui/Artwork.h"

#include <QPainter>
#include <QSvgRenderer>

QPixmap RenderServerPicture(const char* resource, QSize size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QString::fromLatin1(resource));
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    return pixmap;
}

QIcon ServerIcon()
{
    QIcon icon;
    for (int side : {16, 22, 32, 48, 64})
        icon.addPixmap(RenderServerPicture(":/server/server-tray.svg", QSize(side, side)));
    return icon;
}

QPixmap ServerSplash()
{
    return RenderServerPicture(":/server/server-splash.svg", QSize(489, 280));
}
