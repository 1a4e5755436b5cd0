/*
 * Exercises the config option registry by reading and writing the same options through registry
 * accessors, setOptionByName, typed getters and the option members. Nearly every test builds its
 * own config, so values set in one do not reach the next. The exceptions are the process-wide
 * gConfig and daemonMode, which the tests that change them put back by hand. The expected totals
 * depend on one another, so adding an option or an alias means updating the counts in the first
 * two tests together.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// The default index 0 suits global options, which hold a single value; for a per-stream option,
// pass the stream id.
std::string getByName(config &c, const std::string &name, std::size_t index = 0) {
    return c.optionRegistry().at(name).get(index);
}

} // namespace

TEST(OptionRegistry, HoldsEveryNameOnceWithAliasesSharingStorage) {
    config c;
    // The totals fit together: 115 names over 112 option objects leaves three extra names, one for
    // each alias pair below. An underscore inside a name is ruled out because setOptionByName
    // treats what follows one as a stream id.
    EXPECT_EQ(c.optionRegistry().size(), 115u);
    EXPECT_EQ(optionTable::registrationOrder().size(), 115u);
    std::size_t perStream = 0;
    std::set<const optionBase *> distinct;
    for (const auto &kv : c.optionRegistry()) {
        distinct.insert(kv.second.option);
        perStream += kv.second.isMulti() ? 1 : 0;
        EXPECT_EQ(kv.first.find('_'), std::string::npos) << kv.first;
    }
    EXPECT_EQ(distinct.size(), 112u);
    EXPECT_EQ(perStream, 27u);

    const char *const pairs[][2] = {{"yport", "ypport"}, {"dstip", "destip"}, {"showlastsongs", "songhistory"}};
    // Writing through each name and reading through the other shows that a pair shares one value;
    // a copy made at construction would pass in neither direction.
    for (const auto &p : pairs) {
        config d;
        d.setOptionByName(p[0], "77");
        EXPECT_EQ(getByName(d, p[1]), "77") << p[0];
        d.setOptionByName(p[1], "78");
        EXPECT_EQ(getByName(d, p[0]), "78") << p[1];
    }
}

TEST(OptionRegistry, GlobalNamesListEveryGlobalOptionOnceWithoutAliases) {
    config c;
    const std::vector<std::string> &names = optionTable::globalOptionNames();
    // 115 names less 27 per-stream ones and 3 aliases leaves 85.
    EXPECT_EQ(names.size(), 85u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    std::set<const optionBase *> distinct;
    for (const std::string &name : names) {
        ASSERT_EQ(c.optionRegistry().count(name), 1u) << name;
        EXPECT_FALSE(c.optionRegistry().at(name).isMulti()) << name;
        distinct.insert(c.optionRegistry().at(name).option);
    }
    EXPECT_EQ(distinct.size(), names.size()); // no alias beside its target
    // The first and last entries pin the order of the list, which the set comparisons above cannot
    // see.
    EXPECT_EQ(names.front(), "configrewrite");
    EXPECT_EQ(names.back(), "redirecturl");
}

TEST(OptionRegistry, FreshObjectReadsBuiltInDefaults) {
    config c;
    EXPECT_EQ(c.portbase(), 8000);
    EXPECT_EQ(c.publicport(), -1);
    EXPECT_EQ(c.logfile(), "/tmp/cv_serv.log");
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.maxuser(), 32u);
    EXPECT_EQ(c.metainterval(), 8192);
    EXPECT_EQ(c.fixedbuffersize(), 1048576u);
    EXPECT_EQ(c.bufferhardlimit(), 16777216u);
    EXPECT_EQ(c.adaptivebuffersize(), 5.0);
    EXPECT_EQ(c.w3clog(), "cv_w3c.log");
    EXPECT_EQ(c.banfile(), "cv_serv.ban");
    EXPECT_EQ(c.ripfile(), "cv_serv.rip");
    EXPECT_EQ(c.yppath(), "/yp2");
    EXPECT_EQ(c.publicserver(), "default");
    EXPECT_EQ(c.unique(), "$");
    EXPECT_EQ(c.faviconmimetype(), "image/x-icon");
    EXPECT_EQ(c.admincssfile(), "v2");
    EXPECT_EQ(c.flashpolicyfile(), "crossdomain.xml");
    EXPECT_EQ(c.tesscipherkey(), "quintz");
    // Stream 5 was never set, so the per-stream getters return the option's default while the
    // isSet mark stays false.
    EXPECT_TRUE(c.streamallowrelay(5));
    EXPECT_FALSE(c.streamriponly(5));
    EXPECT_EQ(c.streamportlegacy(5), -1);
    EXPECT_EQ(c.streamid(5), 1u);
    EXPECT_FALSE(c.streamid_isSet(5));

    EXPECT_EQ(c.optionRegistry().at("adaptivebuffersize").defaultText(), "5");
    EXPECT_EQ(getByName(c, "adaptivebuffersize"), "5");
    // A per-stream option counts from its stored ids and so starts at 0, whereas a global option
    // has its one value from the start.
    EXPECT_EQ(c.optionRegistry().at("streamid").count(), 0u);
    EXPECT_EQ(c.optionRegistry().at("portbase").count(), 1u);
}

TEST(OptionRegistry, TextConvertsByValueType) {
    struct Case {
        const char *option;
        const char *text;
        const char *readBack;
    };
    // Numbers are read from leading text, so "-7x" gives -7 and "abc" gives 0, and out-of-range
    // values stop at the signed 32-bit limits. Unsigned options go through the same signed range:
    // "-1" wraps to 4294967295, yet the text "4294967295" is held at 2147483647. Switches are
    // numeric too, which is why "yes" and "true" read as 0 and "7" as 1. Doubles come back with
    // six significant digits, and strings keep their spaces.
    const Case cases[] = {
        {"portbase", " 8010", "8010"},
        {"portbase", "-7x", "-7"},
        {"portbase", "abc", "0"},
        {"portbase", "99999999999", "2147483647"},
        {"portbase", "-99999999999", "-2147483648"},
        {"maxuser", "-1", "4294967295"},
        {"maxuser", "4294967295", "2147483647"},
        {"log", "yes", "0"},
        {"log", "true", "0"},
        {"log", "7", "1"},
        {"log", "0", "0"},
        {"adaptivebuffersize", "2.5", "2.5"},
        {"adaptivebuffersize", "12345678", "1.23457e+07"},
        {"adaptivebuffersize", "0.0000001", "1e-07"},
        {"password", "  a b  ", "  a b  "},
        {"streammaxuser", "50", "50"},
    };
    for (const Case &k : cases) {
        config c;
        // Index 1 is used for each row, global options included; they still read back the value,
        // so the index makes no difference to them.
        c.optionRegistry().at(k.option).set(1, k.text);
        EXPECT_EQ(getByName(c, k.option, 1), k.readBack) << k.option << "=" << k.text;
    }
}

TEST(OptionRegistry, PerStreamValuesAreKeptByIdWithSetMarks) {
    config c;
    const auto &maxUser = c.optionRegistry().at("streammaxuser");
    maxUser.set(3, "7");
    // count() is the highest stored id plus one, not the number of entries: setting only id 3
    // gives 4, and ids 1 and 2 read the default without being marked as set.
    EXPECT_EQ(maxUser.count(), 4u);
    EXPECT_EQ(c.streammaxuser(1), 0u);
    EXPECT_EQ(c.streammaxuser(2), 0u);
    EXPECT_EQ(c.streammaxuser(3), 7u);
    EXPECT_FALSE(c.streammaxuser_isSet(2));
    EXPECT_TRUE(c.streammaxuser_isSet(3));

    // The highest stream id costs one entry, not two billion.
    maxUser.set(config::maxStreamId, "9");
    EXPECT_EQ(c.streammaxuser(config::maxStreamId), 9u);
    EXPECT_EQ(maxUser.count(), config::maxStreamId + 1);
    EXPECT_EQ(c.m_streammaxuser.storedIds(), (std::vector<std::size_t>{3, config::maxStreamId}));

    maxUser.clear();
    EXPECT_EQ(maxUser.count(), 0u);
    EXPECT_FALSE(c.streammaxuser_isSet(3));
}

TEST(OptionRegistry, SetByNameFollowsEachOptionsIndexMode) {
    config c;
    // The name is lower-cased and its trailing space dropped before the lookup, and the suffix
    // picks the stream.
    c.setOptionByName("StreamPath_2 ", "/two");
    EXPECT_EQ(c.streampath(2), "/two");
    EXPECT_TRUE(c.streampath_isSet(2));

    c.setOptionByName("streammaxuser_2", "50");
    EXPECT_EQ(c.streammaxuser(2), 50u);
    EXPECT_TRUE(c.streammaxuser_isSet(2));
    EXPECT_FALSE(c.streammaxuser_isSet(0));
    c.setOptionByName("streammovedurl_2", "http://moved.example/");
    EXPECT_EQ(c.streammovedurl(2), "http://moved.example/");
    EXPECT_EQ(c.streammovedurl(0), "");

    // Without a suffix, this per-stream option is written to stream 1, not to index 0.
    c.setOptionByName("streampassword", "p1");
    EXPECT_EQ(c.streampassword(1), "p1");

    // On a global option the suffix is accepted but has no effect on where the value goes.
    c.setOptionByName("portbase_9", "9000");
    EXPECT_EQ(c.portbase(), 9000);
}

// Whatever its name, a per-stream option set by name with a suffix belongs to that stream alone.
TEST(OptionRegistry, EveryPerStreamNameWithASuffixSetsThatStream) {
    // This object only supplies the names; each option is then set on a fresh config, so one
    // option's value cannot hide another's mistake.
    const config names;
    for (const auto &kv : names.optionRegistry()) {
        if (!kv.second.isMulti())
            continue;
        config c;
        const config::accessor &a = c.optionRegistry().at(kv.first);
        // The value must differ from the default, because setting an equal value by name stores
        // nothing and the count below would stay 0.
        const std::string value = a.defaultText() == "1" ? "0" : "1";
        c.setOptionByName(kv.first + "_3", value);
        EXPECT_EQ(a.get(3), value) << kv.first;
        EXPECT_EQ(a.get(0), a.defaultText()) << kv.first;
        EXPECT_EQ(a.count(), 4u) << kv.first;
        EXPECT_THROW(c.setOptionByName(kv.first + "_x", value), std::runtime_error) << kv.first;
    }
}

TEST(OptionRegistry, SetByNameRefusesUnknownNamesAndBadStreamIds) {
    struct Case {
        const char *name;
        const char *error;
    };
    // Valid suffixes run from 1 to 2147483647, so 0, negatives, 2147483648 and non-numbers are
    // refused with the whole name in the message. With nothing before the underscore, the message
    // shows only what follows it: "_5" reports "5" and "_" reports an empty name.
    const Case cases[] = {
        {"NoSuchOption", "Unknown option nosuchoption"},
        {"_", "Unknown option "},
        {"_5", "Unknown option 5"},
        {"streampath_", "Unknown option streampath_"},
        {"streampath_0", "Unknown option streampath_0"},
        {"streampath_-3", "Unknown option streampath_-3"},
        {"streampath_2147483648", "Unknown option streampath_2147483648"},
        {"streampath_x", "Unknown option streampath_x"},
    };
    for (const Case &k : cases) {
        config c;
        try {
            c.setOptionByName(k.name, "v");
            // Recording a failure instead of stopping lets the remaining rows run.
            ADD_FAILURE() << k.name << " was accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), k.error);
        }
        EXPECT_TRUE(c.m_streampath.entries().empty()) << k.name;
        // The lock was released: a locking operation still works.
        c.setOptionByName("portbase", "1");
    }
    config c;
    c.setOptionByName("streampath_2147483647", "/last");
    EXPECT_EQ(c.streampath(2147483647), "/last");
}

TEST(OptionRegistry, LogAndScreenlogByNameArePendingUntilRewrite) {
    config c;
    // Setting log or screenlog by name leaves the live value alone and records the text as
    // pending, so the getter still returns true afterwards.
    c.setOptionByName("screenlog", "0");
    EXPECT_TRUE(c.screenlog());
    EXPECT_EQ(c.pendingByNameValues(), (std::map<std::string, std::string>{{"screenlog", "0"}}));
    // The live value again: nothing new is recorded and the pending value stays.
    c.setOptionByName("screenlog", "1");
    EXPECT_EQ(c.pendingByNameValues(), (std::map<std::string, std::string>{{"screenlog", "0"}}));
    c.setOptionByName("LOG", "0");
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.pendingByNameValues().at("log"), "0");
}

// The new text is compared with what the stream currently reads, so the isSet mark tells whether a
// differing value arrived, not whether a call was made.
TEST(OptionRegistry, SameValueByNameSetsNothing) {
    config c;
    c.setOptionByName("streampath_4", "");
    EXPECT_FALSE(c.streampath_isSet(4)); // equal to the default text: no set
    c.setOptionByName("streampath_4", "/a");
    EXPECT_TRUE(c.streampath_isSet(4));
}

TEST(OptionRegistry, ResetAllReturnsEveryOptionToItsDefault) {
    config c;
    // Dirties each kind of state resetAll must clear: a global value, a per-stream value, a
    // pending entry (log is not applied live) and a queued message.
    c.setOptionByName("portbase", "9000");
    c.setOptionByName("streampath_3", "/x");
    c.setOptionByName("log", "0");
    c.queueLogMessage("[CONFIG] something");
    c.resetAll();
    EXPECT_EQ(c.portbase(), 8000);
    EXPECT_EQ(c.streampath(3), "");
    EXPECT_FALSE(c.streampath_isSet(3));
    EXPECT_TRUE(c.pendingByNameValues().empty());
    EXPECT_TRUE(c.pendingLogMessages().empty());
    for (const auto &kv : c.optionRegistry())
        EXPECT_FALSE(kv.second.option->given()) << kv.first;
}

TEST(OptionRegistry, StreamGettersFallBackToGlobalValues) {
    config c;
    auto set = [&c](const char *name, std::size_t sid, const char *value) {
        c.optionRegistry().at(name).set(sid, value);
    };
    // For the song history a stream's own value wins once given, even when it is 0; only a stream
    // without one gets the global value.
    EXPECT_EQ(c.streamSongHistory(2), 10);
    set("songhistory", 0, "20");
    EXPECT_EQ(c.streamSongHistory(2), 20);
    set("streamsonghistory", 2, "0");
    EXPECT_EQ(c.streamSongHistory(2), 0);

    EXPECT_EQ(c.streamHideStats(2), "");
    set("hidestats", 0, "stats");
    set("streamhidestats", 2, "");
    EXPECT_EQ(c.streamHideStats(2), "stats"); // given but empty: the global value
    set("streamhidestats", 3, "all");
    EXPECT_EQ(c.streamHideStats(3), "all");
    EXPECT_EQ(c.streamHideStats(0), "stats");

    // The global autodumptime is read from the process-wide object.
    config &g = gConfig;
    const int before = g.autodumptime();
    // The value is set on gConfig, not on c, yet c returns 45 below for streams whose own value is
    // 0 or not given.
    g.m_autodumptime.set(45);
    set("streamautodumptime", 1, "12");
    set("streamautodumptime", 2, "0");
    // Id 0 returns the 12 that was stored for stream 1.
    EXPECT_EQ(c.streamAutoDumpTime(0), 12);
    EXPECT_EQ(c.streamAutoDumpTime(2), 45);
    EXPECT_EQ(c.streamAutoDumpTime(3), 45);
    // gConfig outlives this test, so the earlier value goes back; the checks above are EXPECT
    // ones, so a failed one still lets control reach this line.
    g.m_autodumptime.set(before);
}

TEST(OptionRegistry, LogSwitchesFollowLogScreenlogAndDaemonMode) {
    config c;
    EXPECT_EQ(c.effectiveLogFile(), "/tmp/cv_serv.log");
    EXPECT_TRUE(c.screenLogEnabled());
    // Daemon mode alone turns screen logging off, even with the screenlog option on. The flag is
    // process-wide and has to be false again before the option itself is tested.
    daemonMode = true;
    EXPECT_FALSE(c.screenLogEnabled());
    daemonMode = false;
    c.m_screenlog.set(false);
    EXPECT_FALSE(c.screenLogEnabled());
    c.m_log.set(false);
    // Switching log off empties the effective path while the configured one stays readable.
    EXPECT_EQ(c.effectiveLogFile(), "");
    EXPECT_EQ(c.logFileOptionValue(), "/tmp/cv_serv.log");
    EXPECT_EQ(config::logPrefix(), "[CONFIG] ");
    EXPECT_EQ(config::serviceName(), "cv_dazo2");
}

TEST(OptionRegistry, TypedReadsAreSafeWhileAnotherThreadRewritesValues) {
    config c;
    std::atomic<bool> stop{false};
    // Each string repeats one letter and the lengths differ, so a read that mixed two writes would
    // equal neither of them.
    const std::string a(200, 'a'), b(300, 'b');
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            c.m_streampath.set(2, i % 2 ? a : b);
            c.m_password.set(i % 2 ? b : a);
            if (i % 50 == 0)
                c.m_streampath.clear();
        }
    });
    int bad = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string p = c.streampath(2);
        const std::string q = c.password();
        // An empty string is also valid: the path is cleared every 50 rounds, and either option
        // may be read before its first write. Mismatches are summed and checked once at the end.
        bad += (p != a && p != b && !p.empty()) + (q != a && q != b && !q.empty());
    }
    // The writer loops until it sees this flag, so it must be set before join() or the test would
    // hang.
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}
