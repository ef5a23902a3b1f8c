#include "ApiError.h"

#include <utility>

namespace glimmora {

const char* RequestError::what() const noexcept
{
    whatUtf8_ = description().toUtf8();
    return whatUtf8_.constData();
}

ApiError::ApiError(int status_, QString message_) : status(status_), message(std::move(message_)) {}

TransportError::TransportError(QNetworkReply::NetworkError code_, QString text_)
    : code(code_), text(std::move(text_))
{
}

} // namespace glimmora
