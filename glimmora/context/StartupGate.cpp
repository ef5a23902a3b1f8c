#include "StartupGate.h"

namespace glimmora {

void StartupGate::setOpen(bool open)
{
    if (open == open_)
        return;
    open_ = open;
    emit openChanged();
}

} // namespace glimmora
