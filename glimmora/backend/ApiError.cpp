#include "ApiError.h"

#include <utility>

namespace glimmora {

ApiError::ApiError(int status_, QString message_) : status(status_), message(std::move(message_)) {}

TransportError::TransportError(QNetworkReply::NetworkError code_, QString text_) : code(code_), text(std::move(text_))
{
}

} // namespace glimmora
