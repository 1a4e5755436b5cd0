#include "config/basicTokens.h"

#include "config/base64.h"
#include "config/config.h"
#include "runtime/logger.h"
#include "util/constantTime.h"
#include "util/stringUtil.h"

#include <mutex>
#include <utility>

namespace {

// Both maps of one rebuild, published together so a reader never pairs an old source map with a new admin map.
struct tokenTables {
    basicTokenMap source;
    basicTokenMap admin;
};

struct tokenStore {
    std::mutex lock; // leaf lock: guards only the pointer below
    std::shared_ptr<const tokenTables> current = std::make_shared<const tokenTables>();
};

// Built on first use, so a reader running during static initialisation finds it ready.
tokenStore &store() {
    static tokenStore s;
    return s;
}

std::shared_ptr<const tokenTables> currentTokens() {
    std::lock_guard<std::mutex> g(store().lock);
    return store().current;
}

std::string entryOf(const basicTokenMap &map, std::size_t sid) {
    auto it = map.find(sid);
    return it == map.end() ? std::string() : it->second;
}

void logError(const std::string &text) { BRQ_logger::logger::log(BRQ_logger::makeErrorMessage(text)); }

} // namespace

std::string basicToken(const std::string &password) { return base64Encode("admin:" + password); }

std::shared_ptr<const basicTokenMap> passwordTokens() {
    auto t = currentTokens();
    return std::shared_ptr<const basicTokenMap>(t, &t->source);
}

std::shared_ptr<const basicTokenMap> adminPasswordTokens() {
    auto t = currentTokens();
    return std::shared_ptr<const basicTokenMap>(t, &t->admin);
}

std::string passwordToken(std::size_t sid) { return entryOf(currentTokens()->source, sid); }

std::string adminPasswordToken(std::size_t sid) { return entryOf(currentTokens()->admin, sid); }

bool credentialMatchesToken(const std::string &credential, const std::string &token) {
    return !credential.empty() && !token.empty() && constantTimeEquals(credential, token);
}

void publishBasicTokens(basicTokenMap source, basicTokenMap admin) {
    auto fresh = std::make_shared<tokenTables>();
    fresh->source = std::move(source);
    fresh->admin = std::move(admin);
    std::lock_guard<std::mutex> g(store().lock);
    store().current = std::move(fresh);
}
bool config::setupPasswords(const streamConfigMap &records) {
    const std::string globalPassword = m_password.value();
    const std::string globalAdminPassword = m_adminpassword.value();
    basicTokenMap source{{0, basicToken(globalPassword)}};
    basicTokenMap admin{{0, basicToken(globalAdminPassword)}};
    // Equal global passwords are the run sequence's stand-in for a missing adminpassword (it refuses equal ones
    // given in the file): a stream left with that one password is then administered with it, not refused.
    const bool adminUsesSourcePassword = !globalPassword.empty() && globalAdminPassword == globalPassword;
    bool failed = false;
    for (const auto &kv : records) {
        const std::string s = tosUnsignedLong(kv.first);
        std::string adminPassword = kv.second.m_adminPassword.empty() ? globalAdminPassword : kv.second.m_adminPassword;
        const std::string password = kv.second.m_password.empty() ? globalPassword : kv.second.m_password;
        const bool onlyTheSourcePassword = adminUsesSourcePassword && adminPassword == globalPassword;
        if (!adminPassword.empty() && adminPassword == password && !onlyTheSourcePassword) {
            logError("[CONFIG] Stream " + s + " cannot have matching passwords for `adminpassword' and `password'.");
            failed = true;
        }
        if (adminPassword.empty()) {
            adminPassword = password;
            if (adminPassword.empty()) {
                logError("[CONFIG] Stream " + s + " does not have any passwords specified.");
                failed = true;
            }
        }
        source[kv.first] = basicToken(password);
        admin[kv.first] = basicToken(adminPassword);
    }
    publishBasicTokens(std::move(source), std::move(admin));
    return failed;
}
