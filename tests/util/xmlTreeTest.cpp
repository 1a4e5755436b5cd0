/*
 * Tests an XML tree from parsing and path lookup to building, writing and escaping. Documents are
 * parsed into a root held by a unique_ptr, and lookups hand back plain pointers into that tree,
 * which are good only while the root lives. The YpResponse tests share one sample document, parsed
 * afresh for each test; the others make their own input. Parse failures are compared by exact
 * message, including the line number.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <climits>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/xmlTree.h"

namespace {

// The parsed tree is dropped at once; only the error text counts. A document that parses gives
// "(no error)", which then fails the comparison with the expected message.
std::string parseError(const std::string &doc) {
    try {
        xmlNode::parseString(doc);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

// Turning null into text lets one table of strings cover both found nodes and paths that lead
// nowhere.
std::string nameOf(const xmlNode *node) { return node ? node->name() : "(null)"; }

// Runs the work on a thread with a small stack, so that recursion proportional to the input shows up as a crash.
void runOnSmallStack(std::function<void()> work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the work travels through the void pointer argument.
    auto body = [](void *arg) -> void * {
        (*static_cast<std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
    // The thread uses work by address, so this function must not return before the thread has
    // ended.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

class YpResponse : public ::testing::Test {
protected:
    // The fatal checks here keep a test body from running with a null root or statuscode. The line
    // breaks and blanks around 200 are there to be trimmed.
    void SetUp() override {
        root = xmlNode::parseStdString("<?xml version=\"1.0\"?>\n"
                                       "<yp><resp>\n"
                                       "  <status><statuscode>\n  200 \r\n</statuscode></status>\n"
                                       "  <entry id=\"1\">one</entry><other/><entry id=\"2\">two</entry>\n"
                                       "  <entry id=\"3\">three</entry><empty/>\n"
                                       "</resp></yp>");
        ASSERT_TRUE(root);
        statuscode = xmlNode::findNode(root.get(), "/yp/resp/status/statuscode");
        ASSERT_NE(statuscode, nullptr);
    }
    std::unique_ptr<xmlNode> root;
    // Points into the tree owned by root and must not be used after root is reset.
    const xmlNode *statuscode = nullptr;
};

} // namespace

TEST_F(YpResponse, FindNodeFollowsPathsAndGivesNullWhereTheyLeadNowhere) {
    EXPECT_EQ(root->name(), "yp");
    EXPECT_EQ(statuscode->text(), "200");
    // An absolute path starts by matching the root's own name, so "/resp/status" finds nothing,
    // while a relative one starts at the children. Blanks around a later step are ignored, as in
    // "/yp/ resp /status", but not before the first step of "/ yp/resp". Climbing above the root
    // gives null.
    struct Case {
        const char *path;
        const char *want;
    } cases[] = {
        {"resp/status", "status"},
        {"/yp", "yp"},
        {"/", "yp"},
        {"/yp/resp/..", "yp"},
        {"/yp/ resp /status", "status"},
        {"./resp/./status", "status"},
        {"resp/entry", "entry"},
        {"/resp/status", "(null)"},
        {"/yp/resp/../..", "(null)"},
        {"", "(null)"},
        {"missing", "(null)"},
        {"Resp", "(null)"},
        {"/yp/resp/status/statuscode/deeper", "(null)"},
        {"/ yp/resp", "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nameOf(xmlNode::findNode(root.get(), c.path)), c.want) << c.path;
    // An absolute path means the same from anywhere in the tree.
    EXPECT_EQ(xmlNode::findNode(statuscode, "/yp/resp/status/statuscode"), statuscode);
    EXPECT_EQ(xmlNode::findNode(statuscode, ".."), statuscode->parent());
    EXPECT_EQ(xmlNode::findNode(nullptr, "/yp"), nullptr);
}

TEST_F(YpResponse, FindNodesCollectsNamedChildrenInOrderOrNothing) {
    const xmlNode::nodeList entries = xmlNode::findNodes(root.get(), "/yp/resp/entry");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->text(), "one");
    EXPECT_EQ(entries[1]->text(), "two");
    EXPECT_EQ(entries[2]->text(), "three");
    // From statuscode the path climbs to status, then to resp, and collects the entries there.
    EXPECT_EQ(xmlNode::findNodes(statuscode, "../../entry").size(), 3u);
    // "/yp" gives an empty list although findNode finds the root by that path: only children of a
    // node are collected, and the root is nobody's child.
    for (const char *path : {"/yp", "/", "", "/other/entry", "/yp/nothing/entry", "/yp/resp/none"})
        EXPECT_TRUE(xmlNode::findNodes(root.get(), path).empty()) << path;
    EXPECT_TRUE(xmlNode::findNodes(nullptr, "/yp/resp/entry").empty());
}

TEST_F(YpResponse, FindValueGivesFoundTextEvenEmptyElseDefault) {
    EXPECT_EQ(xmlNode::findValue(root.get(), "/yp/resp/status/statuscode", "x"), "200");
    // The empty element exists, so its empty text wins over the default; the default is for nodes
    // that are absent.
    EXPECT_EQ(xmlNode::findValue(root.get(), "resp/empty", "x"), "");
    EXPECT_EQ(xmlNode::findValue(root.get(), "resp/absent", "x"), "x");
    EXPECT_EQ(xmlNode::findValue(nullptr, "/yp", "dflt"), "dflt");
}

TEST_F(YpResponse, AttributesByNameWithDefaultsAndRequiredErrors) {
    const xmlNode *entry = xmlNode::findNode(root.get(), "resp/entry");
    EXPECT_EQ(entry->attribute("id", "none"), "1");
    EXPECT_EQ(entry->attribute("nope", "none"), "none");
    // Comparing with end() has meaning only if both iterators belong to the same list, so
    // attributes() must not return a fresh copy.
    EXPECT_EQ(entry->findAttribute("nope"), entry->attributes().end());
    EXPECT_EQ(entry->requiredAttribute("id"), "1");
    try {
        entry->requiredAttribute("key");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "attribute key in node entry not found.");
    }
    int i = 0;
    EXPECT_THROW(entry->attributeAsInt("key", i), std::runtime_error);
}

TEST(XmlAttributes, KeepStartTagOrderSkipDtdDefaultsAndConvert) {
    auto root = xmlNode::parseString("<!DOCTYPE a [<!ATTLIST a d CDATA \"def\">]>"
                                     "<a z=\"3.5\" big=\"99999999999\" neg=\"-12x\" s=\"&lt;&amp;\"/>");
    // The attribute d, which has only a default from the DTD, is missing from the list, and
    // entities in values are already decoded.
    const xmlNode::attributeList want = {{"z", "3.5"}, {"big", "99999999999"}, {"neg", "-12x"}, {"s", "<&"}};
    EXPECT_EQ(root->attributes(), want);
    double d = 0;
    root->attributeAsDouble("z", d);
    EXPECT_EQ(d, 3.5);
    int i = 0;
    // Conversion stops at the first character that is no digit, so "-12x" gives -12 without an
    // error.
    root->attributeAsInt("neg", i);
    EXPECT_EQ(i, -12);
    // A value too large for int is clamped: 99999999999 becomes INT_MAX.
    root->attributeAsInt("big", i);
    EXPECT_EQ(i, INT_MAX);
    std::string s;
    root->attributeAsString("s", s);
    EXPECT_EQ(s, "<&");
}

TEST(XmlText, TrimmedUnlessCdataOrPreserved) {
    // One CDATA section turns trimming off for the whole text: the blank before it, " x " and the
    // blank after it join to "  x  ". The xml:space setting passes down to descendants until a
    // nearer element overrides it, which is why c is trimmed under b's "default".
    struct Case {
        const char *doc;
        const char *path;
        const char *want;
    } cases[] = {
        {"<a> <![CDATA[ x ]]> </a>", "/a", "  x  "},
        {"<a> x </a>", "/a", "x"},
        {"<a xml:space=\"preserve\"><b> y </b></a>", "/a/b", " y "},
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"> y </b></a>", "/a/b", "y"},
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"><c> z </c></b></a>", "/a/b/c", "z"},
        {"<a>a<child/>b</a>", "/a", "ab"},
        {"<a> &lt;&#233;&amp; </a>", "/a", "<\xC3\xA9&"},
        {"<ns:a>t</ns:a>", "/ns:a", "t"},
    };
    for (const auto &c : cases) {
        auto root = xmlNode::parseString(c.doc);
        EXPECT_EQ(xmlNode::findValue(root.get(), c.path, "(none)"), c.want) << c.doc;
    }
}

TEST(XmlParse, MalformedDocumentsThrowWithExpatErrorAndLine) {
    struct Case {
        const char *doc;
        const char *want;
    } cases[] = {
        {"<a><b></a>", "[XML] mismatched tag at line 1"},
        {"<a>\n<b>\n</a>", "[XML] mismatched tag at line 3"},
        {"<yp><resp>", "[XML] no element found at line 1"},
        {"", "[XML] no element found at line 1"},
        {"<a/><b/>", "[XML] junk after document element at line 1"},
        {"<a>&bogus;</a>", "[XML] undefined entity at line 1"},
        {"<a x=1/>", "[XML] not well-formed (invalid token) at line 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseError(c.doc), c.want) << c.doc;
    EXPECT_THROW(xmlNode::parse("", 0), std::runtime_error);
}

TEST(XmlParse, DeeplyNestedDocumentIsFreedWithoutExhaustingTheStack) {
    // With 512 KB of stack, 100000 levels leave about 5 bytes each, so one nested call per level
    // would overflow in parsing or freeing.
    static const int depth = 100000;
    std::string doc;
    for (int i = 0; i < depth; ++i)
        doc += "<n>";
    doc += "deep";
    for (int i = 0; i < depth; ++i)
        doc += "</n>";
    runOnSmallStack([&doc] {
        auto root = xmlNode::parseString(doc);
        const xmlNode *node = root.get();
        // Starts at one to count the root itself, since the loop adds one for each step down.
        int levels = 1;
        while (!node->children().empty()) {
            node = node->children().front().get();
            ++levels;
        }
        EXPECT_EQ(levels, depth);
        EXPECT_EQ(node->text(), "deep");
        // Freed here and not at the end of the scope, so the whole tree goes before the next
        // parse. The broken document below lacks the last 4 characters, one "</n>", which leaves
        // the outermost element open.
        root.reset();
        // A broken document of the same depth frees its partial tree too.
        EXPECT_EQ(parseError(doc.substr(0, doc.size() - 4)), "[XML] no element found at line 1");
    });
}

TEST(XmlBuild, ChildrenAreLinkedInsertedRemovedAndDetached) {
    xmlNode root("r");
    // The tree takes ownership, and the returned plain pointer serves to refer to the child
    // afterwards.
    xmlNode *b = root.appendChild(std::unique_ptr<xmlNode>(new xmlNode("b")));
    xmlNode *a = root.insertChild(root.children().begin(), std::unique_ptr<xmlNode>(new xmlNode("a")));
    EXPECT_EQ(a->parent(), &root);
    EXPECT_EQ(b->parent(), &root);
    EXPECT_EQ(nameOf(xmlNode::findNode(&root, "a")), "a");
    EXPECT_EQ(root.children().front().get(), a);

    // Has the same name as a real child, so the check shows that removal goes by identity and not
    // by name.
    xmlNode stranger("b");
    EXPECT_FALSE(root.removeChild(&stranger));
    EXPECT_EQ(root.children().size(), 2u);

    // Detaching ends the tree's ownership without destroying the node, so the caller must take it
    // over, as the next line does. The returned iterator points at the following child, which lets
    // a loop go on after a removal.
    auto next = root.detachChildEntry(root.children().begin());
    std::unique_ptr<xmlNode> detached(a);
    EXPECT_EQ(detached->parent(), nullptr);
    EXPECT_EQ(next->get(), b);
    EXPECT_TRUE(root.removeChild(b));
    EXPECT_TRUE(root.children().empty());
}

TEST(XmlWrite, IndentsChildrenWithTabsAndWritesValuesAsTheyAre) {
    auto root = xmlNode::parseString("<a k=\"v&amp;\">t<b>u</b><c/></a>");
    std::ostringstream out;
    out << *root;
    // Each node starts with a line break and its tabs. An end tag gets its own line only after
    // child elements, and the stream operator adds the final line break.
    EXPECT_EQ(out.str(), "\n<a k=\"v&\">t\n\t<b>u</b>\n\t<c></c>\n</a>\n");
    std::ostringstream one;
    // The last argument is the depth, here two tabs; write itself adds no closing line break.
    xmlNode::write(one, *xmlNode::findNode(root.get(), "b"), 2);
    EXPECT_EQ(one.str(), "\n\t\t<b>u</b>");
}

TEST(XmlEscape, ReplacesSpecialCharactersDropsForbiddenControlsAndRepairsUTF8) {
    // Inputs are std::string because one holds a NUL byte, which needs an explicit length. In
    // "<\xC3>" the cut-off sequence becomes one U+FFFD, and the ">" after it is still escaped
    // instead of being swallowed with it.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
        {"x>y", "x&gt;y"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\x01\t\x7F", "\t\x7F"}, // 0x01 is no XML character, not even as a reference
        {std::string("a\0b\x08\x0B\x0C\x1F\n\rc", 10), "ab\n\rc"},
        {"<\xC3>", "&lt;\xEF\xBF\xBD&gt;"}, // a cut-off sequence
        {"\xFF", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeXML(c.in), c.want) << c.in;
    EXPECT_EQ(xmlEscapeMap.size(), 5u);
}

TEST(XmlEscape, NumericFormWritesControlAndHighBytesAsReferences) {
    // This form works byte by byte, not by character: the two bytes of é, 0xC3 and 0xA9, become
    // "&#195;&#169;" and not "&#233;". Control bytes that escapeXML drops are written as
    // references here, but tab, line feed, carriage return, 0x7F and NUL pass through unchanged.
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
        {"caf\xC3\xA9", "caf&#195;&#169;"},
        {"\x01\x08\x0B\x0C\x0E\x1F", "&#1;&#8;&#11;&#12;&#14;&#31;"},
        {std::string("\t\n\r\x7F\0", 5), std::string("\t\n\r\x7F\0", 5)},
        {"\xFF", "&#255;"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeXMLNumeric(c.in), c.want) << c.in;
}
