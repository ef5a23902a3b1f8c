#include "NotificationCenter.h"

namespace glimmora {

void NotificationCenter::post(const QString& name, const QVariant& object) { emit posted(name, object); }

} // namespace glimmora
