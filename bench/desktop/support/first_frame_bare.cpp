// The start-up benchmark's anchor: the least a Qt Quick program does before its first frame,
// one QQuickView with one Text, in an executable that links Qt Quick and nothing else.

#include <QGuiApplication>
#include <QQuickView>
#include <QUrl>

#include "first_frame.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setSource(QUrl(QStringLiteral("qrc:/first_frame_bare/Bare.qml")));
    if (view.status() != QQuickView::Ready) return 1;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(540, 710);
    FirstFrame::ExitOnFirstFrame(&view);
    view.show();
    return app.exec();
}
