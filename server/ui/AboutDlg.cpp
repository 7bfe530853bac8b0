#include "server/ui/AboutDlg.h"

#include "server/ui/Artwork.h"

#include <QLabel>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("aboutBox"));
    // Not shown (the box has no caption), but it names the window for the
    // window list and for tools.
    setWindowTitle(QStringLiteral("About Quorvane Tarnwick Server"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("picture"));
    picture->setPixmap(ServerSplash());
    // Clicks on the picture reach the dialog.
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(picture);
    setFixedSize(489, 280);
}

void CAboutDlg::mousePressEvent(QMouseEvent*)
{
    done(0);
}
