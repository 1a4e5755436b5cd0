/*
 * Checks that the command-line parser accepts at most one argument and throws a runtime_error that
 * quotes the surplus ones.
 */
#include "frame/runSequence.h"

#include "config/config.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(RunLoop, LeftOverArgumentsAreABadCommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char *want; // empty: accepted
    } cases[] = {
        {{}, ""},
        {{"missing.conf"}, ""},
        {{"missing.conf", "extra"}, "Bad cmd line parameters: `extra '"},
        {{"missing.conf", "a", "b c"}, "Bad cmd line parameters: `a b c '"},
    };
    for (const Case &c : cases) {
        std::string got;
        try {
            // Without a throw got stays empty, which is what an accepted command line expects.
            cv_dazo2_service::parseCommandLine(c.args);
        } catch (const std::runtime_error &e) {
            // A space follows each surplus argument, so a and "b c" are quoted as `a b c '.
            got = e.what();
        }
        EXPECT_EQ(got, c.want);
    }
    gConfig.load("", false); // forget the file name the parse recorded
    gConfig.resetAll();
}

} // namespace
