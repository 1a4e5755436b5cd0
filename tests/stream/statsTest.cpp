/*
 * Checks the register that admits listeners to streams, counts them and marks them as kicked. The
 * fixture hands it limits, a debug switch and a clock through callbacks, so a test changes a field
 * and the next call sees it. Listeners are added, then read back through getStats, getClientData
 * or their own kicked flag. Kicking sets a mark only; a listener counts until removeClient is
 * called for it. Peaks and hits outlive the listeners, so tests with several cases use fresh
 * stream ids or a fresh register.
 */
#include "stream/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/logger.h"

namespace {

// Adds nothing of its own: the tests need the uid, the kicked flag and an address that identifies
// the listener.
class listener : public clientProtocol {};

// getStats outputs in their order.
struct figures {
    // The order matters, since the tests fill this by position: figures{1, 0, 0, 1, 1, 1, 2} is
    // one listener, one new connect, peak 1, one unique address and two hits.
    int listeners, avgTime, newSessions, newConnects, peak, unique, hits;
    bool operator==(const figures &o) const {
        return listeners == o.listeners && avgTime == o.avgTime && newSessions == o.newSessions &&
               newConnects == o.newConnects && peak == o.peak && unique == o.unique && hits == o.hits;
    }
};

// A register whose limits, debug switch and clock the test sets.
class StatsTest : public testing::Test {
protected:
    StatsTest() : reg(makeEnvironment()) {}

    // The callbacks read the fixture's fields at the moment of each call, so the register must not
    // be used after the fixture is gone.
    stats::environment makeEnvironment() {
        stats::environment env;
        env.serverMaxUser = [this]() { return maxUser; };
        // 0 stands for no stream limit. The count check keeps a mere question from adding an entry
        // to the map.
        env.streamMaxUser = [this](stats::streamID_t sid) { return streamMax.count(sid) ? streamMax[sid] : 0u; };
        env.debug = [this]() { return debug; };
        env.now = [this]() { return now; };
        return env;
    }

    // Each listener has its own allocation, so the returned reference stays valid when the vector
    // grows.
    listener &newListener() {
        listeners.push_back(std::make_unique<listener>());
        return *listeners.back();
    }

    // Adds a listener from 10.0.0.<n>; the result of addClient.
    int add(stats::streamID_t sid, listener &l, bool reserved = false, const std::string &agent = "Player",
            const std::string &address = "") {
        // The number is how many listeners exist now, not which one is added. With add(1,
        // newListener()) each newcomer gets a new address, but two listeners made first and added
        // afterwards share one. Tests that count unique addresses pass them explicitly.
        const std::string ip = address.empty() ? "10.0.0." + std::to_string(listeners.size()) : address;
        return reg.addClient(sid, &l, "host-" + ip, ip, 4000, agent, reserved, 2);
    }

    // With mark set, the new sessions and connects returned here are noted as reported and are
    // missing from the next call.
    figures statsOf(stats::streamID_t sid, bool mark = false) {
        figures f{};
        reg.getStats(sid, f.listeners, f.avgTime, f.newSessions, f.newConnects, f.peak, f.unique, f.hits, mark);
        return f;
    }

    unsigned maxUser = 32;
    std::map<stats::streamID_t, unsigned> streamMax;
    bool debug = false;
    time_t now = 1000000;
    std::vector<std::unique_ptr<listener>> listeners; // outlive the register's records
    // Declared last, so it is built after the fields its callbacks read and destroyed before the
    // listeners it points to.
    stats::listenerRegister reg;
};

// Lets a failed comparison print the seven numbers instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const figures &f) {
    return out << "{" << f.listeners << "," << f.avgTime << "," << f.newSessions << "," << f.newConnects << ","
               << f.peak << "," << f.unique << "," << f.hits << "}";
}

} // namespace

// The rising order matters beyond uniqueness, because the listener pushed out for a reserved
// newcomer is picked in uid order. Zero is left free, so kicking uid 0 hits nobody.
TEST(ClientProtocol, UidsAreUniqueNonZeroAndRising) {
    std::vector<std::unique_ptr<listener>> ls;
    std::set<uint32_t> seen;
    for (int i = 0; i < 100; ++i) {
        ls.push_back(std::make_unique<listener>());
        EXPECT_NE(ls.back()->uid(), 0u);
        if (i > 0) {
            EXPECT_GT(ls.back()->uid(), ls[i - 1]->uid());
        }
        seen.insert(ls.back()->uid());
        EXPECT_FALSE(ls.back()->kicked);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The limit in force is the smaller of the server's and the stream's, where a stream value of 0
// sets none. With 32 and 5, five of 60 get in; with 32 and 50, it is 32. The case of 4294967295
// needs an unsigned comparison, as the same bits read as a signed int are -1 and would refuse
// everyone.
TEST_F(StatsTest, AdmissionAgainstServerAndStreamLimits) {
    struct Case {
        unsigned maxUser;
        unsigned streamMax; // 0 = none
        int admitted;       // how many of 60 newcomers get in
    } cases[] = {
        {32, 0, 32},  // the 33rd listener of a server is refused
        {32, 5, 5},   // the sixth listener of a stream limited to 5
        {32, 50, 32}, // a stream limit above maxuser counts as maxuser
        {32, 32, 32}, {10, 0, 10}, {4294967295u, 7, 7},
    };
    stats::streamID_t sid = 100;
    for (const Case &c : cases) {
        // A new stream for each case, because hits and peak stay after the listeners have left.
        ++sid;
        maxUser = c.maxUser;
        streamMax[sid] = c.streamMax;
        int admitted = 0;
        std::vector<listener *> in;
        for (int i = 0; i < 60; ++i) {
            listener &l = newListener();
            if (add(sid, l) == 1) {
                ++admitted;
                in.push_back(&l);
            }
        }
        EXPECT_EQ(admitted, c.admitted) << "maxuser " << c.maxUser << " streammaxuser " << c.streamMax;
        // Refused attempts are hits too, so all 60 count, while the peak follows the admitted
        // ones.
        EXPECT_EQ(statsOf(sid).hits, 60);
        EXPECT_EQ(statsOf(sid).peak, c.admitted);
        // The server total is shared by all cases; listeners left behind would take places from
        // the next one.
        for (listener *l : in)
            reg.removeClient(sid, l);
        EXPECT_EQ(reg.totalListeners(), 0);
    }
}

TEST_F(StatsTest, ServerTotalLimitsEveryStream) {
    maxUser = 3;
    add(1, newListener());
    add(1, newListener());
    add(2, newListener());
    // Stream 3 is empty, but 2 + 1 listeners elsewhere already fill the server's three places.
    EXPECT_EQ(add(3, newListener()), 0);
    EXPECT_EQ(reg.totalListeners(), 3);
}

// A reserved newcomer gets in on a full stream if a listener there is neither reserved nor already
// kicked; that one is marked. When the server is full and the newcomer's stream offers nobody,
// another stream's listener can go, as in the case with limit 3. The case with an empty stream of
// its own is refused all the same, and nobody is marked.
TEST_F(StatsTest, ReservedNewcomerPushesOutOneListener) {
    // Listeners already on the stream (and on stream 9) with their reserved and kicked marks; then one newcomer.
    struct Existing {
        stats::streamID_t sid;
        bool reserved;
        bool kicked;
    };
    struct Case {
        const char *what;
        unsigned maxUser;
        unsigned streamMax;
        std::vector<Existing> existing;
        bool newcomerReserved;
        int want;
        std::vector<bool> wantKicked; // per existing listener, after the attempt
    } cases[] = {
        {"not reserved on a full stream", 32, 2, {{1, false, false}, {1, false, false}}, false, 0, {false, false}},
        {"full stream, all reserved", 32, 2, {{1, true, false}, {1, true, false}}, true, 0, {false, false}},
        {"full stream, one not reserved", 32, 2, {{1, true, false}, {1, false, false}}, true, 1, {false, true}},
        {"the first in uid order goes", 32, 2, {{1, false, false}, {1, false, false}}, true, 1, {true, false}},
        {"already kicked one is passed over", 32, 2, {{1, false, true}, {1, false, false}}, true, 1, {true, true}},
        {"only a kicked one left: another stream's goes",
         3,
         0,
         {{1, false, true}, {1, true, false}, {9, false, false}},
         true,
         1,
         {true, false, true}},
        {"only a kicked one anywhere", 2, 0, {{1, false, true}, {1, true, false}}, true, 0, {true, false}},
        {"server full, own stream empty", 2, 0, {{9, false, false}, {9, false, false}}, true, 0, {false, false}},
        {"stream over a lowered limit", 32, 1, {{1, false, false}, {1, false, false}}, false, 0, {false, false}},
    };
    for (const Case &c : cases) {
        stats::listenerRegister r(makeEnvironment());
        // Limits are opened while the existing listeners are seated, since some cases start over
        // the limit they test. The case's own limits follow below and act on the newcomer alone.
        maxUser = 32;
        streamMax.clear();
        std::vector<listener *> existing;
        for (const Existing &e : c.existing) {
            listener &l = newListener();
            ASSERT_EQ(r.addClient(e.sid, &l, "h", "10.1.1.1", 1, "a", e.reserved, 0), 1) << c.what;
            if (e.kicked)
                r.kickClientById(e.sid, l.uid());
            existing.push_back(&l);
        }
        maxUser = c.maxUser;
        streamMax[1] = c.streamMax;
        listener &newcomer = newListener();
        EXPECT_EQ(r.addClient(1, &newcomer, "h", "10.2.2.2", 1, "a", c.newcomerReserved, 0), c.want) << c.what;
        for (size_t i = 0; i < existing.size(); ++i)
            EXPECT_EQ(existing[i]->kicked.load(), c.wantKicked[i]) << c.what << ", listener " << i;
        // The pushed out listener is still in the total. One reserved and one ordinary listener
        // plus an admitted newcomer make 3 on a stream limited to 2.
        EXPECT_EQ(r.totalListeners(), static_cast<int>(c.existing.size()) + c.want) << c.what;
        for (size_t i = 0; i < existing.size(); ++i)
            r.removeClient(c.existing[i].sid, existing[i]);
        // Also called when the newcomer was refused; removing a listener without a record changes
        // nothing.
        r.removeClient(1, &newcomer);
    }
}

// Each reserved newcomer needs a victim of its own. The first marks a, the second marks b, and the
// third finds two kicked and two reserved listeners and is refused.
TEST_F(StatsTest, PushedOutListenerCountsUntilItLeaves) {
    streamMax[1] = 2;
    listener &a = newListener();
    listener &b = newListener();
    add(1, a);
    add(1, b);
    EXPECT_EQ(add(1, newListener(), true), 1);
    EXPECT_TRUE(a.kicked);
    EXPECT_EQ(statsOf(1).listeners, 3); // limit + 1 until the kicked one leaves
    EXPECT_EQ(statsOf(1).peak, 3);

    // A second reserved newcomer needs another listener that is neither reserved nor kicked.
    EXPECT_EQ(add(1, newListener(), true), 1);
    EXPECT_TRUE(b.kicked);
    EXPECT_EQ(add(1, newListener(), true), 0);

    reg.removeClient(1, &a);
    reg.removeClient(1, &b);
    // Four were on the stream; with a and b gone the two reserved ones remain, which is the limit
    // again.
    EXPECT_EQ(statsOf(1).listeners, 2);
}

TEST_F(StatsTest, RefusedAttemptCountsAHitOnly) {
    maxUser = 1;
    add(1, newListener());
    EXPECT_EQ(add(1, newListener()), 0);
    // The refused one shows up in the last number alone: two hits, but one listener, one connect
    // and a peak of 1.
    EXPECT_EQ(statsOf(1), (figures{1, 0, 0, 1, 1, 1, 2}));
    EXPECT_EQ(reg.totalListeners(), 1);
}

// The total goes down only when a record matches both the stream and the listener. Otherwise a
// second removal of the same listener would push it below the true count and let too many in.
TEST_F(StatsTest, RemovingAnUnknownListenerLeavesTheTotal) {
    listener &a = newListener();
    add(1, a);
    reg.removeClient(1, &newListener()); // never admitted
    reg.removeClient(2, &a);             // wrong stream
    EXPECT_EQ(reg.totalListeners(), 1);
    reg.removeClient(1, &a);
    reg.removeClient(1, &a); // twice
    EXPECT_EQ(reg.totalListeners(), 0);
    EXPECT_EQ(add(1, newListener()), 1);
}

// Service agents take no listener place, so a full server cannot shut them out. Their number is
// bounded separately, per address and in all.
TEST_F(StatsTest, ServiceAgentsStayOutOfTheCountsButAreCapped) {
    maxUser = 1;
    add(1, newListener());
    // Admitted on a full server, with no record and no hit, whatever their case.
    for (const char *agent :
         {"Corvalune Metadata Puller", "corvalune directory tester", "Corvalune-to-OSVA Message Sender/1.0"}) {
        EXPECT_EQ(add(1, newListener(), false, agent, "10.9.9.9"), 1) << agent;
    }
    EXPECT_EQ(statsOf(1), (figures{1, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(reg.totalListeners(), 1);
    // Not an agent: an appended text spoils the exact match.
    EXPECT_EQ(add(1, newListener(), false, "corvalune metadata puller 2"), 0);

    // A few per address...
    const int more = stats::maxServiceAgentsPerAddress - 3;
    for (int i = 0; i < more; ++i)
        EXPECT_EQ(add(1, newListener(), false, "corvalune directory tester", "10.9.9.9"), 1);
    listener &refused = newListener();
    EXPECT_EQ(add(1, refused, false, "corvalune directory tester", "10.9.9.9"), 0);

    // ...and a few dozen in all; a slot comes back when its holder goes.
    int admitted = stats::maxServiceAgentsPerAddress;
    for (int i = 0; admitted < stats::maxServiceAgents; ++i) {
        // i / 4 puts four agents on each address, so the cap in all is reached before a single
        // address is the reason for a refusal. This needs a per-address cap of at least 4.
        ASSERT_EQ(add(1, newListener(), false, "corvalune metadata puller", "10.8.0." + std::to_string(i / 4)), 1);
        ++admitted;
    }
    // A new address, so the refusal can come from the cap in all alone.
    EXPECT_EQ(add(1, newListener(), false, "corvalune metadata puller", "10.7.7.7"), 0);
    // The newest listener was refused and holds no slot, so it has to go before the one that does.
    // No removeClient is called: the slot comes back when the listener object is destroyed.
    listeners.pop_back();
    listeners.pop_back(); // the last admitted agent ends
    EXPECT_EQ(add(1, newListener(), false, "corvalune metadata puller", "10.7.7.7"), 1);
    // One hit from the ordinary listener and one from the agent name with the extra text; the
    // agents themselves add none.
    EXPECT_EQ(statsOf(1).hits, 2);
    EXPECT_EQ(reg.totalListeners(), 1);
}

// Eight threads add 200 listeners each, 1600 in all, spread over three streams as 536, 536 and
// 528. Each thread works on its own row of listeners, so the register is the one thing they all
// change.
TEST_F(StatsTest, CountsStayExactUnderConcurrentAddsAndRemoves) {
    // Far above 1600, so no add is refused and the expected sums are exact.
    maxUser = 100000;
    constexpr int threads = 8, perThread = 200;
    std::vector<std::vector<std::unique_ptr<listener>>> own(threads);
    for (auto &v : own) {
        for (int i = 0; i < perThread; ++i)
            v.push_back(std::make_unique<listener>());
    }
    auto run = [&](bool adding) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value, because the loop changes it while earlier threads are still
            // running.
            ts.emplace_back([&, t]() {
                for (int i = 0; i < perThread; ++i) {
                    const stats::streamID_t sid = 1 + (i % 3);
                    if (adding)
                        reg.addClient(sid, own[t][i].get(), "h", "10.0." + std::to_string(t) + ".1", 1, "a", false, 0);
                    else
                        reg.removeClient(sid, own[t][i].get());
                }
            });
        }
        for (auto &th : ts)
            th.join();
    };
    run(true);
    EXPECT_EQ(reg.totalListeners(), threads * perThread);
    int perStream = 0;
    for (stats::streamID_t sid = 1; sid <= 3; ++sid)
        perStream += statsOf(sid).listeners;
    EXPECT_EQ(perStream, threads * perThread);
    // Each thread uses one address on all three streams, which makes eight unique ones.
    EXPECT_EQ(reg.getTotalUniqueListeners(), threads);
    run(false);
    EXPECT_EQ(reg.totalListeners(), 0);
    // The adding threads are joined before the removal starts, so each stream's peak is its full
    // count and the peaks add up to 1600.
    EXPECT_EQ(statsOf(1).peak + statsOf(2).peak + statsOf(3).peak, threads * perThread);
}

// The average is cut to a whole number: (300 + 200 + 0) / 3 = 166, and a second later (301 + 201 +
// 1) / 3 = 167. A session counts once it lasts longer than 300 seconds.
TEST_F(StatsTest, FiguresAndReportMarks) {
    listener &a = newListener();
    listener &b = newListener();
    listener &c = newListener();
    add(1, a, false, "x", "10.0.0.1");
    now += 100;
    add(1, b, false, "x", "10.0.0.1");
    now += 200;
    add(1, c, false, "x", "10.0.0.2");
    // a: 300 s exactly (not yet a session), b: 200 s, c: 0 s.
    EXPECT_EQ(statsOf(1), (figures{3, 166, 0, 3, 3, 2, 3}));
    // The unmarked call before has used nothing up, so this marked one still reports three
    // connects; the next reports none.
    EXPECT_EQ(statsOf(1, true), (figures{3, 166, 0, 3, 3, 2, 3}));
    EXPECT_EQ(statsOf(1, true), (figures{3, 166, 0, 0, 3, 2, 3}));
    now += 1;
    // Listener a has now passed 300 seconds and is reported as a session once; the next marked
    // call no longer has it.
    EXPECT_EQ(statsOf(1, true), (figures{3, 167, 1, 0, 3, 2, 3}));
    EXPECT_EQ(statsOf(1, true).newSessions, 0);
    EXPECT_EQ(statsOf(2), (figures{0, 0, 0, 0, 0, 0, 0})); // no entry
    for (listener *l : {&a, &b, &c})
        reg.removeClient(1, l);
    // Without listeners the average is 0, with no division by the count. Peak and hits remain.
    EXPECT_EQ(statsOf(1), (figures{0, 0, 0, 0, 3, 0, 3}));
}

TEST_F(StatsTest, UniqueListenersAcrossStreams) {
    add(1, newListener(), false, "x", "10.0.0.1");
    add(1, newListener(), false, "x", "10.0.0.1");
    add(2, newListener(), false, "x", "10.0.0.1");
    EXPECT_EQ(statsOf(1).listeners, 2);
    EXPECT_EQ(statsOf(1).unique, 1);
    // The same address on both streams counts once here, so this is not the sum of the streams'
    // own unique numbers.
    EXPECT_EQ(reg.getTotalUniqueListeners(), 1);
    add(2, newListener(), false, "x", "10.0.0.2");
    EXPECT_EQ(reg.getTotalUniqueListeners(), 2);
}

// The later listener is added first and has the lower uid, so an order by insertion or uid would
// fail.
TEST_F(StatsTest, ClientDataCopiesSortedByConnectTime) {
    listener &late = newListener();
    listener &early = newListener();
    now = 500;
    reg.addClient(4, &late, "late.example", "10.0.0.5", 1234, "", true, 3);
    // The clock is set back to give the second add the earlier connect time.
    now = 400;
    reg.addClient(4, &early, "early.example", "10.0.0.4", 99, "Winamp", false, 1);
    std::vector<stats::clientData> out;
    reg.getClientData(4, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].hostName, "early.example");
    EXPECT_EQ(out[0].userAgent, "Winamp");
    EXPECT_EQ(out[0].connectTime, 400);
    const stats::clientData &d = out[1];
    EXPECT_EQ(d.connectTime, 500);
    EXPECT_FALSE(d.reportedSession);
    EXPECT_FALSE(d.reportedConnect);
    EXPECT_EQ(d.hostName, "late.example");
    EXPECT_EQ(d.ipAddress, "10.0.0.5");
    EXPECT_EQ(d.port, 1234);
    // An empty agent is stored as this text, so a reader of the record does not get an empty
    // string.
    EXPECT_EQ(d.userAgent, "**EMPTY**");
    EXPECT_EQ(d.client, &late);
    EXPECT_TRUE(d.reserved);
    EXPECT_EQ(d.uid, late.uid());
    EXPECT_FALSE(d.kicked);
    EXPECT_EQ(d.clientType, 3);

    // A stream without listeners leaves the vector empty.
    std::vector<stats::clientData> none;
    reg.getClientData(5, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(StatsTest, KicksByIdHostAndAll) {
    listener &a = newListener();
    listener &b = newListener();
    listener &c = newListener();
    listener &other = newListener();
    add(1, a, false, "x", "10.0.0.1");
    add(1, b, true, "x", "10.0.0.2");
    add(1, c, false, "x", "10.0.0.2");
    add(2, other, false, "x", "10.0.0.2");

    // Three kicks that must miss: uid 0, a uid on another stream, and a known uid on a stream
    // without listeners.
    reg.kickClientById(1, 0);
    reg.kickClientById(1, other.uid()); // of another stream
    reg.kickClientById(3, a.uid());
    EXPECT_FALSE(a.kicked || b.kicked || c.kicked || other.kicked);

    reg.kickClientById(1, a.uid());
    EXPECT_TRUE(a.kicked);
    // The argument is the address that add was given, not the name host-10.0.0.2. The reserved
    // mark of b does not protect it from a direct kick, and the listener on stream 2 with the same
    // address stays.
    reg.kickClientByHost(1, "10.0.0.2");
    EXPECT_TRUE(b.kicked && c.kicked);
    EXPECT_FALSE(other.kicked);
    reg.kickAllClients(2);
    EXPECT_TRUE(other.kicked);

    std::vector<stats::clientData> out;
    reg.getClientData(1, out);
    for (const auto &d : out)
        EXPECT_TRUE(d.kicked);
    EXPECT_EQ(statsOf(1).listeners, 3); // kicked listeners count until they leave
}

// Stream 0 means every stream, so the second update reaches stream 2 as well.
TEST_F(StatsTest, ReservedMarksPerStreamOrEverywhere) {
    listener &a = newListener();
    listener &b = newListener();
    add(1, a, false, "x", "10.0.0.1");
    add(2, b, false, "x", "10.0.0.1");
    auto reservedOf = [this](stats::streamID_t sid) {
        std::vector<stats::clientData> out;
        reg.getClientData(sid, out);
        // at throws if the stream has no listener, so a lost record fails the test instead of
        // being read out of bounds.
        return out.at(0).reserved;
    };
    reg.updateReservedStatus(1, "10.0.0.1", true);
    EXPECT_TRUE(reservedOf(1));
    EXPECT_FALSE(reservedOf(2));
    reg.updateReservedStatus(0, "10.0.0.1", true);
    EXPECT_TRUE(reservedOf(2));
    reg.updateReservedStatus(0, "10.0.0.10", false);
    EXPECT_TRUE(reservedOf(1));
    // A reserved listener is no longer pushed out.
    EXPECT_FALSE(reg.kickNonReservedClient(1, true));
}

TEST_F(StatsTest, ResetPeakSetsPeakAndHitsToTheCurrentCount) {
    std::vector<listener *> ls;
    for (int i = 0; i < 6; ++i) {
        ls.push_back(&newListener());
        add(1, *ls.back());
    }
    reg.removeClient(1, ls[0]);
    reg.removeClient(1, ls[1]);
    // Peak and hits fall from 6 to 4, the number still connected.
    reg.resetPeak(1);
    // An unknown stream is ignored, and its figures stay zero.
    reg.resetPeak(77);
    EXPECT_EQ(statsOf(1), (figures{4, 0, 0, 4, 4, 4, 4}));
    EXPECT_EQ(statsOf(77), (figures{0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(StatsTest, PeakNumbersText) {
    EXPECT_EQ(reg.peakNumbersText(), "");
    // Unlike a stream limit, a server limit of 0 admits nobody.
    maxUser = 0; // every attempt refused: entries with peak 0
    add(3, newListener());
    EXPECT_EQ(reg.peakNumbersText(), "");
    maxUser = 32;
    add(7, newListener());
    add(7, newListener());
    // Stream 3 appears with its 0 once the sum is above zero. Before that the whole text is empty
    // although the entry exists.
    EXPECT_EQ(reg.peakNumbersText(), "#3:0,#7:2,Total: 2");
    for (int i = 0; i < 12; ++i)
        add(1, newListener());
    add(2, newListener());
    // Sorted by stream id, not by order of arrival; 12 + 1 + 0 + 2 = 15.
    EXPECT_EQ(reg.peakNumbersText(), "#1:12,#2:1,#3:0,#7:2,Total: 15");
}

TEST_F(StatsTest, LogLinesGoToTheLogger) {
    // Keeps level and text of each message. The vector is shared with the test, so it can be read
    // after the logger has let go of its sink.
    struct captureSink : BRQ_logger::sink {
        explicit captureSink(std::shared_ptr<std::vector<std::string>> l) : lines(std::move(l)) {}
        void start() override {}
        void stop() override {}
        void log(const BRQ_logger::message &r) override { lines->push_back(r.level() + "|" + r.text()); }
        std::shared_ptr<std::vector<std::string>> lines;
    };
    auto lines = std::make_shared<std::vector<std::string>>();
    BRQ_logger::stopLogger();
    BRQ_logger::startLogger(false, BRQ_logger::logSettings{"cv_dazo2", "", "/tmp/cv_serv.log", 5, false, 86400000});
    ASSERT_NE(globalLogger.load(), nullptr);
    globalLogger.load()->addSink(std::make_unique<captureSink>(lines));

    listener &a = newListener();
    // The total becomes 1 here without a line, so the first logged number is 2.
    add(1, a); // debug off: silent
    debug = true;
    add(1, newListener());
    reg.removeClient(1, &a);
    reg.removeClient(1, &a); // nothing removed: silent
    reg.logPeakNumbers();
    stats::listenerRegister empty(makeEnvironment());
    empty.logPeakNumbers(); // sum 0: silent
    // Stopped before the lines are compared: the vector has no lock and must not be read while a
    // sink can still append to it.
    BRQ_logger::stopLogger();

    EXPECT_EQ(*lines, (std::vector<std::string>{"DEBUG|[STATS] System wide client total now 2",
                                                "DEBUG|[STATS] System wide client total now 1",
                                                "INFO|[STATS] Peak numbers: #1:2,Total: 2"}));
}

// Uses the free functions, which work on one register for the whole process. The id is above the
// range of a signed 32-bit int, so it must stay unsigned all the way.
TEST(StatsGlobal, ProcessWideRegisterAdmitsAndRemoves) {
    listener l;
    const stats::streamID_t sid = 4000000000u;
    EXPECT_EQ(stats::addClient(sid, &l, "h", "127.0.0.1", 5, "agent", false, 0), 1);
    int cur, avg, sessions, connects, peak, unique, hits;
    stats::getStats(sid, cur, avg, sessions, connects, peak, unique, hits, false);
    EXPECT_EQ(cur, 1);
    stats::kickClientById(sid, l.uid());
    EXPECT_TRUE(l.kicked);
    // The listener lives on this test's stack, so it has to leave the register before the test
    // returns.
    stats::removeClient(sid, &l);
    stats::getStats(sid, cur, avg, sessions, connects, peak, unique, hits, false);
    EXPECT_EQ(cur, 0);
    EXPECT_EQ(hits, 1);
    stats::resetPeak(sid); // the process-wide figures outlive the test
}
