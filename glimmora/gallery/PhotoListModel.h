#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace glimmora {

class InstanceConfig;

// The gallery's photos as rows keyed by photo id. A new list is applied as
// removals, moves and insertions, so the cells of photos that stay keep
// their loaded image when a poll brings one more photo.
class PhotoListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // How wide a cell is drawn, in points, and the screen's pixels per point:
    // the photo URLs ask the server for that many pixels (photoUrlForWidth).
    Q_PROPERTY(qreal cellWidth READ cellWidth WRITE setCellWidth NOTIFY cellWidthChanged)
    Q_PROPERTY(qreal devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY devicePixelRatioChanged)
public:
    enum Role { PhotoIdRole = Qt::UserRole + 1, UrlRole };

    explicit PhotoListModel(QObject* parent = nullptr);

    // Where the photo URLs point; none gives no URLs.
    void setInstance(InstanceConfig* instance);
    // The token every photo URL carries.
    void setToken(const QString& token);
    void setIds(const QList<qint64>& ids);
    const QList<qint64>& ids() const { return ids_; }
    int count() const { return int(ids_.size()); }
    qreal cellWidth() const { return cellWidth_; }
    void setCellWidth(qreal width);
    qreal devicePixelRatio() const { return devicePixelRatio_; }
    void setDevicePixelRatio(qreal ratio);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    void cellWidthChanged();
    void devicePixelRatioChanged();

private:
    void urlsChanged();

    QList<qint64> ids_;
    QString token_;
    qreal cellWidth_ = 0;
    qreal devicePixelRatio_ = 1;
    QPointer<InstanceConfig> instance_;
};

} // namespace glimmora
