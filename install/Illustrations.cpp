// ShowBitmap / HideBitmap: the setup's illustrations, each a child widget
// over the setup window that shows one of our pictures.
#include "install/TwInstall.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSvgRenderer>

#include <dlfcn.h>
#include <mutex>

namespace {

// The illustrations' size: 327 x 174 dialog units of the 8-point dialog font.
constexpr int kWidth = 490;
constexpr int kHeight = 283;
constexpr int kPictureCount = 5;

std::mutex g_mutex;
QPointer<QLabel> g_shown;
void* g_selfReference = nullptr;

QPixmap Picture(int index)
{
    QSvgRenderer renderer(QString(":/twinstall/setup-%1.svg").arg(index));
    QPixmap pixmap(kWidth, kHeight);
    if (!renderer.isValid())
        return {};
    pixmap.fill(Qt::white);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

void HideLocked()
{
    if (g_shown)
        delete g_shown.data();
    g_shown = nullptr;
    if (g_selfReference)
        ::dlclose(g_selfReference);
    g_selfReference = nullptr;
}

} // namespace

extern "C" int ShowBitmap(void* window, uint32_t* value, const char*)
{
    auto* setup = static_cast<QWidget*>(window);
    if (!setup || !value || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    // One illustration at a time: a second call replaces the first instead
    // of leaving it behind unreachable.
    HideLocked();

    // Room for the picture: the setup's own controls move to its bottom edge.
    const QRect client = setup->contentsRect();
    for (QObject* object : setup->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (!child || child->isWindow())
            continue;
        child->move(child->x(), client.height() - child->height() - 2);
        child->update();
    }

    const int index = int(*value);
    if (index < 0 || index >= kPictureCount)
        return 0;
    QPixmap picture = Picture(index);
    if (picture.isNull())
        return 0;
    auto* label = new QLabel(setup);
    label->setObjectName(QString("twinstall-illustration-%1").arg(index));
    label->setPixmap(picture);
    const int w = kWidth, h = kHeight;
    label->setGeometry(client.width() / 2 - w / 2, client.height() / 2 - h / 2 - 50, w, h - 2);
    label->show();
    setup->update();
    g_shown = label;

    // The picture's code must stay while it is on show, even if the setup
    // program unloads this library meanwhile.
    Dl_info self {};
    if (::dladdr(reinterpret_cast<void*>(&ShowBitmap), &self) && self.dli_fname)
        g_selfReference = ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    return 1;
}

extern "C" int HideBitmap(void*, uint32_t*, const char*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    HideLocked();
    return 1;
}
