#pragma once

#include <QString>

#include <array>
#include <optional>

namespace glimmora {

// The role whose screen is shown over the chooser. Identified by its id; the
// visitor's token is payload, not part of the id.
struct RoleSheet {
    enum class Role { visitor, selfie, photographer, robot, display, admin };
    static constexpr std::array<Role, 6> allRoles{Role::visitor, Role::selfie,  Role::photographer,
                                                  Role::robot,   Role::display, Role::admin};

    Role role = Role::visitor;
    // Only for visitor: the gallery token to open, if any.
    std::optional<QString> token;

    static RoleSheet visitor(std::optional<QString> token = std::nullopt) { return {Role::visitor, std::move(token)}; }
    static RoleSheet of(Role r) { return {r, std::nullopt}; }

    // "visitor", "selfie", "photographer", "robot", "display", "admin".
    static QString idOf(Role r)
    {
        switch (r) {
        case Role::visitor:
            return QStringLiteral("visitor");
        case Role::selfie:
            return QStringLiteral("selfie");
        case Role::photographer:
            return QStringLiteral("photographer");
        case Role::robot:
            return QStringLiteral("robot");
        case Role::display:
            return QStringLiteral("display");
        case Role::admin:
            return QStringLiteral("admin");
        }
        return {};
    }
    static std::optional<Role> roleForId(const QString& id)
    {
        for (Role r : allRoles)
            if (idOf(r) == id)
                return r;
        return std::nullopt;
    }

    QString id() const { return idOf(role); }

    friend bool operator==(const RoleSheet&, const RoleSheet&) = default;
};

} // namespace glimmora
