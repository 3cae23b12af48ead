#pragma once

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace Tarvio::Testing {

// Data as another program hands it over, on the clipboard or in a drop: each format's bytes as
// they came, for Qt to convert on request, as it does with the display's data. (setData would
// parse a URI list into addresses at once.)
class ForeignMimeData : public QMimeData {
public:
    explicit ForeignMimeData(QList<QPair<QString, QByteArray>> formats) : formats_(std::move(formats)) {}

    QStringList formats() const override {
        QStringList names;
        for (const auto& format : formats_) names << format.first;
        return names;
    }

protected:
    QVariant retrieveData(const QString& name, QMetaType) const override {
        for (const auto& [format, bytes] : formats_)
            if (format == name) return bytes;
        return {};
    }

private:
    QList<QPair<QString, QByteArray>> formats_;
};

}  // namespace Tarvio::Testing
