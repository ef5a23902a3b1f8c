#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>

namespace glimmora {

// What a visitor typed into a screen that was closed before it was sent,
// kept for the run so the screen opened again shows it. Only in memory:
// a greeting or an address never reaches the disk this way.
class Drafts {
public:
    QVariantMap value(const QString& key) const { return drafts_.value(key); }
    void setValue(const QString& key, const QVariantMap& draft) { drafts_.insert(key, draft); }
    void remove(const QString& key) { drafts_.remove(key); }

private:
    QHash<QString, QVariantMap> drafts_;
};

} // namespace glimmora
