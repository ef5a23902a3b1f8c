#include "UserError.h"

namespace glimmora {

const char* UserError::what() const noexcept
{
    whatUtf8_ = description().toUtf8();
    return whatUtf8_.constData();
}

} // namespace glimmora
