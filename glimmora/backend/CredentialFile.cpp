#include "TokenStore.h"

#include "PrivateFolder.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace glimmora {

namespace {

// Every write goes through here: open with 0600, write all, fsync, rename
// over the old file, fsync the folder so the rename itself is on disk.
bool writeWhole(const QString& folder, const QString& path, const QByteArray& data)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temp = target + ".tmp";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A left-over temp file of an earlier run may carry other bits.
    bool ok = ::fchmod(fd, 0600) == 0;
    qsizetype written = 0;
    while (ok && written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += n;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    syncFolder(folder);
    return true;
}

// A token file that came back looser than we write it (restored from a
// backup, copied by hand) is narrowed at the first read rather than left
// readable until the next save; only when it and its folder are ours.
void narrowExisting(const QString& folder, const QString& path)
{
    const QByteArray file = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return;
    if ((st.st_mode & 077) != 0)
        ::chmod(file.constData(), 0600);
    preparePrivateFolder(folder);
}

class FileBackend final : public CredentialBackend {
public:
    explicit FileBackend(QString folder) : shared_(std::make_shared<Shared>())
    {
        shared_->folder = std::move(folder);
        shared_->path = credentialFileName(shared_->folder);
    }

    CredentialStoreKind kind() const override { return CredentialStoreKind::file; }

    // The file work is handed to the pool by plain functions: GCC 12
    // mishandles lambda captures of a coroutine's arguments.
    QCoro::Task<std::optional<QByteArray>> read(QString account) override
    {
        QFuture<std::optional<QByteArray>> done = readLater(shared_, account);
        std::optional<QByteArray> result = co_await done;
        co_return result;
    }

    QCoro::Task<bool> write(QString account, QByteArray data) override
    {
        QFuture<bool> done = changeLater(shared_, account, QString::fromLatin1(data.toBase64()));
        const bool ok = co_await done;
        co_return ok;
    }

    QCoro::Task<bool> remove(QString account) override
    {
        QFuture<bool> done = changeLater(shared_, account, std::nullopt);
        const bool ok = co_await done;
        co_return ok;
    }

private:
    // Lives on with a worker that is still writing when the store goes.
    struct Shared {
        std::mutex mutex;
        QString folder;
        QString path;

        // nullopt: the file is there but cannot be read as ours.
        std::optional<QJsonObject> readEntries() const
        {
            QFile file(path);
            if (!file.exists())
                return QJsonObject{};
            if (!file.open(QIODevice::ReadOnly))
                return std::nullopt;
            const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
            if (!doc.isObject())
                return std::nullopt;
            return doc.object();
        }

        // nullopt deletes the entry; the last entry gone takes the file
        // with it, so an emptied store lets the keyring back in.
        bool change(const QString& account, const std::optional<QString>& value)
        {
            const std::lock_guard lock(mutex);
            std::optional<QJsonObject> entries = readEntries();
            // A file we cannot read is not overwritten: it may hold tokens
            // that were shown once only.
            if (!entries)
                return false;
            if (value)
                entries->insert(account, *value);
            else if (!entries->contains(account))
                return true;
            else
                entries->remove(account);
            if (entries->isEmpty()) {
                return !QFile::exists(path) || QFile::remove(path);
            }
            if (!preparePrivateFolder(folder))
                return false;
            return writeWhole(folder, path, QJsonDocument(*entries).toJson(QJsonDocument::Compact));
        }
    };

    static QFuture<std::optional<QByteArray>> readLater(std::shared_ptr<Shared> shared, QString account)
    {
        return QtConcurrent::run([shared = std::move(shared), account = std::move(account)] {
            const std::lock_guard lock(shared->mutex);
            narrowExisting(shared->folder, shared->path);
            const auto entries = shared->readEntries();
            if (!entries)
                return std::optional<QByteArray>();
            const QJsonValue value = entries->value(account);
            if (!value.isString())
                return std::optional<QByteArray>();
            return std::optional<QByteArray>(QByteArray::fromBase64(value.toString().toLatin1()));
        });
    }

    static QFuture<bool> changeLater(std::shared_ptr<Shared> shared, QString account, std::optional<QString> value)
    {
        return QtConcurrent::run([shared = std::move(shared), account = std::move(account), value = std::move(value)] {
            return shared->change(account, value);
        });
    }

    std::shared_ptr<Shared> shared_;
};

QDBusMessage callSecretService(const QDBusConnection& bus, const QString& path, const QString& interface,
                               const QString& method, const QVariantList& arguments)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path, interface, method);
    message.setArguments(arguments);
    // Never start the service by asking: a kiosk without a desktop session
    // would get a keyring daemon that wants a password.
    message.setAutoStartService(false);
    return bus.call(message, QDBus::Block, 2000);
}

} // namespace

QString credentialFileName(const QString& folder) { return folder + QStringLiteral("/tokens.json"); }

std::unique_ptr<CredentialBackend> makeFileBackend(const QString& folder)
{
    return std::make_unique<FileBackend>(folder);
}

bool secretServiceUnlocked()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value())
        return false;
    // Without a default collection the first write would ask to create one
    // ("Choose password for new keyring"), with a locked one to unlock it.
    const QDBusMessage alias = callSecretService(bus, QStringLiteral("/org/freedesktop/secrets"),
                                                 QStringLiteral("org.freedesktop.Secret.Service"),
                                                 QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    if (alias.type() != QDBusMessage::ReplyMessage || alias.arguments().isEmpty())
        return false;
    const QString collection = alias.arguments().constFirst().value<QDBusObjectPath>().path();
    if (collection.isEmpty() || collection == QLatin1String("/"))
        return false;
    const QDBusMessage locked =
        callSecretService(bus, collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                          {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().isEmpty())
        return false;
    const QVariant value = locked.arguments().constFirst().value<QDBusVariant>().variant();
    return value.metaType().id() == QMetaType::Bool && !value.toBool();
}

std::unique_ptr<CredentialBackend> chooseCredentialBackend(const QString& service, const QString& folder,
                                                           bool keyringUnlocked)
{
    if (!QFileInfo::exists(credentialFileName(folder)) && keyringUnlocked)
        return makeKeychainBackend(service);
    return makeFileBackend(folder);
}

} // namespace glimmora
