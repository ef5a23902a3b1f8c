#include "StartupGate.h"

namespace glimmora {

StartupGate& StartupGate::shared()
{
    static auto* gate = new StartupGate();
    return *gate;
}

void StartupGate::setOpen(bool open)
{
    if (open == open_)
        return;
    open_ = open;
    emit openChanged();
}

} // namespace glimmora
