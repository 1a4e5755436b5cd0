// The port options as the files gave them. The typed values alone cannot be judged: the decimal reader takes
// "abc" as 0 and "8000abc" as 8000, and a socket would take 70000 as 4464, so the start-up checks the texts.

#include "config/config.h"

#include <stdexcept>
#include <vector>

namespace {

// What a port option takes besides a port from 1 to 65535.
struct portRule {
    const char *name;
    bool minusOne; // -1 stands for the option's default
    bool belowOne; // any value below 1 disables the socket
    const char *use;
};

const portRule portRules[] = {
    {"portbase", false, false, "a whole number from 1 to 65535"},
    {"publicport", true, false, "a whole number from 1 to 65535, or -1 for the base port"},
    {"portlegacy", true, true,
     "a whole number from 1 to 65535, -1 for the base port + 1, or one below 1 to disable it"},
    {"flashpolicyserverport", true, false, "a whole number from 1 to 65535, or -1 for none"},
    {"streamportlegacy", true, false, "a whole number from 1 to 65535, or -1 for none"},
};

const portRule *portRuleFor(const std::string &name) {
    for (const portRule &rule : portRules)
        if (name == rule.name)
            return &rule;
    return nullptr;
}

// An optional sign and at least one digit, nothing else.
bool isWholeNumber(const std::string &text) {
    const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

bool accepts(const portRule &rule, const std::string &text) {
    if (!isWholeNumber(text))
        return false;
    // The reading the option itself holds, so the judged value is the one the sockets would use.
    const int port = optionText::toInt(text);
    return (port >= 1 && port <= 65535) || (rule.minusOne && port == -1) || (rule.belowOne && port < 1);
}

} // namespace

void config::recordPortText(const std::string &name, std::size_t sid, const std::string &text) {
    if (portRuleFor(name))
        m_portTexts[{name, sid}] = text;
}

std::vector<config::portProblem> config::portProblems() const {
    BRQ_namespace::mutexLocker guard(m_lock);
    std::vector<portProblem> problems;
    for (const auto &kv : m_portTexts) {
        const portRule &rule = *portRuleFor(kv.first.first);
        if (accepts(rule, kv.second))
            continue;
        const std::size_t sid = kv.first.second;
        const std::string option = kv.first.first + (sid != 0 ? "_" + std::to_string(sid) : std::string());
        problems.push_back(
            {option, logPrefix() + "Invalid port value `" + kv.second + "' for " + option + ": use " + rule.use});
    }
    const auto base = m_portTexts.find({"portbase", 0});
    if (base == m_portTexts.end() || !accepts(*portRuleFor("portbase"), base->second) || m_portlegacy.value() != -1)
        return problems;
    // A socket would take the port number cut to 16 bits, and the kernel would choose one for 65536.
    const long long derived = static_cast<long long>(optionText::toInt(base->second)) + 1;
    if (derived > 65535)
        problems.push_back({"portbase", logPrefix() + "Invalid port value `" + base->second +
                                            "' for portbase: the legacy source port would be " +
                                            std::to_string(derived) +
                                            " (the base port + 1); use a whole number from 1 to 65534, or set "
                                            "portlegacy"});
    return problems;
}

void config::checkPortOptions() const {
    const std::vector<portProblem> problems = portProblems();
    if (!problems.empty())
        throw std::runtime_error(problems.front().text);
}
