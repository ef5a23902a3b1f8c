#include "PhotoListModel.h"

#include "InstanceConfig.h"
#include "PhotoWidthUrl.h"

#include <QSet>

#include <algorithm>

namespace glimmora {

PhotoListModel::PhotoListModel(QObject* parent) : QAbstractListModel(parent) {}

void PhotoListModel::setInstance(InstanceConfig* instance)
{
    if (instance == instance_)
        return;
    if (instance_)
        disconnect(instance_, nullptr, this, nullptr);
    instance_ = instance;
    // A photo URL is formed from the base URL at the time it is read.
    if (instance_)
        connect(instance_, &InstanceConfig::baseUrlChanged, this, &PhotoListModel::urlsChanged);
    urlsChanged();
}

void PhotoListModel::setToken(const QString& token)
{
    if (token == token_)
        return;
    token_ = token;
    urlsChanged();
}

void PhotoListModel::setCellWidth(qreal width)
{
    if (qFuzzyCompare(width + 1, cellWidth_ + 1))
        return;
    cellWidth_ = width;
    emit cellWidthChanged();
    urlsChanged();
}

void PhotoListModel::setDevicePixelRatio(qreal ratio)
{
    if (qFuzzyCompare(ratio, devicePixelRatio_))
        return;
    devicePixelRatio_ = ratio;
    emit devicePixelRatioChanged();
    urlsChanged();
}

void PhotoListModel::urlsChanged()
{
    if (!ids_.isEmpty())
        emit dataChanged(index(0), index(int(ids_.size()) - 1), {UrlRole});
}

void PhotoListModel::setIds(const QList<qint64>& ids)
{
    // Not QList's ==: Qt 6.4 hands memcmp a null pointer for empty lists.
    if (std::equal(ids.begin(), ids.end(), ids_.begin(), ids_.end()))
        return;
    const int before = count();
    const QSet<qint64> wanted(ids.begin(), ids.end());
    if (wanted.size() != ids.size()) {
        // Duplicate ids cannot be matched one to one: start over.
        beginResetModel();
        ids_ = ids;
        endResetModel();
    } else {
        // Drop the photos that are gone, from the back so rows stay valid.
        for (int row = int(ids_.size()) - 1; row >= 0; --row) {
            if (wanted.contains(ids_[row]))
                continue;
            int first = row;
            while (first > 0 && !wanted.contains(ids_[first - 1]))
                --first;
            beginRemoveRows({}, first, row);
            ids_.remove(first, row - first + 1);
            endRemoveRows();
            row = first;
        }
        // Every remaining id is wanted; bring each row into place in turn.
        for (int row = 0; row < ids.size(); ++row) {
            if (row < ids_.size() && ids_[row] == ids[row])
                continue;
            const qsizetype from = ids_.indexOf(ids[row], row);
            if (from > row) {
                beginMoveRows({}, int(from), int(from), {}, row);
                ids_.move(from, row);
                endMoveRows();
            } else {
                beginInsertRows({}, row, row);
                ids_.insert(row, ids[row]);
                endInsertRows();
            }
        }
    }
    if (count() != before)
        emit countChanged();
}

int PhotoListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant PhotoListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const qint64 id = ids_[index.row()];
    switch (role) {
    case PhotoIdRole:
        return id;
    case UrlRole:
        return instance_ ? QVariant(photoUrlForWidth(instance_->photoUrl(id, token_), cellWidth_, devicePixelRatio_))
                         : QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> PhotoListModel::roleNames() const { return {{PhotoIdRole, "photoId"}, {UrlRole, "url"}}; }

} // namespace glimmora
