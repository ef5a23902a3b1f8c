#include "PhotoWidthUrl.h"

#include <algorithm>
#include <cmath>

namespace glimmora {

QUrl photoUrlForWidth(const QUrl& photoUrl, qreal drawnWidth, qreal devicePixelRatio)
{
    const qreal pixels = drawnWidth * devicePixelRatio;
    if (!(pixels > 0) || !std::isfinite(pixels))
        return photoUrl;
    // A hair over a whole pixel from float layout must not ask for one more.
    const int w = std::clamp(int(std::ceil(pixels - 1e-6)), 1, 10000);
    // Appended to the encoded query as it is: a round trip through QUrlQuery
    // could decode the token's "%2B" to a "+", which the server reads as a space.
    QUrl url = photoUrl;
    url.setQuery(photoUrl.query(QUrl::FullyEncoded) + QStringLiteral("&w=") + QString::number(w), QUrl::StrictMode);
    return url;
}

} // namespace glimmora
