#include "NotificationCenter.h"

namespace glimmora {

NotificationCenter& NotificationCenter::shared()
{
    // Never destroyed, like the platform's default centre.
    static auto* center = new NotificationCenter();
    return *center;
}

void NotificationCenter::post(const QString& name, const QVariant& object)
{
    emit posted(name, object);
}

} // namespace glimmora
