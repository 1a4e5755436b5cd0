// Which JSONP callback names a feed echoes.
#include "util/jsonpCallback.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(JsonpCallback, OnlyPlainNamesAreEchoed) {
    struct Case {
        std::string name;
        bool safe;
    };
    // The length limit is 64 characters: one letter plus 63 passes, one more fails. A dot or digit
    // may follow the first character but not be it.
    const Case cases[] = {
        {"cb", true},
        {"_", true},
        {"$", true},
        {"jQuery3_1.callbacks.x$9", true},
        {"a" + std::string(63, 'b'), true},
        {"a" + std::string(64, 'b'), false},
        {"", false},
        {"1cb", false},
        {".cb", false},
        {"cb()", false},
        {"cb;alert(1)", false},
        {"cb</script>", false},
        {"cb\n", false},
        {"c b", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.safe, isSafeJsonpCallback(c.name)) << c.name;
        // A refused name leaves the body bare, so no part of it reaches the output.
        EXPECT_EQ(c.safe ? c.name + "({})" : "{}", jsonpWrap(c.name, "{}")) << c.name;
    }
}

} // namespace
